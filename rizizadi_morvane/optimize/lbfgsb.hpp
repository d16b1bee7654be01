// MAP fit by bounded limited-memory quasi-Newton (LBFGSpp's L-BFGS-B) on the split reformulation.
#pragma once

#include <LBFGSpp/Param.h>

#include <vector>

#include "result.hpp"
#include "types.hpp"

namespace morvane {

/// The solver's settings, all from stan_convergence.
LBFGSpp::LBFGSBParam<double> lbfgsb_settings();

/// Fits the model from the starting point `params` (never written back). Input errors found before
/// the solver starts are thrown; everything after is reported in the result: status 0
/// "converged", 1 "optimizer failed: ...", 2 at the iteration cap.
OptimizeResult optimize(Vector params, const VectorView& t, const VectorView& changepoints_t,
                        const VectorView& t_seasonality, const VectorView& y_scaled,
                        double sigma_obs_prior_scale, double sigma_k, double sigma_m,
                        const VectorView& sigmas, const VectorView& s_m, const VectorView& cap_scaled,
                        int trend_indicator, double changepoint_prior_scale,
                        const std::vector<int>& fourier_orders,
                        const std::vector<double>& seasonality_periods,
                        const MatrixView& seasonality_conditions, const MatrixView& data_columns,
                        bool verbose);

}  // namespace morvane
