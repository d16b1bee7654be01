#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "optimize/convergence.hpp"
#include "optimize/lbfgsb.hpp"

namespace morvane {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// offset + (x0^2 + curvature * x1^2) / 2 from (x0, x1): a stiff and a soft direction. From a start
// whose gradient lies almost wholly along the stiff one, the first step (a scaled gradient step,
// the history still empty) lowers the objective by about 2e-12 while 5e-7 remain along the soft
// direction: the decrease test of one iteration (tolerance 2.2e-12 * max(1, |f|)) used to end the
// run there, after one iteration, with status 0.
struct StiffAndSoft {
    double offset;
    double curvature;
    double x0;
    double x1;
};

class DecreaseTest : public testing::TestWithParam<StiffAndSoft> {};

TEST_P(DecreaseTest, StatusZeroOnlyFromARunThatBuiltUpItsHistory) {
    const StiffAndSoft problem = GetParam();
    const BoxObjective f = [&problem](const Vector& x, Vector& grad) {
        grad.resize(2);
        grad << x[0], problem.curvature * x[1];
        return problem.offset + 0.5 * (x[0] * x[0] + problem.curvature * x[1] * x[1]);
    };
    Vector z(2);
    z << problem.x0, problem.x1;
    Vector grad;
    const double start_value = f(z, grad);
    const Vector lower = Vector::Constant(2, -INF);
    const Vector upper = Vector::Constant(2, INF);

    double value = 0.0;
    const RestartedFit fit = minimize_with_restarts(f, z, value, lower, upper);

    ASSERT_EQ(fit.status, 0) << fit.message;
    EXPECT_EQ(value, f(z, grad));
    // Status 0 comes from the projected-gradient test, or from the decrease test of a run that made
    // at least DECREASE_WINDOW iterations.
    const bool gradient_test = grad.cwiseAbs().maxCoeff() <= stan_convergence::TOL_ABS_GRAD;
    EXPECT_TRUE(gradient_test || fit.iterations >= stan_convergence::DECREASE_WINDOW)
        << fit.iterations << " iterations, projected gradient " << grad.cwiseAbs().maxCoeff();
    // And the fit went at least half the way from the start to the optimum (the one-iteration stop
    // went 4e-6 of it).
    EXPECT_LE(value - problem.offset, 0.5 * (start_value - problem.offset))
        << fit.iterations << " iterations";
}

INSTANTIATE_TEST_SUITE_P(FirstStepBarelyLowersTheObjective, DecreaseTest,
                         testing::Values(StiffAndSoft{0.0, 1e-6, 1e-6, 1.0},
                                         StiffAndSoft{1e3, 1e-6, 1e-6, 1.0},
                                         StiffAndSoft{0.0, 1e-6, 1.2e-6, 1.0}));

}  // namespace
}  // namespace morvane
