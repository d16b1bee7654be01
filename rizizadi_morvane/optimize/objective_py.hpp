// The objective as the Python binding calls it: raw inputs in, (value, gradient) out.
#pragma once

#include <utility>

#include "model_data.hpp"
#include "types.hpp"

namespace morvane {

/// Evaluates the minus log posterior and its gradient at `params` from the raw model inputs.
/// The gradient has the length of `params`; errors of every check pass through unchanged.
std::pair<double, Vector> minus_log_posterior_and_gradient_py(const ModelInputs& inputs,
                                                              const VectorView& params,
                                                              bool include_l1_prior);

}  // namespace morvane
