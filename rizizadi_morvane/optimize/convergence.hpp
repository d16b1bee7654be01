// The specified tolerances and limits of the two optimizers of rizizadi_morvane_cpp, as
// compile-time constants: the defaults of their run-time settings (settings.hpp).
#pragma once

namespace stan_convergence {

/// Machine epsilon, 2^-52; the factor of the relative objective tests.
constexpr double EPS = 2.220446049250313e-16;
/// Floor of the objective scale in the Newton method's relative decrease test.
constexpr double F_SCALE = 1.0;
/// Newton method: smallest absolute decrease of the objective that counts as progress.
constexpr double TOL_ABS_F = 1e-12;
/// Relative decrease threshold, used as TOL_REL_F * EPS (L-BFGS-B's delta, Newton's relative test).
constexpr double TOL_REL_F = 1e4;
/// Projected-gradient test of both optimizers (L-BFGS-B's epsilon).
constexpr double TOL_ABS_GRAD = 1e-8;
/// Relative gradient tolerance of the set; no test of either optimizer uses it.
constexpr double TOL_REL_GRAD = 1e7;
/// Newton method: largest change of a coordinate below which the run has converged.
constexpr double TOL_ABS_X = 1e-8;
/// Iteration cap of both optimizers.
constexpr int MAX_ITERATIONS = 10000;
/// Correction pairs kept by L-BFGS-B for its limited-memory Hessian.
constexpr int HISTORY_SIZE = 5;
/// L-BFGS-B's relative decrease test compares the objective with its value this many iterations
/// earlier (LBFGSpp's `past`), one per correction pair. A run, the first or one restarted with a
/// fresh history, cannot meet it before it has made as many iterations as its history holds (its
/// first steps, taken with fewer pairs, are scaled gradient steps whose small decreases say
/// little about the distance to the optimum), and meets it only when that many steps together
/// lowered the objective by less than TOL_REL_F * EPS of its magnitude: one short step along a
/// poor direction, which an ill-conditioned posterior gives now and then, no longer ends a run.
constexpr int DECREASE_WINDOW = HISTORY_SIZE;

}  // namespace stan_convergence
