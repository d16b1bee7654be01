// MAP fit by bounded limited-memory quasi-Newton (LBFGSpp's L-BFGS-B) on the split reformulation.
#pragma once

#include <LBFGSpp/Param.h>

#include <functional>
#include <string>
#include <vector>

#include "result.hpp"
#include "types.hpp"

namespace morvane {

/// The solver's settings, all from stan_convergence.
LBFGSpp::LBFGSBParam<double> lbfgsb_settings();

/// An objective as the solver calls it: the value at z, with the gradient written to grad.
using BoxObjective = std::function<double(const Vector& z, Vector& grad)>;

/// How a minimisation by minimize_with_restarts ended.
struct RestartedFit {
    int iterations = 0;       ///< line searches of every run, the failed ones included
    int status = 0;           ///< 0 converged, 1 failed, 2 at the iteration cap
    std::string message;      ///< human-readable form of status
};

/// Minimises f over the box [lower, upper] from z with LBFGSpp's L-BFGS-B and lbfgsb_settings(),
/// restarting from the best point evaluated so far, with a fresh history, after each failure of
/// the line search for as long as each run ends lower than it began; MAX_ITERATIONS holds for all
/// runs together. On return z is the point the minimisation ended at and fz its value. An
/// exception from f ends the minimisation with status 1 (its message after "optimizer failed: ").
RestartedFit minimize_with_restarts(const BoxObjective& f, Vector& z, double& fz,
                                    const Vector& lower, const Vector& upper);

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
