/*
 * Writes one seasonality's interleaved sin/cos columns. The columns go either in place into a
 * block the caller already sized, or into a new T x 2n matrix that fourier_series allocates and
 * fills through the same routine.
 */
#include "fourier.hpp"

#include <cmath>

namespace morvane {

void fill_fourier_series(const VectorView& t_days, double period, int n, Eigen::Ref<Matrix> out) {
    // The factor is rounded once; each order's frequency is a multiple of it.
    const double factor = TWO_PI / period;
    for (int order = 1; order <= n; ++order) {
        const double frequency = order * factor;
        // Order 1 fills columns 0 and 1, order 2 fills columns 2 and 3, and so on.
        const Index column = 2 * Index{order - 1};
        out.col(column) = (t_days.array() * frequency).unaryExpr([](double a) { return std::sin(a); });
        out.col(column + 1) = (t_days.array() * frequency).unaryExpr([](double a) { return std::cos(a); });
    }
}

Matrix fourier_series(const VectorView& t_days, double period, int n) {
    Matrix result(t_days.size(), 2 * Index{n});
    fill_fourier_series(t_days, period, n, result);
    return result;
}

}  // namespace morvane
