// MAP fit by bounded limited-memory quasi-Newton (LBFGSpp's L-BFGS-B) on the split reformulation.
#pragma once

#include <LBFGSpp/Param.h>

#include <functional>
#include <string>
#include <vector>

#include "model_data.hpp"
#include "result.hpp"
#include "settings.hpp"
#include "types.hpp"

namespace morvane {

/// LBFGSpp's parameters of the settings.
LBFGSpp::LBFGSBParam<double> lbfgsb_param(const LbfgsbSettings& settings);

/// An objective as the solver calls it: the value at z, with the gradient written to grad.
using BoxObjective = std::function<double(const Vector& z, Vector& grad)>;

/// How a minimisation by minimize_with_restarts ended.
struct RestartedFit {
    int iterations = 0;       ///< line searches of every run, the failed ones included
    int status = 0;           ///< 0 converged, 1 failed, 2 at the iteration cap
    std::string message;      ///< human-readable form of status
};

/// Minimises f over the box [lower, upper] from z with LBFGSpp's L-BFGS-B and `settings`
/// (checked), restarting from the best point evaluated so far, with a fresh history, after each
/// failure of the line search for as long as each run ends lower than it began;
/// settings.max_iterations holds for all runs together. On return z is the point the minimisation
/// ended at and fz its value. An exception from f ends the minimisation with status 1 (its message
/// after "optimizer failed: ").
RestartedFit minimize_with_restarts(const BoxObjective& f, Vector& z, double& fz,
                                    const Vector& lower, const Vector& upper,
                                    const LbfgsbSettings& settings = {});

/// Fits the model from the starting point `params` (never written back), whose length the data
/// were checked against. Status 0 "converged", 1 "optimizer failed: ...", 2 at the iteration cap;
/// only bad settings are thrown.
OptimizeResult optimize(const ModelData& data, Vector params, bool verbose,
                        const LbfgsbSettings& settings = {});

/// Builds and checks the model data (ParamsRule::CHANGEPOINTS_FIRST_THEN_COLUMNS), then fits.
/// Input errors are thrown, except those of the trend kind and the capacities, which are
/// reported as a failed run (status 1, no iteration, params unchanged), as every error of an
/// evaluation is.
OptimizeResult optimize(const ModelInputs& inputs, Vector params, bool verbose,
                        const LbfgsbSettings& settings = {});

}  // namespace morvane
