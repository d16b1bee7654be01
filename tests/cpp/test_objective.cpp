/*
 * Checks the minus log posterior and its gradient in four ways: exact values on a two-observation
 * problem, refusal of a wrongly sized params or gradient before anything is written, the order in
 * which the inputs are checked, and agreement between the raw-input overload, the overload on
 * built model data and the Python-facing wrapper. TinyProblem keeps editable fields and rebuilds
 * its ModelInputs from them on every call, so a test can change a field and evaluate again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "optimize/design.hpp"
#include "optimize/model_data.hpp"
#include "optimize/objective.hpp"
#include "optimize/objective_py.hpp"

namespace morvane {
namespace {

// A length-0 vector and a 0 by 0 matrix, passed wherever an input block is absent.
const Vector EMPTY(0);
const Matrix NONE(0, 0);

// The two-observation example: t = [0, 1], no changepoints, no columns, unit scales.
struct TinyProblem {
    Vector t = (Vector(2) << 0.0, 1.0).finished();
    Vector y = (Vector(2) << 1.0, 2.0).finished();
    int trend_indicator = 0;
    Vector cap = EMPTY;
    std::vector<int> orders;
    std::vector<double> periods;

    // The times serve as the seasonality times too; the four 1.0 entries are the noise, rate,
    // offset and changepoint prior scales.
    ModelInputs inputs() const {
        return ModelInputs{t,    EMPTY,           t,   y,      1.0,     1.0,    1.0,  EMPTY,
                           EMPTY, cap, trend_indicator, 1.0, orders, periods, NONE, NONE};
    }

    // Builds the model data for params of that length, then evaluates on it.
    void evaluate(const Vector& params, double& value, VectorOut grad) const {
        // Sizing the data by params.size() ties the build to the params actually passed.
        const ModelData data = make_model_data(inputs(), params.size());
        minus_log_posterior_and_gradient(data, params, value, grad, true);
    }

    // The message of the first error of building or evaluating, or "".
    std::string error(const Vector& params, Index grad_size, Index built_for) const {
        // The sentinel 42.0 in the value and in every gradient entry lets the catch block prove
        // that a refused call wrote nothing.
        Vector grad = Vector::Constant(grad_size, 42.0);
        double value = 42.0;
        try {
            // built_for may differ from params.size(), so the objective's own length check is
            // reached after a build that succeeded.
            const ModelData data = make_model_data(inputs(), built_for);
            minus_log_posterior_and_gradient(data, params, value, grad, true);
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(value, 42.0);
            EXPECT_TRUE((grad.array() == 42.0).all());
            return e.what();
        }
        // No exception gives the empty string, which the trend test expects for a linear trend
        // whose capacities are the wrong length.
        return "";
    }
    std::string error(const Vector& params, Index grad_size) const {
        return error(params, grad_size, params.size());
    }
};

// With S = K = 0 the params are [k, m, zeta], 2 + 0 + 0 + 1 = 3 entries; EXPECT_EQ demands exact
// results, not close ones.
TEST(Objective, WorkedExamples) {
    TinyProblem problem;
    double value = 0.0;
    Vector grad(3);
    problem.evaluate(Vector::Zero(3), value, grad);
    EXPECT_EQ(value, 3.0);
    EXPECT_EQ(grad, (Vector(3) << -2.0, -3.0, -2.0).finished());

    // y is edited in place; evaluate rebuilds the inputs, so the second case sees the new values.
    problem.y << 1.0, 3.0;
    problem.evaluate((Vector(3) << 2.0, 1.0, 0.0).finished(), value, grad);
    EXPECT_EQ(value, 3.0);
    EXPECT_EQ(grad, (Vector(3) << 2.0, 1.0, 3.0).finished());
}

TEST(Objective, ParamsAndGradientOfTheWrongLengthAreRefusedBeforeAnyWrite) {
    const TinyProblem problem;
    // The core objective checks the lengths on every call, whatever the data were built for.
    EXPECT_EQ(problem.error(Vector::Zero(4), 4, 3).rfind("params has length 4, but S=0 and K=0 require 3.", 0), 0u);
    // A gradient shorter than params is refused, and so is a longer one.
    EXPECT_EQ(problem.error(Vector::Zero(3), 2),
              "grad_out has 2 entries but params has 3; the gradient needs one entry per parameter");
    EXPECT_EQ(problem.error(Vector::Zero(3), 4).rfind("grad_out has 4 entries", 0), 0u);
}

TEST(Objective, LengthCheckComesBeforeTheTrendChecks) {
    TinyProblem problem;
    problem.trend_indicator = 3;
    // With an unknown trend, the wrong params length is still what gets reported, so lengths are
    // checked first; at the right length the trend error appears.
    EXPECT_EQ(problem.error(Vector::Zero(4), 4).rfind("params has length 4, but S=0 and K=0 require 3.", 0), 0u);
    EXPECT_EQ(problem.error(Vector::Zero(3), 3),
              "trend_indicator is 3; it must be 0 (linear), 1 (logistic) or 2 (flat)");
    problem.trend_indicator = 1;
    // One capacity for two observations is refused only under the logistic trend.
    problem.cap = Vector::Ones(1);
    EXPECT_EQ(problem.error(Vector::Zero(3), 3),
              "cap_scaled has 1 entries but t has 2; logistic growth needs one capacity per observation");
    problem.trend_indicator = 0;  // a linear trend never reads the capacities
    EXPECT_EQ(problem.error(Vector::Zero(3), 3), "");
}

TEST(Objective, RawInputsGiveTheSameResultAsBuiltMatrices) {
    const Vector t = Vector::LinSpaced(30, 0.0, 1.0);
    const Vector t_seasonality = t * 300.0;
    const Vector changepoints = (Vector(2) << 0.25, 0.5).finished();
    const Vector y = (t.array() * 3.0).sin().matrix();
    Matrix data = Matrix::Ones(30, 1);
    const std::vector<int> orders{2};
    const std::vector<double> periods{7.0};
    const Vector sigmas = Vector::Constant(5, 10.0);
    const Vector s_m = (Vector(5) << 1.0, 1.0, 0.0, 0.0, 1.0).finished();
    const Vector params = Vector::LinSpaced(10, -0.4, 0.5);

    const ModelInputs inputs{t,      changepoints, t_seasonality, y,    0.5,  5.0,  5.0,  sigmas,
                             s_m,    EMPTY,        0,             0.05, orders, periods, NONE, data};

    double raw_value = 0.0;
    Vector raw_grad(10);
    // The raw-input overload is compared with the data built explicitly below.
    minus_log_posterior_and_gradient(inputs, params, raw_value, raw_grad, true);

    const ModelData model = make_model_data(inputs, params.size());
    // The built model's A and x must equal what the standalone builders return for the same
    // inputs.
    EXPECT_EQ(model.A, changepoint_matrix(t, changepoints));
    EXPECT_EQ(model.x, seasonality_matrix(t_seasonality, orders, periods, NONE, data));
    double value = 0.0;
    Vector grad(10);
    minus_log_posterior_and_gradient(model, params, value, grad, true);
    // Compared exactly, with no tolerance.
    EXPECT_EQ(raw_value, value);
    EXPECT_EQ(raw_grad, grad);

    // The wrapper returns the value and the gradient as a pair.
    const auto [py_value, py_grad] = minus_log_posterior_and_gradient_py(inputs, params, true);
    EXPECT_EQ(py_value, value);
    EXPECT_EQ(py_grad, grad);
}

}  // namespace
}  // namespace morvane
