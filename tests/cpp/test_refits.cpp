// The refits of one prepared series at many windows: a window's record over the shared design, the
// refit of each window against a fit of that window built from scratch, the same results on any
// number of threads, the optimizer policy, and the checks of every window before any fit.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "optimize/model_data.hpp"
#include "optimize/objective.hpp"
#include "optimize/refits.hpp"
#include "optimize/second_order.hpp"

namespace morvane {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
const Matrix NONE(0, 0);

// A daily series of T = 90 rows prepared once: a weekly seasonality of order 2 and one data column
// (K = 5), a trend with a change of slope, noise from a fixed sequence.
struct Series {
    Index T = 90;
    Vector days = Vector::LinSpaced(T, 0.0, static_cast<double>(T - 1));
    Vector y;
    Vector cap;
    Matrix data_columns;
    std::vector<int> orders{2};
    std::vector<double> periods{7.0};

    Series() {
        y.resize(T);
        for (Index i = 0; i < T; ++i) {
            const double d = days[i];
            const double noise = 0.3 * std::sin(12.9898 * d + 78.233 * std::cos(d));
            y[i] = 20.0 + 0.15 * d - 0.1 * std::max(d - 50.0, 0.0) + 2.0 * std::sin(2.0 * M_PI * d / 7.0) +
                   0.5 * std::cos(d / 9.0) + noise;
        }
        cap = Vector::Constant(T, 45.0);
        data_columns = Matrix((days.array() / 9.0).cos().matrix());
    }

    DesignInputs design() const { return DesignInputs{days, orders, periods, NONE, data_columns}; }
};

// The inputs of one window as a fit of its rows alone has them: times from 0 to 1 over its span,
// values over their largest magnitude, three changepoints over the first 80% of its span.
struct Window {
    Index first;
    Index rows;
    Vector t;
    Vector changepoints;
    Vector y;
    Vector cap;
    Vector sigmas = Vector::Constant(5, 10.0);
    Vector s_m = Vector(0);
    double sigma_obs_prior_scale = 0.5;
    double sigma_k = 5.0;
    double sigma_m = 5.0;
    double changepoint_prior_scale = 0.05;
    int trend = LINEAR_TREND;
    Vector start;

    Window(const Series& series, Index first_row, Index n_rows, int trend_indicator = LINEAR_TREND)
        : first(first_row), rows(n_rows), trend(trend_indicator) {
        const Vector days = series.days.segment(first, rows);
        t = (days.array() - days[0]) / (days[rows - 1] - days[0]);
        changepoints = Vector::LinSpaced(3, 0.2, 0.6);
        const double scale = series.y.segment(first, rows).cwiseAbs().maxCoeff();
        y = series.y.segment(first, rows) / scale;
        cap = series.cap.segment(first, rows) / scale;
        start = Vector::Zero(changepoints.size() + sigmas.size() + 3);
        start[0] = trend == LOGISTIC_TREND ? 1.0 : 0.1;
        start[1] = trend == LOGISTIC_TREND ? 0.0 : y[0];
        start[start.size() - 1] = std::log(0.1);
    }

    WindowFit fit() const {
        return WindowFit{WindowInputs{first, rows, t, changepoints, y, sigma_obs_prior_scale, sigma_k, sigma_m,
                                      sigmas, s_m, cap, trend, changepoint_prior_scale},
                         start};
    }

    // Copies of the window's rows of the design's ingredients, for a fit built from scratch.
    struct Fresh {
        Vector days;
        Matrix data_columns;
    };
    // The window as the inputs of that fit, viewing `storage`, which it fills.
    ModelInputs fresh_inputs(const Series& series, std::optional<Fresh>& storage) const {
        storage.emplace(Fresh{series.days.segment(first, rows), series.data_columns.middleRows(first, rows)});
        return ModelInputs{t,       changepoints, storage->days, y,
                           sigma_obs_prior_scale, sigma_k, sigma_m, sigmas,
                           s_m,     cap,          trend,   changepoint_prior_scale,
                           series.orders, series.periods, NONE, storage->data_columns};
    }
};

// Basis of the tolerances: both end points are verified optima of the same posterior (status 0:
// half the squared Newton decrement, pg^T H^-1 pg / 2, below eps = 1e-12 max(1, |F|)), which puts
// each within sqrt(2 eps) of the optimum in the norm of the Hessian and within about eps of its
// value. Two such points are therefore within 2 sqrt(2 eps) of each other in that norm (a squared
// distance of 8 eps) and their objectives within 2 eps; the records' sums over the rows may add in
// another order (a view of a larger matrix against a fresh one), which moves the objective by
// about 1e-15 of itself, far less. A factor of 2 covers the model's departure from its quadratic
// over that distance.
void expect_same_optimum(const RefitOutcome& refit, const SecondOrderResult& fresh, const ModelData& data) {
    ASSERT_EQ(refit.status, 0);
    ASSERT_EQ(fresh.status, 0);
    ASSERT_EQ(refit.params.size(), fresh.params.size());
    const double eps = 1e-12 * std::max(1.0, std::abs(fresh.objective));
    EXPECT_LE(std::abs(refit.objective - fresh.objective), 2.0 * 2.0 * eps);
    const Derivatives at = second_order_derivatives(data, fresh.params);
    // The changepoint rates held at 0 by the Laplace prior have no curvature: they must agree
    // exactly, and the distance is measured on the rest.
    std::vector<Index> free;
    for (Index i = 0; i < refit.params.size(); ++i) {
        const bool held = i >= 2 && i < 2 + data.S && fresh.params[i] == 0.0;
        if (held) {
            EXPECT_EQ(refit.params[i], 0.0) << "rate " << i - 2 << " is held at 0 by one fit only";
        } else {
            free.push_back(i);
        }
    }
    const Vector difference = (refit.params - fresh.params)(free);
    const double squared_distance = difference.dot(at.hessian(free, free) * difference);
    EXPECT_LE(squared_distance, 2.0 * 8.0 * eps);
}

struct WindowCase {
    const char* name;
    int trend;
    bool mixed_modes;
};

void PrintTo(const WindowCase& c, std::ostream* out) { *out << c.name; }

class RefitOfEachWindow : public testing::TestWithParam<WindowCase> {};

// Windows that start at the first row (cut-offs) and later (the latest stretch before a cut-off),
// each with its own priors, against the second-order solver on a model built from the window's
// rows alone.
TEST_P(RefitOfEachWindow, IsTheFitOfTheWindowBuiltFromScratch) {
    const WindowCase& c = GetParam();
    const Series series;
    std::vector<Window> windows;
    for (const auto& [first, rows] : {std::pair<Index, Index>{0, 60}, {0, 75}, {0, 90}, {20, 56}}) {
        windows.emplace_back(series, first, rows, c.trend);
    }
    windows[1].changepoint_prior_scale = 0.5;
    windows[2].sigmas = (Vector(5) << 1.0, 1.0, 3.0, 3.0, 0.5).finished();
    if (c.mixed_modes) {
        for (Window& w : windows) {
            w.s_m = (Vector(5) << 1.0, 1.0, 0.0, 0.0, 1.0).finished();
        }
    }
    std::vector<WindowFit> fits;
    for (const Window& w : windows) {
        fits.push_back(w.fit());
    }
    const std::vector<RefitOutcome> outcomes = refit_windows(series.design(), fits);
    ASSERT_EQ(outcomes.size(), windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
        SCOPED_TRACE("window " + std::to_string(i));
        std::optional<Window::Fresh> storage;
        const ModelInputs inputs = windows[i].fresh_inputs(series, storage);
        const ModelData fresh_data =
            make_model_data(inputs, windows[i].start.size(), ParamsRule::CHANGEPOINTS_FIRST_THEN_COLUMNS);
        const SecondOrderResult fresh = second_order_fit(fresh_data, windows[i].start, false);
        EXPECT_EQ(outcomes[i].optimizer, SECOND_ORDER_RUN);
        EXPECT_EQ(outcomes[i].runs, 1);
        expect_same_optimum(outcomes[i], fresh, fresh_data);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RefitOfEachWindow,
                         testing::Values(WindowCase{"linear_additive", LINEAR_TREND, false},
                                         WindowCase{"linear_mixed", LINEAR_TREND, true},
                                         WindowCase{"logistic_mixed", LOGISTIC_TREND, true},
                                         WindowCase{"flat_additive", FLAT_TREND, false}),
                         [](const testing::TestParamInfo<WindowCase>& test) { return test.param.name; });

// A window's record views the rows of the shared design and evaluates as a model built from the
// window's rows alone; it keeps the design alive after every other holder is gone.
TEST(WindowRecord, EvaluatesAsAFreshBuildAndKeepsTheDesignAlive) {
    const Series series;
    const Window window(series, 25, 50, LOGISTIC_TREND);
    std::optional<ModelData> record;
    const double* design_rows = nullptr;
    {
        const Design design = make_design(series.design());
        record.emplace(with_window(design, window.fit().window, window.start.size()));
        design_rows = design.matrices->x.data();
    }
    EXPECT_EQ(record->T, 50);
    EXPECT_EQ(record->x.data(), design_rows + 25);  // row 25 of the design, not a copy
    std::optional<Window::Fresh> storage;
    const ModelData fresh =
        make_model_data(window.fresh_inputs(series, storage), window.start.size(), ParamsRule::EXACT);
    Vector params = window.start;
    params.segment(2, 8) = Vector::LinSpaced(8, -0.2, 0.3);
    const Derivatives a = second_order_derivatives(*record, params);
    const Derivatives b = second_order_derivatives(fresh, params);
    // Basis: as for a prefix (test_model_data.cpp), the same numbers summed over 50 rows in
    // another order differ by about 50 * 2^-53 of the sum of their magnitudes.
    EXPECT_NEAR(a.value, b.value, 1e-12 * (1.0 + std::abs(b.value)));
    EXPECT_LE((a.gradient - b.gradient).cwiseAbs().maxCoeff(), 1e-12 * (1.0 + b.gradient.cwiseAbs().maxCoeff()));
    EXPECT_LE((a.hessian - b.hessian).cwiseAbs().maxCoeff(), 1e-12 * (1.0 + b.hessian.cwiseAbs().maxCoeff()));
}

// A design without any column (no seasonality, no data column) has no storage to view: a window
// after its first row still fits, as the same window built from scratch does.
TEST(WindowRecord, OfADesignWithoutColumnsFitsAnyRunOfRows) {
    const Series series;
    const std::vector<int> no_orders;
    const std::vector<double> no_periods;
    const DesignInputs bare{series.days, no_orders, no_periods, NONE, NONE};
    Window window(series, 30, 50);
    window.sigmas = Vector(0);
    window.start = Vector::Zero(window.changepoints.size() + 3);
    window.start[window.start.size() - 1] = std::log(0.1);
    const RefitOutcome outcome = refit_windows(bare, {window.fit()}).front();
    const ModelInputs inputs{window.t, window.changepoints, series.days.segment(30, 50), window.y,
                             window.sigma_obs_prior_scale, window.sigma_k, window.sigma_m, window.sigmas,
                             window.s_m, window.cap, window.trend, window.changepoint_prior_scale,
                             no_orders, no_periods, NONE, NONE};
    const ModelData fresh = make_model_data(inputs, window.start.size(), ParamsRule::CHANGEPOINTS_FIRST_THEN_COLUMNS);
    expect_same_optimum(outcome, second_order_fit(fresh, window.start, false), fresh);
}

// Each window starts from its own point and is fitted alone: the threads change when, not what.
TEST(RefitThreads, GiveTheSameResultsAsOneThread) {
    const Series series;
    std::vector<Window> windows;
    for (Index rows = 40; rows <= 90; rows += 10) {
        windows.emplace_back(series, 0, rows, rows % 20 == 0 ? LOGISTIC_TREND : LINEAR_TREND);
        windows.back().s_m = Vector::Constant(5, rows % 20 == 0 ? 1.0 : 0.0);
    }
    windows.emplace_back(series, 30, 60);
    std::vector<WindowFit> fits;
    for (const Window& w : windows) {
        fits.push_back(w.fit());
    }
    RefitOptions one;
    const std::vector<RefitOutcome> alone = refit_windows(series.design(), fits, one);
    for (const int threads : {2, 3, 16}) {
        RefitOptions many;
        many.threads = threads;
        const std::vector<RefitOutcome> together = refit_windows(series.design(), fits, many);
        ASSERT_EQ(together.size(), alone.size());
        for (std::size_t i = 0; i < alone.size(); ++i) {
            EXPECT_EQ(together[i].params, alone[i].params) << threads << " threads, window " << i;
            EXPECT_EQ(together[i].objective, alone[i].objective);
            EXPECT_EQ(together[i].n_iterations, alone[i].n_iterations);
            EXPECT_EQ(together[i].status, alone[i].status);
        }
    }
    // No window, any number of threads: nothing to fit.
    RefitOptions many;
    many.threads = 4;
    EXPECT_TRUE(refit_windows(series.design(), {}, many).empty());
}

// The policy: a second-order run that stops at its iteration cap is continued by optimize (and
// newton, when optimize does not converge either), and the lowest objective is kept; under the
// 'lbfgs' policy, windows below newton_below rows are fitted by newton alone.
TEST(RefitPolicy, ContinuesARunThatDidNotConvergeAndKeepsTheLowest) {
    const Series series;
    const Window window(series, 0, 80, LOGISTIC_TREND);
    const std::vector<WindowFit> fits{window.fit()};

    RefitOptions capped;
    capped.second_order.max_iterations = 1;
    const RefitOutcome outcome = refit_windows(series.design(), fits, capped).front();
    EXPECT_GE(outcome.runs, 2);
    EXPECT_NE(outcome.optimizer, SECOND_ORDER_RUN);  // one step is far from the optimum here
    const Design design = make_design(series.design());
    const ModelData data = with_window(design, window.fit().window, window.start.size());
    const SecondOrderResult one_step = second_order_fit(data, window.start, false, capped.second_order);
    ASSERT_EQ(one_step.status, 2);
    EXPECT_LT(outcome.objective, one_step.objective);
    // The kept point's objective is the one reported.
    double value = 0.0;
    Vector gradient(outcome.params.size());
    evaluate_objective(data, outcome.params, true, value, gradient);
    EXPECT_EQ(outcome.objective, value);

    RefitOptions lbfgs;
    lbfgs.policy = RefitPolicy::LBFGS;
    lbfgs.newton_below = 81;
    const RefitOutcome small = refit_windows(series.design(), fits, lbfgs).front();
    EXPECT_EQ(small.optimizer, NEWTON_RUN);
    EXPECT_EQ(small.runs, 1);
    lbfgs.newton_below = 80;
    const RefitOutcome large = refit_windows(series.design(), fits, lbfgs).front();
    if (large.runs == 1) {
        EXPECT_EQ(large.optimizer, OPTIMIZE_RUN);  // optimize converged: newton did not run
    } else {
        EXPECT_EQ(large.runs, 2);
    }
}

struct BadWindowCase {
    const char* name;
    std::function<void(Window&)> change;
    std::string message;  // after "windows[1]: "
};

void PrintTo(const BadWindowCase& c, std::ostream* out) { *out << c.name; }

const char* const RANGE_TAIL = " rows; first must be at least 0, rows at least 1, and first + rows at most 90";

const BadWindowCase BAD_WINDOWS[] = {
    {"negative_first", [](Window& w) { w.first = -1; },
     std::string("a window of 60 rows from row -1 does not lie within the design's 90") + RANGE_TAIL},
    {"no_rows", [](Window& w) { w.rows = 0; },
     std::string("a window of 0 rows from row 0 does not lie within the design's 90") + RANGE_TAIL},
    {"past_the_end", [](Window& w) { w.first = 31; },
     std::string("a window of 60 rows from row 31 does not lie within the design's 90") + RANGE_TAIL},
    {"t_short", [](Window& w) { w.t = w.t.head(59).eval(); },
     "t has 59 entries but the window has 60 rows; there must be one time per row"},
    {"params_without_room_for_changepoints", [](Window& w) { w.start = Vector::Zero(5); },
     "params has length 5, too short for 3 change points; it needs at least 6 (k, m, delta, zeta)"},
    {"y_short", [](Window& w) { w.y = w.y.head(10).eval(); },
     "y_scaled has 10 entries but t has 60; they index the same observations and must be the same length"},
    {"sigmas_short", [](Window& w) { w.sigmas = Vector::Ones(4); },
     "sigmas has 4 entries but the design matrix has 5 columns; there must be one prior scale per column"},
    {"sigma_zero", [](Window& w) { w.sigmas[2] = 0.0; }, "every entry of sigmas must be positive"},
    {"modes_short", [](Window& w) { w.s_m = Vector::Ones(3); },
     "s_m has 3 entries but the design matrix has 5 columns; there must be one mode indicator per column, "
     "or none at all"},
    {"mode_not_0_or_1", [](Window& w) { w.s_m = Vector::Constant(5, 0.5); },
     "s_m must hold only 0 (additive) or 1 (multiplicative)"},
    {"changepoint_prior_nan", [](Window& w) { w.changepoint_prior_scale = NaN; },
     "changepoint_prior_scale must be positive"},
    {"noise_prior_negative", [](Window& w) { w.sigma_obs_prior_scale = -1.0; },
     "sigma_obs_prior_scale must be positive"},
    {"rate_prior_zero", [](Window& w) { w.sigma_k = 0.0; }, "sigma_k and sigma_m must be positive"},
    {"params_of_other_columns", [](Window& w) { w.start = Vector::Zero(12); },
     "params leaves room for 6 seasonality coefficients, but the registered seasonalities need 5"},
    {"trend_unknown", [](Window& w) { w.trend = 7; },
     "trend_indicator is 7; it must be 0 (linear), 1 (logistic) or 2 (flat)"},
    {"logistic_without_capacities", [](Window& w) { w.trend = LOGISTIC_TREND; w.cap = Vector(0); },
     "cap_scaled has 0 entries but t has 60; logistic growth needs one capacity per observation"},
};

class BadWindow : public testing::TestWithParam<BadWindowCase> {};

// A bad window is refused before any window is fitted, naming it and the argument.
TEST_P(BadWindow, IsRefusedBeforeAnyFitNamingItAndTheArgument) {
    const BadWindowCase& c = GetParam();
    const Series series;
    const Window good(series, 0, 60);
    Window bad(series, 0, 60);
    c.change(bad);
    try {
        refit_windows(series.design(), {good.fit(), bad.fit()});
        ADD_FAILURE() << "the window was accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()), "windows[1]: " + c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BadWindow, testing::ValuesIn(BAD_WINDOWS),
                         [](const testing::TestParamInfo<BadWindowCase>& test) { return test.param.name; });

TEST(BadRefit, DesignAndOptionsAreCheckedFirst) {
    const Series series;
    const std::vector<WindowFit> fits{Window(series, 0, 60).fit()};
    const auto message = [&](const DesignInputs& design, const RefitOptions& options) {
        try {
            refit_windows(design, fits, options);
        } catch (const std::invalid_argument& error) {
            return std::string(error.what());
        }
        return std::string();
    };
    const std::vector<double> bad_periods{-7.0};
    EXPECT_EQ(message(DesignInputs{series.days, series.orders, bad_periods, NONE, series.data_columns}, {}),
              "seasonality_periods[0] is -7.000000; every period must be positive and finite");
    RefitOptions no_threads;
    no_threads.threads = 0;
    EXPECT_EQ(message(series.design(), no_threads), "threads is 0; at least one thread must fit the windows");
    RefitOptions negative;
    negative.newton_below = -1;
    EXPECT_EQ(message(series.design(), negative), "newton_below is -1; it must not be negative");
    RefitOptions bad_settings;
    bad_settings.second_order.max_iterations = 0;
    EXPECT_NE(message(series.design(), bad_settings), "");
}

}  // namespace
}  // namespace morvane
