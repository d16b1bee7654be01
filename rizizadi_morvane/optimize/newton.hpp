// Projected, Levenberg-damped Newton method on the split reformulation, for small problems.
#pragma once

#include <vector>

#include "result.hpp"
#include "types.hpp"

namespace morvane {

/// Fits the model from the starting point `params` (never written back). Input errors, and any
/// error of the objective during the run, are thrown rather than reported. Status 0 with
/// "converged" or "no further progress", or -2 at the iteration cap.
OptimizeResult newton(Vector params, const VectorView& t, const VectorView& changepoints_t,
                      const VectorView& t_seasonality, const VectorView& y_scaled,
                      double sigma_obs_prior_scale, double sigma_k, double sigma_m,
                      const VectorView& sigmas, const VectorView& s_m, const VectorView& cap_scaled,
                      int trend_indicator, double changepoint_prior_scale,
                      const std::vector<int>& fourier_orders,
                      const std::vector<double>& seasonality_periods,
                      const MatrixView& seasonality_conditions, const MatrixView& data_columns,
                      bool verbose);

}  // namespace morvane
