#include "finite_difference.hpp"

#include <algorithm>
#include <cmath>

namespace morvane {

Matrix finite_difference_hessian(const Vector& x, const GradientCallback& smooth) {
    constexpr double SQRT_EPS = 1.4901161193847656e-08;  // 2^-26
    const Index n = x.size();
    Matrix hessian(n, n);
    Vector forward(n);
    Vector backward(n);
    Vector point = x;
    double value = 0.0;  // scratch: only the gradients are used
    for (Index i = 0; i < n; ++i) {
        // std::max keeps its first argument when the comparison with NaN fails, so NaN gives 1.
        const double step = SQRT_EPS * std::max(1.0, std::abs(x[i]));
        point[i] = x[i] + step;
        smooth(point, value, forward);
        point[i] = x[i] - step;
        smooth(point, value, backward);
        point[i] = x[i];
        hessian.col(i) = (forward - backward) / (step + step);
    }
    return 0.5 * (hessian + hessian.transpose());
}

}  // namespace morvane
