/*
 * Runs the smoothing recursions for all parameter combinations at once. It first checks that the
 * parameter vectors match alpha's length and that the starting states are finite. It then builds
 * the result with every state set to its start value and updates those states in place through
 * array views on the result's own vectors. So after the last observation the returned levels,
 * slopes and seasons are the final states, and each time step fills one column of errors.
 */
#include "smoothing.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

namespace morvane {
namespace {

using Array = Eigen::ArrayXd;

// Throws unless `parameter` has as many entries as `alpha`, one per combination.
void require_combinations(const VectorView& parameter, const char* name, Index combinations) {
    if (parameter.size() != combinations) {
        // With 3 beta entries and 4 alpha entries, the message starts "beta has 3 entries and
        // alpha 4".
        throw std::invalid_argument(std::string(name) + " has " + std::to_string(parameter.size()) +
                                    " entries and alpha " + std::to_string(combinations) +
                                    "; the parameter vectors hold one entry per combination");
    }
}

// Throws unless the starting state `value` is finite: every error would otherwise be NaN.
void require_finite(double value, const char* name) {
    if (!std::isfinite(value)) {
        std::ostringstream message;
        message << name << " must be finite, not " << value;
        throw std::invalid_argument(message.str());
    }
}

}  // namespace

SmoothingResult exponential_smoothing(const VectorView& z, const VectorView& alpha,
                                      const VectorView& beta, const VectorView& phi,
                                      double level0, double slope0, bool with_slope) {
    const Index k = alpha.size();
    require_combinations(beta, "beta", k);
    require_combinations(phi, "phi", k);
    require_finite(level0, "level0");
    if (with_slope) {
        require_finite(slope0, "slope0");
    }
    // Each errors column is written once in the loop. An empty z leaves a k x 0 matrix and returns
    // the start states unchanged.
    SmoothingResult out{Matrix(k, z.size()), Vector::Constant(k, level0),
                        Vector::Constant(k, with_slope ? slope0 : 0.0)};
    // The product alpha*beta is the same at every step, so it is computed once outside the loop.
    const Array ab = alpha.array() * beta.array();
    // These are views, not copies, so every assignment below writes straight into out.levels and
    // out.slopes.
    auto level = out.levels.array();
    auto slope = out.slopes.array();
    Array damped(k);
    Array forecast(k);
    for (Index i = 0; i < z.size(); ++i) {
        // phi times a slope of 0 still carries a phi that is not finite into the forecast.
        damped = phi.array() * slope;
        forecast = level + damped;
        auto e = out.errors.col(i).array();
        e = z[i] - forecast;
        level = forecast + alpha.array() * e;
        if (with_slope) {
            // This uses damped, the old slope times phi, so it does not matter that level was
            // already overwritten.
            slope = damped + ab * e;
        }
    }
    return out;
}

SeasonalSmoothingResult holt_winters_smoothing(const VectorView& y, const VectorView& alpha,
                                               const VectorView& beta, const VectorView& phi,
                                               const VectorView& gamma, double level0,
                                               double slope0, const VectorView& indices,
                                               bool multiplicative) {
    const Index k = alpha.size();
    const Index m = indices.size();
    require_combinations(beta, "beta", k);
    require_combinations(phi, "phi", k);
    require_combinations(gamma, "gamma", k);
    if (m == 0) {
        throw std::invalid_argument(
            "indices is empty; it needs one seasonal state per position in the season");
    }
    require_finite(level0, "level0");
    require_finite(slope0, "slope0");
    const Index n = y.size();
    SeasonalSmoothingResult out{Matrix(k, n), Vector::Constant(k, level0),
                                Vector::Constant(k, slope0), indices.transpose().replicate(k, 1),
                                Matrix(k, n)};
    const Array ab = alpha.array() * beta.array();
    auto level = out.levels.array();
    auto slope = out.slopes.array();
    Array damped(k);
    Array trend(k);
    Array scaled(k);
    for (Index i = 0; i < n; ++i) {
        // This is column i % m. With m = 4, observations 1, 5, 9 and so on update column 1, so the
        // columns end holding the final state of each position.
        auto state = out.seasons.col(i % m).array();
        auto s = out.path.col(i).array();
        auto e = out.errors.col(i).array();
        // The path column keeps the pre-update state, so s still holds the value the forecast used
        // after state is overwritten below.
        s = state;
        damped = phi.array() * slope;
        trend = level + damped;
        if (multiplicative) {
            e = y[i] - trend * s;
            // Dividing by s puts the error in the units of the level. An s of zero gives
            // infinities or NaN for that combination only.
            scaled = e / s;
            // This uses trend from before the level update, as the recursion requires.
            state = s + gamma.array() * e / trend;
        } else {
            e = y[i] - trend - s;
            scaled = e;
            state = s + gamma.array() * e;
        }
        level = trend + alpha.array() * scaled;
        slope = damped + ab * scaled;
    }
    return out;
}

}  // namespace morvane
