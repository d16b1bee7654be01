// The objective as the Python binding calls it: raw inputs in, (value, gradient) out.
#pragma once

#include <utility>
#include <vector>

#include "types.hpp"

namespace morvane {

/// Evaluates the minus log posterior and its gradient at `params` from the raw model inputs.
/// The gradient has the length of `params`; errors of every check pass through unchanged.
std::pair<double, Vector> minus_log_posterior_and_gradient_py(
    const VectorView& params, const VectorView& t, const VectorView& changepoints_t,
    const VectorView& t_seasonality, const VectorView& y_scaled, double sigma_obs_prior_scale,
    double sigma_k, double sigma_m, const VectorView& sigmas, const VectorView& s_m,
    const VectorView& cap_scaled, int trend_indicator, double changepoint_prior_scale,
    const std::vector<int>& fourier_orders, const std::vector<double>& seasonality_periods,
    const MatrixView& seasonality_conditions, const MatrixView& data_columns,
    bool include_l1_prior);

}  // namespace morvane
