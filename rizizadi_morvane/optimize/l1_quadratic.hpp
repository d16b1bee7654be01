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

#include <Eigen/Cholesky>

#include <vector>

#include "types.hpp"

namespace morvane {

/// The factorisation of a symmetric H restricted to some of its coordinates, H(c, c) for c =
/// `coordinates`, scaled to a unit diagonal first (the coordinates' curvatures differ by many orders
/// of magnitude): H(c, c) = D^-1 L L^T D^-1 with D = diag(H(c, c))^-1/2. Made once, it serves
/// every solve with that block.
struct PositiveDefiniteFactor {
    std::vector<Index> coordinates;  ///< c, in increasing order
    Vector scale;                    ///< diag(H(c, c))^-1/2
    Eigen::LLT<Matrix> llt;          ///< of the scaled block
    bool positive_definite = false;  ///< false when the block is not (or has a diagonal <= 0)
};

/// Factors H(coordinates, coordinates).
PositiveDefiniteFactor factor_positive_definite(const Matrix& H, std::vector<Index> coordinates);

/// Solves H(c, c) x = rhs with a factorisation of that block. False when it is not positive
/// definite or x is not finite.
bool solve_factored(const PositiveDefiniteFactor& factor, const Vector& rhs, Vector& x);

/// Solves H x = rhs for a symmetric H, scaled to a unit diagonal first. False when H is not
/// positive definite or x not finite.
bool solve_positive_definite(const Matrix& H, const Vector& rhs, Vector& x);

/// How a search ended.
enum class L1QuadraticOutcome {
    MINIMUM,        ///< u is the minimiser (up to rounding)
    NOT_DEFINITE,   ///< a system on an active set was not positive definite; u is the last point
    STEP_LIMIT,     ///< the step limit was reached; u is lower than the start, not yet the minimum
};

/// Minimises q from the start `u` (its nonzero pattern in L is the first active set); `u` returns
/// the end point. Coordinates first .. first + count - 1 form L. `known`, when given, is a
/// factorisation of H on some coordinates, used for the system of an active set that is exactly
/// those coordinates instead of factoring that block again.
L1QuadraticOutcome minimize_l1_quadratic(const Matrix& H, const Vector& b, double rho, Index first,
                                         Index count, Vector& u,
                                         const PositiveDefiniteFactor* known = nullptr);

}  // namespace morvane
