// The solvers' run-time settings: the check that refuses a record no solver can run with, and the
// limits taking effect at run time.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "optimize/lbfgsb.hpp"
#include "optimize/model_data.hpp"
#include "optimize/newton.hpp"
#include "optimize/second_order.hpp"
#include "optimize/settings.hpp"

namespace morvane {
namespace {

// A quiet NaN fails every ordered comparison, so the cases below expect it to be refused under the
// same message as an out-of-range number.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// One row of a parameterized table: the name used for the generated test's name and for printing,
// an edit applied to default settings, and the exact message expected from the check, empty when
// the edit must be accepted.
template <typename Settings>
struct SettingsCase {
    const char* name;
    std::function<void(Settings&)> change;
    std::string message;
};

// Starts from default-constructed settings, applies the case's edit, and returns the what() text
// of the std::invalid_argument that check_settings throws, or an empty string when the settings
// pass; any other exception type escapes and fails the test.
template <typename Settings>
std::string check_error(const SettingsCase<Settings>& c) {
    Settings settings;
    c.change(settings);
    try {
        check_settings(settings);
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "";
}

using LbfgsbCase = SettingsCase<LbfgsbSettings>;
using NewtonCase = SettingsCase<NewtonSettings>;
using SecondOrderCase = SettingsCase<SecondOrderSettings>;

// gtest finds this by argument-dependent lookup in this namespace and prints the case's name
// instead of the raw bytes of a struct holding a std::function and a string.
template <typename Settings>
void PrintTo(const SettingsCase<Settings>& c, std::ostream* out) { *out << c.name; }

class LbfgsbSettingsCheck : public testing::TestWithParam<LbfgsbCase> {};
// The whole message is compared, so the quoted field name and the stated range must match the
// check's text exactly.
TEST_P(LbfgsbSettingsCheck, NamesTheBrokenField) { EXPECT_EQ(check_error(GetParam()), GetParam().message); }
// The last argument names each instantiated test after its case, so every name here must be unique
// and consist only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, LbfgsbSettingsCheck,
    testing::Values(
        LbfgsbCase{"defaults", [](LbfgsbSettings&) {}, ""},
        LbfgsbCase{"no_history", [](LbfgsbSettings& s) { s.history_size = 0; }, "'history_size' must be at least 1"},
        LbfgsbCase{"nan_gradient_tolerance", [](LbfgsbSettings& s) { s.tol_abs_grad = NaN; }, "'tol_abs_grad' must be non-negative"},
        LbfgsbCase{"no_window", [](LbfgsbSettings& s) { s.decrease_window = 0; }, "'decrease_window' must be at least 1"},
        // 0 would be no cap at all to the library.
        LbfgsbCase{"no_cap", [](LbfgsbSettings& s) { s.max_iterations = 0; }, "'max_iterations' must be at least 1"},
        LbfgsbCase{"steps_crossed", [](LbfgsbSettings& s) { s.max_step = s.min_step; }, "'max_step' must be greater than min_step"},
        LbfgsbCase{"wolfe_below_ftol", [](LbfgsbSettings& s) { s.wolfe = 1e-5; }, "'wolfe' must be in (ftol, 1)"},
        LbfgsbCase{"ftol_half", [](LbfgsbSettings& s) { s.ftol = 0.5; }, "'ftol' must be in (0, 0.5)"}),
    [](const testing::TestParamInfo<LbfgsbCase>& test) { return test.param.name; });

class NewtonSettingsCheck : public testing::TestWithParam<NewtonCase> {};
TEST_P(NewtonSettingsCheck, NamesTheBrokenField) { EXPECT_EQ(check_error(GetParam()), GetParam().message); }
INSTANTIATE_TEST_SUITE_P(
    Cases, NewtonSettingsCheck,
    testing::Values(
        NewtonCase{"defaults", [](NewtonSettings&) {}, ""},
        NewtonCase{"negative_step_tolerance", [](NewtonSettings& s) { s.tol_abs_x = -1.0; }, "'tol_abs_x' must be non-negative"},
        NewtonCase{"zero_scale", [](NewtonSettings& s) { s.f_scale = 0.0; }, "'f_scale' must be positive"},
        NewtonCase{"no_cap", [](NewtonSettings& s) { s.max_iterations = 0; }, "'max_iterations' must be at least 1"},
        NewtonCase{"damping_that_never_grows", [](NewtonSettings& s) { s.damping_growth = 1.0; }, "'damping_growth' must be greater than 1"},
        NewtonCase{"shrink_to_nothing", [](NewtonSettings& s) { s.damping_shrink = 0.0; }, "'damping_shrink' must be in (0, 1]"},
        NewtonCase{"no_backtracking", [](NewtonSettings& s) { s.backtracking_trials = 0; }, "'backtracking_trials' must be at least 1"}),
    [](const testing::TestParamInfo<NewtonCase>& test) { return test.param.name; });

class SecondOrderSettingsCheck : public testing::TestWithParam<SecondOrderCase> {};
TEST_P(SecondOrderSettingsCheck, NamesTheBrokenField) { EXPECT_EQ(check_error(GetParam()), GetParam().message); }
INSTANTIATE_TEST_SUITE_P(
    Cases, SecondOrderSettingsCheck,
    testing::Values(
        SecondOrderCase{"defaults", [](SecondOrderSettings&) {}, ""},
        SecondOrderCase{"nan_tolerance", [](SecondOrderSettings& s) { s.decrement_tolerance = NaN; }, "'decrement_tolerance' must be non-negative"},
        SecondOrderCase{"no_cap", [](SecondOrderSettings& s) { s.max_iterations = 0; }, "'max_iterations' must be at least 1"},
        SecondOrderCase{"armijo_one", [](SecondOrderSettings& s) { s.armijo_fraction = 1.0; }, "'armijo_fraction' must be in [0, 1)"},
        SecondOrderCase{"damping_that_never_grows", [](SecondOrderSettings& s) { s.damping_factor = 1.0; }, "'damping_factor' must be greater than 1"},
        SecondOrderCase{"ceiling_below_floor", [](SecondOrderSettings& s) { s.max_damping = 1e-12; }, "'max_damping' must be at least min_damping"}),
    [](const testing::TestParamInfo<SecondOrderCase>& test) { return test.param.name; });

// A linear trend with three changepoints and a weekly seasonality over 200 observations, started
// far from its optimum: no solver converges from there in one or two steps.
struct Problem {
    // Members are initialized in declaration order, and data is built from the vectors above it,
    // so they must stay declared before it.
    Vector t = Vector::LinSpaced(200, 0.0, 1.0);
    Vector changepoints = (Vector(3) << 0.25, 0.5, 0.75).finished();
    Vector days = Vector::LinSpaced(200, 0.0, 199.0);
    // A slope of 2, a sinusoid of 0.9 radians per day and a kink of 0.8 at t = 0.5, so the three
    // changepoints and the seasonal columns all have something to fit.
    Vector y = (2.0 * t.array() + 0.3 * (days.array() * 0.9).sin() +
                0.8 * (t.array() - 0.5).max(0.0)).matrix();
    // One prior scale for each of the 4 seasonal columns that order 2 of a single period gives.
    Vector sigmas = Vector::Constant(4, 10.0);
    Vector empty = Vector(0);
    Matrix none = Matrix(0, 0);
    std::vector<int> orders{2};
    std::vector<double> periods{7.0};
    // 10 is the parameter count: 3 changepoint shifts, 4 seasonal coefficients and three more;
    // start must have the same length.
    ModelData data = make_model_data(ModelInputs{t, changepoints, days, y, 0.5, 5.0, 5.0, sigmas, empty,
                                                 empty, LINEAR_TREND, 0.05, orders, periods, none, none},
                                     10);
    // k = -3 and m = 2 are far from the data's slope of about 2 and intercept near 0, which keeps
    // the short caps below from being reached by convergence.
    Vector start = (Vector(10) << -3.0, 2.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0).finished();
};

// The iteration cap is read at run time (the fuzz target runs every solver with a smaller one):
// each solver stops at it with its documented status, and refuses settings it cannot run with
// before any work.
TEST(Settings, TheIterationCapHoldsAtRunTime) {
    const Problem problem;
    LbfgsbSettings lbfgsb;
    // A cap of 3 lies below what the default run needs; the check after the run shows that, so
    // status 2 comes from the cap and not from convergence.
    lbfgsb.max_iterations = 3;
    const OptimizeResult optimized = optimize(problem.data, problem.start, false, lbfgsb);
    EXPECT_EQ(optimized.status, 2) << optimized.status_message;
    EXPECT_EQ(optimized.n_iterations, 3);
    EXPECT_GT(optimize(problem.data, problem.start, false).n_iterations, 3);

    NewtonSettings newton_settings;
    // Newton reports a reached cap as -2, unlike the other two solvers, which use 2.
    newton_settings.max_iterations = 1;
    const OptimizeResult newton_result = newton(problem.data, problem.start, false, newton_settings);
    EXPECT_EQ(newton_result.status, -2) << newton_result.status_message;
    EXPECT_EQ(newton_result.n_iterations, 1);

    SecondOrderSettings second_order;
    second_order.max_iterations = 1;
    const SecondOrderResult fitted = second_order_fit(problem.data, problem.start, false, second_order);
    EXPECT_EQ(fitted.status, 2) << fitted.status_message;
    EXPECT_EQ(fitted.n_iterations, 1);
    // The uncapped fit converges with status 0, so the status 2 above after one iteration comes
    // from the cap alone.
    EXPECT_EQ(second_order_fit(problem.data, problem.start, false).status, 0);

    // The same records are reused with a cap of 0, which the checks refuse, so each solver must
    // throw before any iteration.
    lbfgsb.max_iterations = 0;
    newton_settings.max_iterations = 0;
    second_order.max_iterations = 0;
    EXPECT_THROW(optimize(problem.data, problem.start, false, lbfgsb), std::invalid_argument);
    EXPECT_THROW(newton(problem.data, problem.start, false, newton_settings), std::invalid_argument);
    EXPECT_THROW(second_order_fit(problem.data, problem.start, false, second_order), std::invalid_argument);
}

}  // namespace
}  // namespace morvane
