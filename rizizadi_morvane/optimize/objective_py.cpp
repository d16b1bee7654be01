#include "objective_py.hpp"

#include "objective.hpp"

namespace morvane {

std::pair<double, Vector> minus_log_posterior_and_gradient_py(const ModelInputs& inputs,
                                                              const VectorView& params,
                                                              bool include_l1_prior) {
    // The inputs are read through their views; only the gradient is allocated here, and the
    // core writes every entry of it.
    double mlp = 0.0;
    Vector gradient(params.size());
    minus_log_posterior_and_gradient(inputs, params, mlp, gradient, include_l1_prior);
    return {mlp, std::move(gradient)};
}

}  // namespace morvane
