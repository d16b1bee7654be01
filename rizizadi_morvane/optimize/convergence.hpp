// Every tolerance and limit of the two optimizers, as compile-time constants.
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
#ifdef MORVANE_FUZZ_MAX_ITERATIONS
// The fuzz build stops sooner, so that an input whose fit never converges still takes
// milliseconds rather than seconds; the code that runs at the cap is the same.
constexpr int MAX_ITERATIONS = MORVANE_FUZZ_MAX_ITERATIONS;
#else
constexpr int MAX_ITERATIONS = 10000;
#endif
/// Correction pairs kept by L-BFGS-B for its limited-memory Hessian.
constexpr int HISTORY_SIZE = 5;

}  // namespace stan_convergence
