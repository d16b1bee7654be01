// Projected, Levenberg-damped Newton method on the split reformulation, for small problems.
#pragma once

#include "model_data.hpp"
#include "result.hpp"
#include "settings.hpp"
#include "types.hpp"

namespace morvane {

/// Fits the model from the starting point `params` (never written back), whose length the data
/// were checked against. Status 0 with "converged" or "no further progress", or -2 at the
/// iteration cap; bad settings are thrown.
OptimizeResult newton(const ModelData& data, Vector params, bool verbose,
                      const NewtonSettings& settings = {});

/// Builds and checks the model data (ParamsRule::CHANGEPOINTS_FIRST), then fits. Input errors are
/// thrown.
OptimizeResult newton(const ModelInputs& inputs, Vector params, bool verbose,
                      const NewtonSettings& settings = {});

}  // namespace morvane
