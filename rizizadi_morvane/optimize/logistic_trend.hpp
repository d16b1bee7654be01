// Logistic trend: a logistic curve saturating at the capacity, whose rate changes by delta at each
// changepoint and whose offset shifts by gamma there so that the curve stays continuous.
//
// Trend parameters are ordered [k, m, delta_0 ... delta_{S-1}]; every derivative vector and
// Jacobian column below follows that order. With rate = k + A delta, offset = m + A gamma and
// z = (t - offset) * rate, the trend is cap * sigmoid(z) and its Jacobian is
//   J(i, j) = weight[i] * (d_rate(i, j) * (t[i] - offset[i]) - d_offset(i, j) * rate[i]),
// where weight = cap * s * (1 - s), d_rate = [1, 0, A] and d_offset = A * dgamma + (1 in column m).
#pragma once

#include "types.hpp"

namespace morvane {

/// Fills gamma (S) with the offset shift at each changepoint and dgamma (S x (S + 2)) with its
/// derivatives. A segment rate of exactly zero propagates as inf/NaN, unguarded.
void logistic_gamma_and_jacobian(double k, double m, const VectorView& delta,
                                 const VectorView& changepoints_t, Vector& gamma, Matrix& dgamma);

/// The weighted sum of the offset shifts' second derivatives, sum_j weights[j] * d2 gamma_j, an
/// (S + 2) x (S + 2) symmetric matrix in the order [k, m, delta]. It is what the Hessian of the
/// objective needs of the shifts: gamma enters the trend only through A * gamma, so the weights are
/// A^T applied to a row weight. Costs O(S^3) in matrix products, independent of T.
Matrix logistic_gamma_hessian(double k, double m, const VectorView& delta,
                              const VectorView& changepoints_t, const VectorView& weights);

/// The logistic function 1 / (1 + exp(-z)), without overflow for any finite z; NaN stays NaN.
double logistic_sigmoid(double z);

/// The trend on a run of observations whose rate and offset are known, with the two per-row
/// factors of its Jacobian: t - offset, and weight = d trend / d z. All vectors have one length.
void logistic_trend_rows(const VectorView& t, const VectorView& cap_scaled, const VectorView& rate,
                         const VectorView& offset, VectorOut trend, VectorOut t_minus_offset,
                         VectorOut weight);

/// The two factors of the trend's Jacobian on a run of rows whose rate, t - offset and weight are
/// known (logistic_trend_rows): d_offset = A dgamma + (1 in column m) and
/// dz = d_rate (t - offset) - d_offset rate, with d_rate = [1, 0, A]; the Jacobian is dz scaled
/// row by row by the weight. Both outputs must already be rows x (S + 2).
void logistic_jacobian_factors(const MatrixView& A, const Matrix& dgamma, const VectorView& rate,
                               const VectorView& t_minus_offset, Eigen::Ref<Matrix> d_offset,
                               Eigen::Ref<Matrix> dz);

/// The trend (T) and its full Jacobian (T x (S + 2)). Sizes are the caller's guarantee: A is
/// T x S, cap_scaled has T entries, delta and changepoints_t have S entries.
void logistic_trend_and_jacobian(double k, double m, const VectorView& delta, const VectorView& t,
                                 const VectorView& cap_scaled, const Matrix& A,
                                 const VectorView& changepoints_t, Vector& trend, Matrix& jacobian);

}  // namespace morvane
