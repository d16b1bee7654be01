// The model-data builder: the order of its checks and their messages under each entry point's
// rule, and the records over a prefix of the rows or other prior scales.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "optimize/hessian.hpp"
#include "optimize/model_data.hpp"
#include "optimize/objective.hpp"

namespace morvane {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The inputs of a small model as a caller holds them: T = 40 daily observations, S = 3
// changepoints, one weekly seasonality of order 2 and one data column (K = 5), three columns
// multiplicative. Every field can be changed before inputs() views them.
struct Arrays {
    Index T = 40;
    Vector t = Vector::LinSpaced(T, 0.0, 1.0);
    Vector changepoints = (Vector(3) << 0.2, 0.5, 0.7).finished();
    Vector days = Vector::LinSpaced(T, 0.0, static_cast<double>(T - 1));
    Vector y = (1.0 + 0.5 * t.array() + 0.1 * (days.array() * 0.9).sin()).matrix();
    Vector sigmas = Vector::Constant(5, 10.0);
    Vector s_m = (Vector(5) << 1.0, 1.0, 0.0, 0.0, 1.0).finished();
    Vector cap = Vector::Constant(T, 3.0);
    Matrix conditions = Matrix(0, 0);
    Matrix data_columns = Matrix(days.array().cos().matrix());
    double sigma_obs_prior_scale = 0.5;
    double sigma_k = 5.0;
    double sigma_m = 5.0;
    double changepoint_prior_scale = 0.05;
    int trend = LINEAR_TREND;
    std::vector<int> orders{2};
    std::vector<double> periods{7.0};

    ModelInputs inputs() const {
        return ModelInputs{t,       changepoints, days,    y,
                           sigma_obs_prior_scale, sigma_k, sigma_m, sigmas,
                           s_m,     cap,          trend,   changepoint_prior_scale,
                           orders,  periods,      conditions, data_columns};
    }

    // The same inputs cut to their first `rows` observations, as copies.
    Arrays first_rows(Index rows) const {
        Arrays cut = *this;
        cut.T = rows;
        cut.t = t.head(rows);
        cut.days = days.head(rows);
        cut.y = y.head(rows);
        cut.cap = cap.head(rows);
        cut.data_columns = data_columns.topRows(rows);
        return cut;
    }

    Vector params(double shift = 0.0) const {
        Vector p = Vector::LinSpaced(changepoints.size() + sigmas.size() + 3, -0.3, 0.3);
        p[0] = 1.5 + shift;  // a rate away from zero for the logistic trend
        p[p.size() - 1] = -2.0;
        return p;
    }
};

std::string build_error(const Arrays& arrays, Index params_size, ParamsRule rule) {
    try {
        make_model_data(arrays.inputs(), params_size, rule);
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "";
}

const std::string PERIOD = "seasonality_periods[0] is -7.000000; every period must be positive and finite";
const std::string SCALES = "sigma_k and sigma_m must be positive";
const std::string TREND = "trend_indicator is 3; it must be 0 (linear), 1 (logistic) or 2 (flat)";
const std::string CAP = "cap_scaled has 39 entries but t has 40; logistic growth needs one capacity per observation";
const std::string TOO_SHORT = "params has length 5, too short for 3 change points; it needs at least 6 (k, m, delta, zeta)";
const std::string LENGTH_13 = "params has length 13, but S=3 and K=5 require 11. The layout is [k, m, delta(S), beta(K), zeta], length 2 + S + K + 1.";
const std::string LENGTH_5 = "params has length 5, but S=3 and K=5 require 11. The layout is [k, m, delta(S), beta(K), zeta], length 2 + S + K + 1.";
const std::string ROOM = "params leaves room for 7 seasonality coefficients, but the registered seasonalities need 5";

struct OrderCase {
    const char* name;
    std::function<void(Arrays&)> change;
    Index params_size;
    // The message under ParamsRule::EXACT, CHANGEPOINTS_FIRST, CHANGEPOINTS_FIRST_THEN_COLUMNS.
    std::string exact;
    std::string changepoints_first;
    std::string then_columns;
};

void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

const auto bad_period = [](Arrays& a) { a.periods = {-7.0}; };
const auto bad_scale = [](Arrays& a) { a.sigma_k = NaN; };
const auto bad_trend = [](Arrays& a) { a.trend = 3; };
const auto short_cap = [](Arrays& a) { a.trend = LOGISTIC_TREND; a.cap = Vector::Ones(39); };

// Each row: which check wins when several fail. The objective checks the design first and params
// last but for the trend; the solvers check room for the changepoints before anything else, and
// optimize and the second-order solver word a wrong number of coefficients as the room params
// leaves for them.
const OrderCase ORDER_CASES[] = {
    {"valid", [](Arrays&) {}, 11, "", "", ""},
    {"design_before_params", bad_period, 5, PERIOD, TOO_SHORT, TOO_SHORT},
    {"design_before_inputs", [](Arrays& a) { bad_period(a); bad_scale(a); }, 11, PERIOD, PERIOD, PERIOD},
    {"inputs_before_params_length", bad_scale, 13, SCALES, SCALES, SCALES},
    {"params_too_short", [](Arrays&) {}, 5, LENGTH_5, TOO_SHORT, TOO_SHORT},
    {"params_length_before_trend", bad_trend, 13, LENGTH_13, LENGTH_13, ROOM},
    {"trend_kind", bad_trend, 11, TREND, TREND, TREND},
    {"logistic_capacities", short_cap, 11, CAP, CAP, CAP},
    {"linear_trend_ignores_capacities", [](Arrays& a) { a.cap = Vector::Ones(2); }, 11, "", "", ""},
};

class BuilderOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(BuilderOrder, FirstFailedCheckUnderEachRule) {
    const OrderCase& c = GetParam();
    Arrays arrays;
    c.change(arrays);
    EXPECT_EQ(build_error(arrays, c.params_size, ParamsRule::EXACT), c.exact);
    EXPECT_EQ(build_error(arrays, c.params_size, ParamsRule::CHANGEPOINTS_FIRST), c.changepoints_first);
    EXPECT_EQ(build_error(arrays, c.params_size, ParamsRule::CHANGEPOINTS_FIRST_THEN_COLUMNS),
              c.then_columns);
}

INSTANTIATE_TEST_SUITE_P(Cases, BuilderOrder, testing::ValuesIn(ORDER_CASES),
                         [](const testing::TestParamInfo<OrderCase>& test) { return test.param.name; });

// optimize reports the trend's errors as a failed run: the builder hands them back instead of
// throwing, but only when every earlier check passed.
TEST(Builder, HandsBackOnlyTheTrendsErrors) {
    Arrays arrays;
    short_cap(arrays);
    std::string trend_error;
    EXPECT_FALSE(make_model_data_unless_trend_fails(arrays.inputs(), 11,
                                                    ParamsRule::CHANGEPOINTS_FIRST_THEN_COLUMNS,
                                                    trend_error));
    EXPECT_EQ(trend_error, CAP);

    bad_scale(arrays);
    trend_error.clear();
    try {
        make_model_data_unless_trend_fails(arrays.inputs(), 11, ParamsRule::CHANGEPOINTS_FIRST_THEN_COLUMNS,
                                           trend_error);
        ADD_FAILURE() << "an error before the trend's was not thrown";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()), SCALES);
    }

    Arrays valid;
    const std::optional<ModelData> data = make_model_data_unless_trend_fails(
        valid.inputs(), 11, ParamsRule::CHANGEPOINTS_FIRST_THEN_COLUMNS, trend_error);
    ASSERT_TRUE(data);
    EXPECT_EQ(trend_error, "");
}

TEST(Builder, DerivesSizesModesAndColumnRuns) {
    const Arrays arrays;
    const ModelData data = make_model_data(arrays.inputs(), 11);
    EXPECT_EQ(data.T, 40);
    EXPECT_EQ(data.S, 3);
    EXPECT_EQ(data.K, 5);
    EXPECT_EQ(data.A.rows(), 40);
    EXPECT_EQ(data.x.cols(), 5);
    EXPECT_TRUE(data.multiplicative);
    // s_m = [1, 1, 0, 0, 1]: runs of one mode, multiplicative effect 0, additive 1.
    ASSERT_EQ(data.runs.size(), 3u);
    EXPECT_EQ((std::vector<Index>{data.runs[0].start, data.runs[0].length, data.runs[0].effect}),
              (std::vector<Index>{0, 2, 0}));
    EXPECT_EQ((std::vector<Index>{data.runs[1].start, data.runs[1].length, data.runs[1].effect}),
              (std::vector<Index>{2, 2, 1}));
    EXPECT_EQ((std::vector<Index>{data.runs[2].start, data.runs[2].length, data.runs[2].effect}),
              (std::vector<Index>{4, 1, 0}));

    Arrays additive;
    additive.s_m = Vector(0);
    const ModelData all_additive = make_model_data(additive.inputs(), 11);
    EXPECT_FALSE(all_additive.multiplicative);
    ASSERT_EQ(all_additive.runs.size(), 1u);
    EXPECT_EQ(all_additive.runs[0].length, 5);
    EXPECT_EQ(all_additive.runs[0].effect, 0);
}

struct Evaluation {
    double value = 0.0;
    Vector gradient;
    Matrix hessian;
};

Evaluation evaluate(const ModelData& data, const Vector& params) {
    Evaluation e;
    e.gradient.resize(params.size());
    evaluate_objective(data, params, true, e.value, e.gradient, &e.hessian);
    return e;
}

// Basis of the tolerance: a record over shared matrices and a fresh build hold the same numbers,
// but their columns start at other addresses, so the vectorised sums over the rows may add them in
// another order; over 40 rows that changes a sum by at most about 40 * 2^-53 of the sum of its terms' magnitudes,
// far below 1e-12 of the values and derivatives here (all of order 1 to 1e4).
void expect_same(const Evaluation& a, const Evaluation& b) {
    const double scale = 1.0 + std::abs(b.value);
    EXPECT_NEAR(a.value, b.value, 1e-12 * scale);
    ASSERT_EQ(a.gradient.size(), b.gradient.size());
    EXPECT_LE((a.gradient - b.gradient).cwiseAbs().maxCoeff(),
              1e-12 * (1.0 + b.gradient.cwiseAbs().maxCoeff()));
    ASSERT_EQ(a.hessian.rows(), b.hessian.rows());
    EXPECT_LE((a.hessian - b.hessian).cwiseAbs().maxCoeff(),
              1e-12 * (1.0 + b.hessian.cwiseAbs().maxCoeff()));
}

class PrefixAndPriors : public testing::TestWithParam<int> {};

// A cut-off over the built matrices evaluates as the model built from the first rows alone,
// and the record keeps the matrices alive after the record it came from is gone.
TEST_P(PrefixAndPriors, PrefixEvaluatesAsAFreshBuildOfTheFirstRows) {
    Arrays arrays;
    arrays.trend = GetParam();
    const Index rows = 25;
    std::optional<ModelData> prefix;
    const double* shared_storage = nullptr;
    {
        const ModelData full = make_model_data(arrays.inputs(), 11);
        prefix.emplace(with_rows(full, rows));
        shared_storage = full.matrices->x.data();
    }
    EXPECT_EQ(prefix->T, rows);
    EXPECT_EQ(prefix->x.data(), shared_storage);  // a view of the same matrix, not a copy
    const Arrays cut = arrays.first_rows(rows);
    const ModelData fresh = make_model_data(cut.inputs(), 11);
    for (const double shift : {0.0, 0.7}) {
        expect_same(evaluate(*prefix, arrays.params(shift)), evaluate(fresh, cut.params(shift)));
    }
    // A prefix of a prefix is the shorter prefix.
    expect_same(evaluate(with_rows(*prefix, 10), arrays.params()),
                evaluate(make_model_data(arrays.first_rows(10).inputs(), 11), arrays.params()));
}

TEST_P(PrefixAndPriors, OtherPriorsEvaluateAsAFreshBuildWithThem) {
    Arrays arrays;
    arrays.trend = GetParam();
    const ModelData data = make_model_data(arrays.inputs(), 11);
    const Vector sigmas = (Vector(5) << 0.5, 1.0, 2.0, 4.0, 8.0).finished();
    const ModelData changed = with_priors(data, sigmas, 0.3);
    EXPECT_EQ(changed.x.data(), data.x.data());

    Arrays rebuilt = arrays;
    rebuilt.sigmas = sigmas;
    rebuilt.changepoint_prior_scale = 0.3;
    expect_same(evaluate(changed, arrays.params()),
                evaluate(make_model_data(rebuilt.inputs(), 11), arrays.params()));
    // And a cut-off with other priors is both.
    const Arrays cut = rebuilt.first_rows(30);
    expect_same(evaluate(with_priors(with_rows(data, 30), sigmas, 0.3), arrays.params()),
                evaluate(make_model_data(cut.inputs(), 11), arrays.params()));
}

INSTANTIATE_TEST_SUITE_P(Trends, PrefixAndPriors,
                         testing::Values(LINEAR_TREND, LOGISTIC_TREND, FLAT_TREND));

TEST(Prefix, KeepsAtLeastOneAndAtMostEveryRow) {
    const Arrays arrays;
    const ModelData data = make_model_data(arrays.inputs(), 11);
    for (const Index rows : {Index{0}, Index{-1}, Index{41}}) {
        try {
            with_rows(data, rows);
            ADD_FAILURE() << rows << " rows were accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()),
                      "a cut-off keeps " + std::to_string(rows) +
                          " rows of 40; it must keep at least one and at most all of them");
        }
    }
    EXPECT_EQ(with_rows(data, 1).T, 1);
    EXPECT_EQ(with_rows(data, 40).T, 40);
}

struct PriorCase {
    const char* name;
    Vector sigmas;
    double changepoint_prior_scale;
    std::string message;
};

void PrintTo(const PriorCase& c, std::ostream* out) { *out << c.name; }

class Priors : public testing::TestWithParam<PriorCase> {};

TEST_P(Priors, AreCheckedAsTheBuilderChecksThem) {
    const PriorCase& c = GetParam();
    Arrays arrays;
    arrays.sigmas = c.sigmas;
    arrays.changepoint_prior_scale = c.changepoint_prior_scale;
    const std::string built = build_error(arrays, 11, ParamsRule::EXACT);
    EXPECT_EQ(built, c.message);
    const ModelData data = make_model_data(Arrays().inputs(), 11);
    std::string changed;
    try {
        with_priors(data, c.sigmas, c.changepoint_prior_scale);
    } catch (const std::invalid_argument& error) {
        changed = error.what();
    }
    EXPECT_EQ(changed, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Priors,
    testing::Values(
        PriorCase{"valid", Vector::Ones(5), 0.1, ""},
        PriorCase{"sigmas_short", Vector::Ones(4), 0.1,
                  "sigmas has 4 entries but the design matrix has 5 columns; there must be one prior "
                  "scale per column"},
        PriorCase{"sigma_zero", (Vector(5) << 1.0, 1.0, 0.0, 1.0, 1.0).finished(), 0.1,
                  "every entry of sigmas must be positive"},
        PriorCase{"scale_nan", Vector::Ones(5), NaN, "changepoint_prior_scale must be positive"},
        PriorCase{"scale_negative", Vector::Ones(5), -1.0, "changepoint_prior_scale must be positive"}),
    [](const testing::TestParamInfo<PriorCase>& test) { return test.param.name; });

}  // namespace
}  // namespace morvane
