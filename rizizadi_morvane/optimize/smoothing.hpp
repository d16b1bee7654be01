// Exponential smoothing of one series for many parameter combinations at once: the recursions
// behind the classical methods' grid searches (rizizadi_morvane/classical.py). The recursions run
// once over time, each step an array expression over the combinations' states, so that a step
// costs a few vector operations on as many entries as there are combinations.
//
// Arithmetic follows the package's NumPy form operation for operation, so that the portable core
// reproduces it exactly (the AVX2/FMA core may fuse a*b+c into one rounding, which on the edge of
// overflow can also decide whether a sum overflows). Nothing is checked for breaking down: a
// combination whose states overflow or divide by zero carries infinities and NaN to its later
// errors, as IEEE arithmetic does, and the others are unaffected.
#pragma once

#include "types.hpp"

namespace morvane {

/// Outcome of exponential_smoothing: the one-step errors (combinations x observations, column i
/// the errors of observation i) and each combination's last level and slope.
struct SmoothingResult {
    Matrix errors;
    Vector levels;
    Vector slopes;  ///< zeros without the slope
};

/// Outcome of holt_winters_smoothing: as SmoothingResult, with the last seasonal states
/// (combinations x m, column k the state of positions k, k + m, ...) and the seasonal state each
/// one-step forecast used (combinations x observations).
struct SeasonalSmoothingResult {
    Matrix errors;
    Vector levels;
    Vector slopes;
    Matrix seasons;
    Matrix path;
};

/// Exponential smoothing of `z` in error-correction form, one combination per entry of `alpha`,
/// `beta` (a fraction of alpha) and `phi`: the one-step forecast is level + phi slope, and its
/// error e updates level <- level + phi slope + alpha e and slope <- phi slope + alpha beta e.
/// Without `with_slope` the slope stays 0 (simple exponential smoothing; `slope0` is not used).
/// Throws std::invalid_argument naming the argument when the parameter vectors differ in length,
/// when `level0` is not finite, or when `slope0` is not finite and `with_slope` is set.
SmoothingResult exponential_smoothing(const VectorView& z, const VectorView& alpha,
                                      const VectorView& beta, const VectorView& phi,
                                      double level0, double slope0, bool with_slope);

/// Holt-Winters smoothing of `y` with a damped trend, errors in the units of y. With s the
/// seasonal state of the observation's position in the season and t = level + phi slope:
/// additive, forecast t + s, level <- t + alpha e, slope <- phi slope + alpha beta e,
/// s <- s + gamma e; multiplicative, forecast t s, level <- t + alpha e / s,
/// slope <- phi slope + alpha beta e / s, s <- s + gamma e / t. `indices` (m entries) are the
/// seasonal states before the first value. Throws std::invalid_argument naming the argument when
/// the parameter vectors differ in length, `indices` is empty, or `level0` or `slope0` is not
/// finite.
SeasonalSmoothingResult holt_winters_smoothing(const VectorView& y, const VectorView& alpha,
                                               const VectorView& beta, const VectorView& phi,
                                               const VectorView& gamma, double level0,
                                               double slope0, const VectorView& indices,
                                               bool multiplicative);

}  // namespace morvane
