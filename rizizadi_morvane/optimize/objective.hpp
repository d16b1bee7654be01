// The model's objective: the minus log posterior (without normalising constants) and its exact
// gradient with respect to the parameter vector [k, m, delta(S), beta(K), zeta], and, in the
// same pass over the data, the exact Hessian of its smooth part (hessian.hpp).
#pragma once

#include "model_data.hpp"
#include "types.hpp"

namespace morvane {

struct HessianCache;

/// One pass over blocks of the rows of `data`: writes the value to `value_out`, the gradient to
/// `grad_out` and, when `hessian_out` is given, the Hessian of the objective without its Laplace
/// term to it (with `cache`, the part of it the parameters do not change is computed once; see
/// HessianCache). `include_l1_prior` false leaves the Laplace prior on delta out of the value and
/// the gradient. The data were checked when they were made; only the lengths of `params`
/// (S + K + 3) and of `grad_out` (that of params) are checked here, before anything is written.
void evaluate_objective(const ModelData& data, const VectorView& params, bool include_l1_prior,
                        double& value_out, VectorOut grad_out, Matrix* hessian_out = nullptr,
                        HessianCache* cache = nullptr);

/// Core overload: the value and the gradient at `params` on checked model data.
void minus_log_posterior_and_gradient(const ModelData& data, const VectorView& params,
                                      double& mlp_out, VectorOut grad_out, bool include_l1_prior);

/// Raw-input overload: builds and checks the model data (make_model_data, ParamsRule::EXACT:
/// its checks and messages) from the inputs as the caller holds them, then evaluates the core.
/// Throws std::invalid_argument on bad input, before anything is written.
void minus_log_posterior_and_gradient(const ModelInputs& inputs, const VectorView& params,
                                      double& mlp_out, VectorOut grad_out, bool include_l1_prior);

}  // namespace morvane
