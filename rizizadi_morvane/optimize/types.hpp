// Dense types shared by the native core.
#pragma once

#include <Eigen/Core>

#include <climits>
#include <stdexcept>
#include <string>

namespace morvane {

using Index = Eigen::Index;
using Vector = Eigen::VectorXd;
using Matrix = Eigen::MatrixXd;

/// Read-only view of contiguous doubles: caller memory read in place, or a private copy.
using VectorView = Eigen::Ref<const Eigen::VectorXd>;

/// Read-only view of a column-major matrix whose columns are contiguous and lie any distance apart.
using MatrixView = Eigen::Ref<const Eigen::MatrixXd, 0, Eigen::OuterStride<>>;

/// Writable view of contiguous doubles.
using VectorOut = Eigen::Ref<Eigen::VectorXd>;

/// Narrows a count to the 32-bit integers of the model's interfaces, refusing what does not fit.
inline int narrow_count(Index count, const char* what) {
    if (count > INT_MAX) {
        throw std::invalid_argument(std::string(what) + " is " + std::to_string(count) +
                                    ", more than the largest supported count " +
                                    std::to_string(INT_MAX));
    }
    return static_cast<int>(count);
}

}  // namespace morvane
