// Fourier features of one seasonality.
#pragma once

#include "types.hpp"

namespace morvane {

/// 2*pi as the double closest to it; the frequency of order j is j * (TWO_PI / period).
constexpr double TWO_PI = 6.283185307179586;

/// The T x 2n block of one seasonality with period `period` and order `n` (n >= 1), interleaved
/// by order: sin(1 w t), cos(1 w t), ..., sin(n w t), cos(n w t), with w = 2 pi / period.
/// `t_days` is in the unit of `period`; nothing is converted or shifted.
Matrix fourier_series(const VectorView& t_days, double period, int n);

/// Writes the same block into `out`, which must already be T x 2n.
void fill_fourier_series(const VectorView& t_days, double period, int n, Eigen::Ref<Matrix> out);

}  // namespace morvane
