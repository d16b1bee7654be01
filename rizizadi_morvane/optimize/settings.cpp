/*
 * Validates each solver's settings record, one overload per record type. Each overload runs its
 * rules in a fixed order and throws at the first one broken, so the message names only that field.
 * A field compared with another field is checked after that other field's own rule.
 */
#include "settings.hpp"

#include <stdexcept>
#include <string>

namespace morvane {

namespace {

// Refuses `field` unless `holds`; NaN fails every rule, as each is written as what must hold.
void require(bool holds, const char* field, const char* rule) {
    if (!holds) {
        // For example, a history_size of 0 gives the message 'history_size' must be at least 1.
        throw std::invalid_argument(std::string("'") + field + "' must be " + rule);
    }
}

}  // namespace

void check_settings(const LbfgsbSettings& s) {
    require(s.history_size >= 1, "history_size", "at least 1");
    require(s.tol_abs_grad >= 0.0, "tol_abs_grad", "non-negative");
    require(s.decrease_window >= 1, "decrease_window", "at least 1");
    require(s.tol_rel_f >= 0.0, "tol_rel_f", "non-negative");
    require(s.max_iterations >= 1, "max_iterations", "at least 1");
    require(s.max_submin >= 0, "max_submin", "non-negative");
    require(s.max_linesearch >= 1, "max_linesearch", "at least 1");
    require(s.min_step >= 0.0, "min_step", "non-negative");
    // This runs after min_step's own check, so a negative min_step is the one reported even when
    // max_step is also too small.
    require(s.max_step > s.min_step, "max_step", "greater than min_step");
    require(s.ftol > 0.0 && s.ftol < 0.5, "ftol", "in (0, 0.5)");
    // Because ftol is checked first, a wolfe outside (ftol, 1) is reported only once ftol is
    // itself in (0, 0.5).
    require(s.wolfe > s.ftol && s.wolfe < 1.0, "wolfe", "in (ftol, 1)");
}

void check_settings(const NewtonSettings& s) {
    require(s.tol_abs_grad >= 0.0, "tol_abs_grad", "non-negative");
    require(s.tol_abs_f >= 0.0, "tol_abs_f", "non-negative");
    require(s.tol_rel_f >= 0.0, "tol_rel_f", "non-negative");
    require(s.f_scale > 0.0, "f_scale", "positive");
    require(s.tol_abs_x >= 0.0, "tol_abs_x", "non-negative");
    require(s.max_iterations >= 1, "max_iterations", "at least 1");
    require(s.initial_damping > 0.0, "initial_damping", "positive");
    require(s.min_damping > 0.0, "min_damping", "positive");
    require(s.damping_growth > 1.0, "damping_growth", "greater than 1");
    // The upper bound is inclusive, so a shrink of 1 leaves the damping unchanged after a full
    // step.
    require(s.damping_shrink > 0.0 && s.damping_shrink <= 1.0, "damping_shrink", "in (0, 1]");
    require(s.damping_attempts >= 1, "damping_attempts", "at least 1");
    require(s.backtracking_trials >= 1, "backtracking_trials", "at least 1");
}

void check_settings(const SecondOrderSettings& s) {
    require(s.decrement_tolerance >= 0.0, "decrement_tolerance", "non-negative");
    require(s.max_iterations >= 1, "max_iterations", "at least 1");
    require(s.noise_scale_tolerance >= 0.0, "noise_scale_tolerance", "non-negative");
    require(s.max_halvings >= 0, "max_halvings", "non-negative");
    require(s.armijo_fraction >= 0.0 && s.armijo_fraction < 1.0, "armijo_fraction", "in [0, 1)");
    require(s.min_damping > 0.0, "min_damping", "positive");
    require(s.damping_factor > 1.0, "damping_factor", "greater than 1");
    // Equality is accepted, so max_damping may equal min_damping.
    require(s.max_damping >= s.min_damping, "max_damping", "at least min_damping");
}

}  // namespace morvane
