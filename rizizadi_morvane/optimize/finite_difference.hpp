// Hessian by central differences of an exact gradient.
#pragma once

#include <functional>

#include "types.hpp"

namespace morvane {

/// A gradient callback: evaluates at a point, writing the value and the gradient.
using GradientCallback = std::function<void(const Vector& point, double& value, Vector& grad)>;

/// The n x n Hessian at x from 2n gradient evaluations, one coordinate at a time, with step
/// 2^-26 * max(1, |x_i|); symmetrised exactly as (H + H^T) / 2. Errors of `smooth` pass through.
Matrix finite_difference_hessian(const Vector& x, const GradientCallback& smooth);

}  // namespace morvane
