// Logistic trend: a logistic curve saturating at the capacity, whose rate changes by delta at each
// changepoint and whose offset shifts by gamma there so that the curve stays continuous.
//
// Trend parameters are ordered [k, m, delta_0 ... delta_{S-1}]; every derivative vector and
// Jacobian column below follows that order.
#pragma once

#include "types.hpp"

namespace morvane {

/// Fills gamma (S) with the offset shift at each changepoint and dgamma (S x (S + 2)) with its
/// derivatives. A segment rate of exactly zero propagates as inf/NaN, unguarded.
void logistic_gamma_and_jacobian(double k, double m, const VectorView& delta,
                                 const VectorView& changepoints_t, Vector& gamma, Matrix& dgamma);

/// What one evaluation of the trend leaves behind for its Jacobian: with z = (t - offset) * rate
/// and trend = cap * sigmoid(z), the Jacobian is
///   J(i, j) = weight[i] * (d_rate(i, j) * t_minus_offset[i] - d_offset(i, j) * rate[i]),
/// where d_rate = [1, 0, A] and d_offset = A * dgamma + (1 in column m).
struct LogisticTrendTerms {
    Vector gamma;           ///< offset shift at each changepoint (S)
    Matrix dgamma;          ///< its derivatives, S x (S + 2)
    Vector rate;            ///< k + A delta (T)
    Vector t_minus_offset;  ///< t - (m + A gamma) (T)
    Vector weight;          ///< derivative of the trend with respect to z: cap * s * (1 - s) (T)
};

/// The trend at every observation; fills `terms` for logistic_trend_jacobian_transpose_times.
/// Sizes are the caller's guarantee: A is T x S, cap_scaled has T entries, delta and
/// changepoints_t have S entries.
Vector logistic_trend(double k, double m, const VectorView& delta, const VectorView& t,
                      const VectorView& cap_scaled, const Matrix& A, const VectorView& changepoints_t,
                      LogisticTrendTerms& terms);

/// J^T v (S + 2 entries) for the Jacobian J of the trend described by `terms`, without forming J.
Vector logistic_trend_jacobian_transpose_times(const LogisticTrendTerms& terms, const Matrix& A,
                                               const VectorView& v);

/// The trend (T) and its full Jacobian (T x (S + 2)).
void logistic_trend_and_jacobian(double k, double m, const VectorView& delta, const VectorView& t,
                                 const VectorView& cap_scaled, const Matrix& A,
                                 const VectorView& changepoints_t, Vector& trend, Matrix& jacobian);

}  // namespace morvane
