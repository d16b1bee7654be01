// Every solver's tolerances and limits as run-time values, one record per solver. The defaults are
// the specified values (namespace stan_convergence) and the second-order solver's own; a caller
// that needs other limits (the fuzz target's smaller iteration cap, say) passes a record of its
// own, and check_settings() refuses one that no solver can run with.
#pragma once

#include "convergence.hpp"

namespace morvane {

/// `optimize`: LBFGSpp's L-BFGS-B, restarted after failed line searches (lbfgsb.hpp).
struct LbfgsbSettings {
    /// Correction pairs of the limited-memory Hessian (LBFGSpp's `m`). At least 1.
    int history_size = stan_convergence::HISTORY_SIZE;
    /// Projected-gradient test: converged when its largest entry is at most this (`epsilon`).
    /// Not negative.
    double tol_abs_grad = stan_convergence::TOL_ABS_GRAD;
    /// Iterations between the two values of the relative decrease test (`past`). At least 1.
    int decrease_window = stan_convergence::DECREASE_WINDOW;
    /// Relative decrease test: converged when `decrease_window` iterations together lowered the
    /// objective by at most this fraction of its magnitude (`delta`). Not negative.
    double tol_rel_f = stan_convergence::TOL_REL_F * stan_convergence::EPS;
    /// Iterations of all runs together (each line search counts). At least 1.
    int max_iterations = stan_convergence::MAX_ITERATIONS;
    /// Subspace minimisations per iteration (`max_submin`). Not negative.
    int max_submin = 10;
    /// Trials of one line search (`max_linesearch`). At least 1.
    int max_linesearch = 60;
    /// Shortest and longest step of a line search (`min_step`, `max_step`). 0 <= min < max.
    double min_step = 1e-20;
    double max_step = 1e20;
    /// Sufficient-decrease and curvature constants of the line search (`ftol`, `wolfe`).
    /// 0 < ftol < 0.5 and ftol < wolfe < 1.
    double ftol = 1e-4;
    double wolfe = 0.9;
};

/// `newton`: the projected, Levenberg-damped Newton method (newton.hpp).
struct NewtonSettings {
    /// Converged when every entry of the projected gradient is below this. Not negative.
    double tol_abs_grad = stan_convergence::TOL_ABS_GRAD;
    /// Converged when a step lowers the objective by less than this. Not negative.
    double tol_abs_f = stan_convergence::TOL_ABS_F;
    /// Converged when a step lowers the objective by less than this fraction of
    /// max(f_scale, |f|) before or after it. Not negative.
    double tol_rel_f = stan_convergence::TOL_REL_F * stan_convergence::EPS;
    /// Floor of the objective's scale in the relative test. Positive.
    double f_scale = stan_convergence::F_SCALE;
    /// Converged when a step changes no coordinate by this much or more. Not negative.
    double tol_abs_x = stan_convergence::TOL_ABS_X;
    /// Accepted steps at most; status -2 when reached. At least 1.
    int max_iterations = stan_convergence::MAX_ITERATIONS;
    /// Damping added to the Hessian's diagonal at the first step, and its floor. Positive.
    double initial_damping = 1e-6;
    double min_damping = 1e-14;
    /// Factors of the damping after a failed or shortened step (> 1) and after a full one
    /// (in (0, 1]).
    double damping_growth = 10.0;
    double damping_shrink = 0.2;
    /// Dampings tried per iteration, and halvings of each step, before the run gives up. At least 1.
    int damping_attempts = 40;
    int backtracking_trials = 30;
};

/// The second-order solver (second_order.hpp).
struct SecondOrderSettings {
    /// Status 0 when half the squared Newton decrement is at most this fraction of max(1, |F|).
    /// Not negative.
    double decrement_tolerance = 1e-12;
    /// Newton steps at most; status 2 when reached. At least 1.
    int max_iterations = 200;
    /// Change of zeta (the log of the noise scale) below which its best value for the current
    /// residuals is not worth an evaluation. Not negative.
    double noise_scale_tolerance = 1e-10;
    /// Halvings of a step before the damping is raised. Not negative.
    int max_halvings = 40;
    /// Fraction of the predicted decrease that a step must achieve. In [0, 1).
    double armijo_fraction = 1e-4;
    /// Damping, relative to the Hessian's diagonal: its first value when a step needs one
    /// (positive), the factor by which it grows after each failure (> 1), and its largest value
    /// (at least the first).
    double min_damping = 1e-9;
    double damping_factor = 10.0;
    double max_damping = 1e12;
};

/// Throws std::invalid_argument naming the first field that breaks the rule documented beside it.
void check_settings(const LbfgsbSettings& settings);
void check_settings(const NewtonSettings& settings);
void check_settings(const SecondOrderSettings& settings);

}  // namespace morvane
