#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "optimize/lbfgsb.hpp"
#include "optimize/newton.hpp"

namespace morvane {
namespace {

const Vector EMPTY(0);
const Matrix NONE(0, 0);
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A problem with no seasonality and no changepoints: [k, m, zeta] over the given observations.
struct Problem {
    Vector params;
    Vector t;
    Vector y;
    double sigma_obs_prior_scale = 1.0;
    double sigma_k = 2.0;
    double sigma_m = 2.0;
    double changepoint_prior_scale = 0.1;

    std::vector<int> orders;
    std::vector<double> periods;

    ModelInputs inputs() const {
        return ModelInputs{t,     EMPTY, t,     y,     sigma_obs_prior_scale, sigma_k, sigma_m,
                           EMPTY, EMPTY, EMPTY, 0,     changepoint_prior_scale, orders, periods,
                           NONE,  NONE};
    }
    OptimizeResult run_optimize() const { return optimize(inputs(), params, false); }
    OptimizeResult run_newton() const { return newton(inputs(), params, false); }
};

Vector vector(std::initializer_list<double> values) {
    Vector v(static_cast<Index>(values.size()));
    Index i = 0;
    for (const double value : values) {
        v[i++] = value;
    }
    return v;
}

// Found by fuzzing. One observation, fitted exactly by the trend: the posterior is unbounded
// (zeta falls without end), no run converges, and the line search keeps failing. Each restart
// used to get a fresh budget of MAX_ITERATIONS, and the run reported 10020 iterations.
TEST(OptimizeIterationCap, HoldsForAllRestartsTogether) {
    Problem problem;
    problem.params = vector({0.54309311266313398, -0.50862210231973726, -1.6123620852991527});
    problem.t = vector({0.88331080821364261});
    problem.y = vector({-0.92069868522220677});
    problem.sigma_obs_prior_scale = 4.8573216929537599;
    problem.sigma_k = 1.510293569888518;
    problem.sigma_m = 3.6095947600721949;
    problem.changepoint_prior_scale = 0.18212918730008601;
    const OptimizeResult result = problem.run_optimize();
    EXPECT_GT(result.n_iterations, 0);
    const int cap = LbfgsbSettings{}.max_iterations;
    EXPECT_LE(result.n_iterations, cap);
    EXPECT_EQ(result.status == 2, result.n_iterations == cap);
}

// A start that cannot be evaluated: the library's line search fails on it (status 1), and newton
// never finds a point that compares lower than NaN.
TEST(OptimizersOnNaNData, StopWithTheirDocumentedOutcome) {
    Problem problem;
    problem.params = vector({0.5, 0.1, -1.0});
    problem.t = vector({0.0, 0.25, 0.5, 0.75, 1.0});
    problem.y = vector({0.1, 0.3, NaN, 0.6, 0.7});

    const OptimizeResult optimized = problem.run_optimize();
    EXPECT_EQ(optimized.status, 1);
    EXPECT_EQ(optimized.status_message.rfind("optimizer failed: ", 0), 0U) << optimized.status_message;
    ASSERT_EQ(optimized.loss_trace.size(), 1U);
    EXPECT_TRUE(std::isnan(optimized.loss_trace[0]));

    const OptimizeResult newton_result = problem.run_newton();
    EXPECT_EQ(newton_result.status, 0);
    EXPECT_EQ(newton_result.status_message, "no further progress");
    EXPECT_EQ(newton_result.n_iterations, 0);
    EXPECT_EQ(newton_result.params, problem.params);
}

}  // namespace
}  // namespace morvane
