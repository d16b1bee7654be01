// The smoothing recursions of the classical methods against a plain loop over each combination on
// its own: simple and damped-trend exponential smoothing, additive and multiplicative
// Holt-Winters, a combination that breaks down (a multiplicative seasonal state that reaches 0)
// beside others that do not, and the checks of the arguments.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "optimize/smoothing.hpp"

namespace morvane {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// The core under test may be built with FMA, which rounds a*b+c once where the loops below round
// twice: a relative difference of a few units in the last place per step, which the recursions
// (weights at most 1) carry on without growth over these few steps. 1e-12 of the series' scale
// leaves ample room over that and still fails on any wrong term.
constexpr double TOLERANCE = 1e-12;

// Both finite and within `tolerance` of each other, or both not finite (NaN and infinities alike:
// a combination that broke down carries either).
::testing::AssertionResult agree(double actual, double expected, double tolerance) {
    if (!std::isfinite(expected) || !std::isfinite(actual)) {
        if (std::isfinite(expected) == std::isfinite(actual)) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << actual << " where the loop has " << expected;
    }
    if (std::abs(actual - expected) <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << actual << " differs from the loop's " << expected << " by "
                                         << std::abs(actual - expected);
}

void expect_agree(const Matrix& actual, const Matrix& expected, double scale, const std::string& what) {
    ASSERT_EQ(actual.rows(), expected.rows()) << what;
    ASSERT_EQ(actual.cols(), expected.cols()) << what;
    for (Index i = 0; i < expected.rows(); ++i) {
        for (Index j = 0; j < expected.cols(); ++j) {
            EXPECT_TRUE(agree(actual(i, j), expected(i, j), TOLERANCE * scale))
                << what << "(" << i << ", " << j << ")";
        }
    }
}

// A monthly-looking series: a level of 100 with a trend, a season of 4 and a wiggle.
Vector series(Index n) {
    Vector y(n);
    for (Index i = 0; i < n; ++i) {
        const double t = static_cast<double>(i);
        y[i] = 100.0 + 0.8 * t + 12.0 * std::sin(M_PI * t / 2.0 + 0.3) + 3.0 * std::cos(1.7 * t);
    }
    return y;
}

// Three combinations of (alpha, beta, phi, gamma): slow, middling and quick.
struct Combinations {
    Vector alpha = (Vector(3) << 0.1, 0.5, 0.9).finished();
    Vector beta = (Vector(3) << 0.05, 0.2, 0.4).finished();
    Vector phi = (Vector(3) << 0.98, 0.9, 0.8).finished();
    Vector gamma = (Vector(3) << 0.05, 0.3, 0.1).finished();
};

// The recursion of one combination at a time, scalars only.
SmoothingResult loop_smoothing(const Vector& z, const Vector& alpha, const Vector& beta, const Vector& phi,
                               double level0, double slope0, bool with_slope) {
    const Index k = alpha.size();
    SmoothingResult out{Matrix(k, z.size()), Vector(k), Vector(k)};
    for (Index c = 0; c < k; ++c) {
        double level = level0;
        double slope = with_slope ? slope0 : 0.0;
        for (Index i = 0; i < z.size(); ++i) {
            const double damped = phi[c] * slope;
            const double forecast = level + damped;
            const double e = z[i] - forecast;
            out.errors(c, i) = e;
            level = forecast + alpha[c] * e;
            if (with_slope) {
                slope = damped + alpha[c] * beta[c] * e;
            }
        }
        out.levels[c] = level;
        out.slopes[c] = slope;
    }
    return out;
}

SeasonalSmoothingResult loop_holt_winters(const Vector& y, const Combinations& p, double level0, double slope0,
                                          const Vector& indices, bool multiplicative) {
    const Index k = p.alpha.size();
    const Index m = indices.size();
    SeasonalSmoothingResult out{Matrix(k, y.size()), Vector(k), Vector(k), Matrix(k, m), Matrix(k, y.size())};
    for (Index c = 0; c < k; ++c) {
        double level = level0;
        double slope = slope0;
        Vector seasons = indices;
        for (Index i = 0; i < y.size(); ++i) {
            const double s = seasons[i % m];
            const double damped = p.phi[c] * slope;
            const double trend = level + damped;
            const double e = multiplicative ? y[i] - trend * s : y[i] - trend - s;
            const double scaled = multiplicative ? e / s : e;
            seasons[i % m] = multiplicative ? s + p.gamma[c] * e / trend : s + p.gamma[c] * e;
            out.errors(c, i) = e;
            out.path(c, i) = s;
            level = trend + p.alpha[c] * scaled;
            slope = damped + p.alpha[c] * p.beta[c] * scaled;
        }
        out.levels[c] = level;
        out.slopes[c] = slope;
        out.seasons.row(c) = seasons.transpose();
    }
    return out;
}

class ExponentialSmoothingTest : public ::testing::TestWithParam<bool> {};

TEST_P(ExponentialSmoothingTest, AgreesWithTheLoopOfEachCombination) {
    const bool with_slope = GetParam();
    const Combinations p;
    const Vector z = series(15);
    // slope0 is ignored without the slope: NaN there must not reach any state.
    const double slope0 = with_slope ? 0.7 : NaN;
    const SmoothingResult native = exponential_smoothing(z, p.alpha, p.beta, p.phi, 99.0, slope0, with_slope);
    const SmoothingResult loop = loop_smoothing(z, p.alpha, p.beta, p.phi, 99.0, slope0, with_slope);
    expect_agree(native.errors, loop.errors, 100.0, "errors");
    expect_agree(native.levels, loop.levels, 100.0, "levels");
    expect_agree(native.slopes, loop.slopes, 100.0, "slopes");
    EXPECT_TRUE(native.errors.allFinite());
    if (!with_slope) {
        EXPECT_TRUE(native.slopes.isZero(0.0));
    }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutSlope, ExponentialSmoothingTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? std::string("WithSlope") : std::string("LevelOnly");
                         });

class HoltWintersSmoothingTest : public ::testing::TestWithParam<bool> {};

TEST_P(HoltWintersSmoothingTest, AgreesWithTheLoopOfEachCombination) {
    const bool multiplicative = GetParam();
    const Combinations p;
    const Vector y = series(14);
    const Vector indices = multiplicative ? (Vector(4) << 1.1, 0.95, 0.85, 1.1).finished()
                                          : (Vector(4) << 10.0, -5.0, -15.0, 10.0).finished();
    const SeasonalSmoothingResult native =
        holt_winters_smoothing(y, p.alpha, p.beta, p.phi, p.gamma, 99.0, 0.7, indices, multiplicative);
    const SeasonalSmoothingResult loop = loop_holt_winters(y, p, 99.0, 0.7, indices, multiplicative);
    expect_agree(native.errors, loop.errors, 100.0, "errors");
    expect_agree(native.levels, loop.levels, 100.0, "levels");
    expect_agree(native.slopes, loop.slopes, 100.0, "slopes");
    expect_agree(native.seasons, loop.seasons, 100.0, "seasons");
    expect_agree(native.path, loop.path, 100.0, "path");
    EXPECT_TRUE(native.errors.allFinite());
    // The first season's forecasts use the starting states as they were given.
    for (Index i = 0; i < 4; ++i) {
        EXPECT_TRUE((native.path.col(i).array() == indices[i]).all()) << "position " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(AdditiveAndMultiplicative, HoltWintersSmoothingTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? std::string("Multiplicative") : std::string("Additive");
                         });

TEST(HoltWintersSmoothing, ACombinationThatBreaksDownLeavesTheOthersAlone) {
    // Multiplicative: a value of 0 with gamma 1 takes its position's seasonal state to
    // s + (0 - t s) / t = 0, and a season later (observation 5) the level takes e / 0. The
    // combination's errors after that are not finite; the second combination (gamma 0.1) carries on.
    Combinations p;
    p.alpha = (Vector(2) << 0.0, 0.3).finished();
    p.beta = (Vector(2) << 0.1, 0.1).finished();
    p.phi = (Vector(2) << 0.9, 0.9).finished();
    p.gamma = (Vector(2) << 1.0, 0.1).finished();
    const Vector y = (Vector(9) << 10.0, 12.0, 0.0, 9.0, 11.0, 13.0, 8.0, 10.0, 12.0).finished();
    const Vector indices = (Vector(3) << 1.0, 1.2, 0.8).finished();
    const SeasonalSmoothingResult native =
        holt_winters_smoothing(y, p.alpha, p.beta, p.phi, p.gamma, 10.0, 0.0, indices, true);
    const SeasonalSmoothingResult loop = loop_holt_winters(y, p, 10.0, 0.0, indices, true);
    EXPECT_EQ(native.path(0, 5), 0.0);
    EXPECT_TRUE(native.errors.row(0).head(6).allFinite());
    EXPECT_FALSE(std::isfinite(native.errors(0, 6)));
    EXPECT_FALSE(std::isfinite(native.levels[0]));
    EXPECT_TRUE(native.errors.row(1).allFinite());
    expect_agree(native.errors, loop.errors, 10.0, "errors");
    expect_agree(native.levels, loop.levels, 10.0, "levels");
    expect_agree(native.seasons, loop.seasons, 10.0, "seasons");
}

TEST(Smoothing, AnEmptySeriesOrNoCombinationsGiveEmptyResults) {
    const Combinations p;
    const SmoothingResult none = exponential_smoothing(Vector(0), p.alpha, p.beta, p.phi, 5.0, 1.0, true);
    EXPECT_EQ(none.errors.rows(), 3);
    EXPECT_EQ(none.errors.cols(), 0);
    EXPECT_TRUE((none.levels.array() == 5.0).all() && (none.slopes.array() == 1.0).all());
    const SeasonalSmoothingResult seasonal =
        holt_winters_smoothing(series(6), Vector(0), Vector(0), Vector(0), Vector(0), 5.0, 1.0, Vector::Ones(2), true);
    EXPECT_EQ(seasonal.errors.rows(), 0);
    EXPECT_EQ(seasonal.errors.cols(), 6);
    EXPECT_EQ(seasonal.seasons.rows(), 0);
    EXPECT_EQ(seasonal.seasons.cols(), 2);
}

// Runs `call`, expecting std::invalid_argument whose message starts with `name`.
template <typename Call>
void expect_refused(Call call, const std::string& name) {
    try {
        call();
        ADD_FAILURE() << "no error for " << name;
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()).rfind(name + " ", 0), 0u) << error.what();
    }
}

TEST(Smoothing, BadArgumentsAreRefusedByName) {
    const Combinations p;
    const Vector y = series(8);
    const Vector two = Vector::Constant(2, 0.5);
    const Vector indices = Vector::Ones(4);
    expect_refused([&] { exponential_smoothing(y, p.alpha, two, p.phi, 1.0, 0.0, true); }, "beta");
    expect_refused([&] { exponential_smoothing(y, p.alpha, p.beta, two, 1.0, 0.0, false); }, "phi");
    expect_refused([&] { exponential_smoothing(y, p.alpha, p.beta, p.phi, NaN, 0.0, false); }, "level0");
    expect_refused([&] { exponential_smoothing(y, p.alpha, p.beta, p.phi, 1.0, INF, true); }, "slope0");
    expect_refused([&] { holt_winters_smoothing(y, p.alpha, p.beta, p.phi, two, 1.0, 0.0, indices, true); },
                   "gamma");
    expect_refused([&] { holt_winters_smoothing(y, p.alpha, p.beta, p.phi, p.gamma, 1.0, 0.0, Vector(0), false); },
                   "indices");
    expect_refused([&] { holt_winters_smoothing(y, p.alpha, p.beta, p.phi, p.gamma, -INF, 0.0, indices, false); },
                   "level0");
    expect_refused([&] { holt_winters_smoothing(y, p.alpha, p.beta, p.phi, p.gamma, 1.0, NaN, indices, true); },
                   "slope0");
}

}  // namespace
}  // namespace morvane
