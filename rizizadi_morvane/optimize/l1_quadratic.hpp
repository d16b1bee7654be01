// The quadratic model of the objective with its Laplace term, minimised exactly: the subproblem of
// a proximal Newton step.
//
//   minimise q(u) = u^T H u / 2 - b^T u + rho * sum_{i in L} |u_i|
//
// over u, where L is a contiguous block of coordinates (the changepoint deltas) and H is symmetric
// positive definite on the coordinates the search visits. By feature-sign search: keep an active set
// (every coordinate outside L, and the coordinates of L that are not zero, each with its sign);
// solve the linear system of the smooth quadratic on the active set with those signs fixed; move
// to the best of that solution and the points on the way where an active coordinate of L reaches
// zero (evaluated with the true |u_i|), dropping such coordinates; once the active set is
// stationary, add the coordinate of L at zero whose gradient outweighs rho the most, with the sign
// that lowers q, until none does. Every step lowers q; the active sets never repeat, so the search
// ends after finitely many steps, at the exact minimiser.
#pragma once

#include "types.hpp"

namespace morvane {

/// Solves H x = rhs for a symmetric H, scaled to a unit diagonal first (the coordinates' curvatures
/// differ by many orders of magnitude). False when H is not positive definite or x not finite.
bool solve_positive_definite(const Matrix& H, const Vector& rhs, Vector& x);

/// How a search ended.
enum class L1QuadraticOutcome {
    MINIMUM,        ///< u is the minimiser (up to rounding)
    NOT_DEFINITE,   ///< a system on an active set was not positive definite; u is the last point
    STEP_LIMIT,     ///< the step limit was reached; u is lower than the start, not yet the minimum
};

/// Minimises q from the start `u` (its nonzero pattern in L is the first active set); `u` returns
/// the end point. Coordinates first .. first + count - 1 form L.
L1QuadraticOutcome minimize_l1_quadratic(const Matrix& H, const Vector& b, double rho, Index first,
                                         Index count, Vector& u);

}  // namespace morvane
