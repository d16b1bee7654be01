#include "objective_py.hpp"

#include "objective.hpp"

namespace morvane {

std::pair<double, Vector> minus_log_posterior_and_gradient_py(
    const VectorView& params, const VectorView& t, const VectorView& changepoints_t,
    const VectorView& t_seasonality, const VectorView& y_scaled, double sigma_obs_prior_scale,
    double sigma_k, double sigma_m, const VectorView& sigmas, const VectorView& s_m,
    const VectorView& cap_scaled, int trend_indicator, double changepoint_prior_scale,
    const std::vector<int>& fourier_orders, const std::vector<double>& seasonality_periods,
    const MatrixView& seasonality_conditions, const MatrixView& data_columns,
    bool include_l1_prior) {
    // The inputs are read through their views; only the gradient is allocated here, and the
    // core writes every entry of it.
    double mlp = 0.0;
    Vector gradient(params.size());
    minus_log_posterior_and_gradient(params, t, changepoints_t, t_seasonality, y_scaled,
                                     sigma_obs_prior_scale, sigma_k, sigma_m, sigmas, s_m, cap_scaled,
                                     trend_indicator, changepoint_prior_scale, fourier_orders,
                                     seasonality_periods, seasonality_conditions, data_columns, mlp,
                                     gradient, include_l1_prior);
    return {mlp, std::move(gradient)};
}

}  // namespace morvane
