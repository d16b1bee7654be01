// The model's objective: the minus log posterior (without normalising constants) and its exact
// gradient with respect to the parameter vector [k, m, delta(S), beta(K), zeta].
#pragma once

#include <vector>

#include "types.hpp"

namespace morvane {

/// Trend kinds selected by `trend_indicator`.
enum TrendKind : int { LINEAR_TREND = 0, LOGISTIC_TREND = 1, FLAT_TREND = 2 };

/// Core overload, on ready-built changepoint matrix A (T x S) and design matrix x (T x K).
/// Checks the inputs, then writes the value to `mlp_out` and the gradient to `grad_out`, which must
/// have the length of `params_vec`. `include_l1_prior` false leaves the Laplace prior on delta out
/// of both. Throws std::invalid_argument on bad input, before anything is written.
void minus_log_posterior_and_gradient(const VectorView& params_vec, const VectorView& t_vec,
                                      const VectorView& change_points_vec, const Matrix& A,
                                      const Matrix& x, const VectorView& normalized_y_vec,
                                      double sigma_obs_prior_scale, double sigma_k, double sigma_m,
                                      const VectorView& sigmas, const VectorView& s_m,
                                      const VectorView& cap_scaled, int trend_indicator,
                                      double changepoint_prior_scale, double& mlp_out,
                                      VectorOut grad_out, bool include_l1_prior);

/// Raw-input overload: builds x (seasonality_matrix) and A (changepoint_matrix) from the model
/// inputs as the caller holds them, then evaluates the core overload.
void minus_log_posterior_and_gradient(
    const VectorView& params_vec, const VectorView& t_vec, const VectorView& change_points_vec,
    const VectorView& t_seasonality_vec, const VectorView& normalized_y_vec,
    double sigma_obs_prior_scale, double sigma_k, double sigma_m, const VectorView& sigmas,
    const VectorView& s_m, const VectorView& cap_scaled, int trend_indicator,
    double changepoint_prior_scale, const std::vector<int>& fourier_orders,
    const std::vector<double>& seasonality_periods, const MatrixView& seasonality_conditions,
    const MatrixView& data_columns, double& mlp_out, VectorOut grad_out, bool include_l1_prior);

}  // namespace morvane
