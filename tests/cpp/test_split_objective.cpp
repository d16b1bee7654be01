/*
 * Tests the split form of the objective, where each changepoint delta is carried as a nonnegative
 * positive part p and negative part q, so that delta = p - q. split_params builds z = [k, m, p, q,
 * beta, zeta] from natural params, SplitObjective::to_natural maps it back, and calling the
 * objective returns the value, fills the gradient and may append to loss_envelope. Each test
 * compares the split objective with minus_log_posterior_and_gradient on the same Problem, or
 * checks how it handles envelopes and wrong lengths.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "optimize/split_objective.hpp"
#include "optimize/objective.hpp"

namespace morvane {
namespace {

// Empty conditions and data-column matrices, so the design holds only the Fourier columns of the
// one seasonality.
const Matrix NONE(0, 0);

// A small linear-trend problem with S = 3 changepoints and one weekly seasonality (K = 2).
struct Problem {
    Vector t = Vector::LinSpaced(25, 0.0, 1.0);
    Vector changepoints = (Vector(3) << 0.2, 0.4, 0.6).finished();
    Vector days = Vector::LinSpaced(25, 0.0, 24.0);
    Vector y = (t.array() * 2.0 + (days.array() * 0.9).sin() * 0.1).matrix();
    Vector sigmas = Vector::Constant(2, 10.0);
    Vector empty = Vector(0);
    double lambda = 0.05;

    std::vector<int> orders{1};
    std::vector<double> periods{7.0};

    // The checked model for params of length S + K + 3.
    ModelData data() const {
        // This is S + K + 3 with K = 2 for one order-1 seasonality; with S = 3 that is 8, the
        // length of natural_params.
        const Index n_params = changepoints.size() + 5;
        return make_model_data(ModelInputs{t, changepoints, days, y, 0.5, 5.0, 5.0, sigmas, empty,
                                           empty, 0, lambda, orders, periods, NONE, NONE},
                               n_params);
    }

    double natural_value(const Vector& params, bool include_l1) const {
        const ModelData model = data();
        double value = 0.0;
        Vector grad(params.size());
        // The gradient is sized to params but thrown away; include_l1 decides whether the
        // changepoints' Laplace term is part of the value.
        minus_log_posterior_and_gradient(model, params, value, grad, include_l1);
        return value;
    }
};

// Layout is [k, m, delta_0..2, beta_0..1, zeta]; delta has one positive, one negative and one zero
// entry, so p = (0.3, 0, 0) and q = (0, 0.2, 0).
Vector natural_params() { return (Vector(8) << 1.5, 0.1, 0.3, -0.2, 0.0, 0.05, -0.02, -2.0).finished(); }

TEST(SplitParams, PositiveAndNegativePartsWithNaNInBoth) {
    // With S = 3 and K = 0, the entries are k, m, the deltas 0.5, -0.25 and NaN, and zeta.
    const Vector params = (Vector(6) << 1.0, 2.0, 0.5, -0.25, std::nan(""), 3.0).finished();
    const Vector z = split_params(params, 3, 0);
    // [k, m, p_0, p_1, p_2, q_0, q_1, q_2, zeta]
    ASSERT_EQ(z.size(), 9);
    EXPECT_EQ(z.head(4), (Vector(4) << 1.0, 2.0, 0.5, 0.0).finished());
    // -0.25 lands in q_1 as 0.25 and leaves p_1 at 0, while 0.5 lands in p_0 with q_0 = 0.
    EXPECT_EQ(z.segment(5, 2), (Vector(2) << 0.0, 0.25).finished());
    // A NaN delta is copied into both of its parts.
    EXPECT_TRUE(std::isnan(z[4]));
    EXPECT_TRUE(std::isnan(z[7]));
    EXPECT_EQ(z[8], 3.0);
}

TEST(SplitObjective, RoundTripsAndMatchesTheLaplaceObjectiveWhereOnePartIsZero) {
    const Problem problem;
    const Vector params = natural_params();
    const ModelData data = problem.data();
    SplitObjective objective{data, {}};
    ASSERT_EQ(objective.data.K, 2);
    const Vector z = split_params(params, 3, 2);
    EXPECT_EQ(objective.to_natural(z), params);
    Vector grad;
    EXPECT_NEAR(objective(z, grad), problem.natural_value(params, true), 1e-12);
    ASSERT_EQ(grad.size(), z.size());
    for (Index j = 0; j < 3; ++j) {
        // The p and q gradients of delta_j sum to 2/lambda, which is 40 with lambda = 0.05.
        EXPECT_NEAR(grad[2 + j] + grad[5 + j], 2.0 / problem.lambda, 1e-9);
    }
}

TEST(SplitObjective, BothPartsPositiveCostTheirSum) {
    const Problem problem;
    const Vector params = natural_params();
    const ModelData data = problem.data();
    SplitObjective objective{data, {}};
    Vector z = split_params(params, 3, 2);
    Vector grad(1);  // a gradient of the wrong length is resized
    const double value = objective(z, grad);
    // z[4] is p_2 and z[7] is q_2 (offset 2 + S), so delta_2 = p_2 - q_2 stays 0 while the L1 cost
    // rises by 1.4/lambda = 28.
    z[4] += 0.7;  // delta_2 = 0: both of its parts now 0.7
    z[7] += 0.7;
    EXPECT_EQ(objective.to_natural(z), params);
    EXPECT_NEAR(objective(z, grad) - value, 1.4 / problem.lambda, 1e-9);
}

TEST(SplitObjective, WithoutChangepointsItIsTheObjectiveWithoutLaplaceTerm) {
    Problem problem;
    problem.changepoints.resize(0);
    const Vector params = (Vector(5) << 1.0, 0.2, 0.01, -0.03, -1.0).finished();
    const ModelData data = problem.data();
    SplitObjective objective{data, {}};
    // With S = 0 there is nothing to split, so z equals params.
    EXPECT_EQ(split_params(params, 0, 2), params);
    Vector grad;
    // Exact equality: without changepoints the split objective adds nothing to the natural value.
    EXPECT_EQ(objective(params, grad), problem.natural_value(params, false));
}

TEST(SplitObjective, LossEnvelopeKeepsTheFirstValueAndEachNewBest) {
    const Problem problem;
    const ModelData data = problem.data();
    SplitObjective objective{data, {}};
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 0.3);
    std::vector<double> values;
    std::vector<double> expected;
    Vector grad;
    for (int i = 0; i < 12; ++i) {
        Vector z = split_params(natural_params(), 3, 2);
        // Noise goes on every entry, then absolute values on the six parts keep p and q
        // nonnegative.
        z = z.unaryExpr([&](double v) { return v + noise(rng); });
        z.segment(2, 6) = z.segment(2, 6).cwiseAbs();
        const double value = objective(z, grad);
        // This mirrors the envelope rule: the first value, then only values strictly below the
        // last one kept.
        if (expected.empty() || value < expected.back()) {
            expected.push_back(value);
        }
        values.push_back(value);
    }
    EXPECT_EQ(objective.loss_envelope, expected);
    EXPECT_GT(expected.size(), 1u);
    EXPECT_LT(expected.size(), values.size());  // some evaluations were not improvements
}

TEST(SplitObjective, FirstNaNIsRecordedAndNothingAfterIt) {
    const Problem problem;
    const ModelData data = problem.data();
    SplitObjective objective{data, {}};
    Vector z = split_params(natural_params(), 3, 2);
    Vector grad;
    // A NaN zeta makes the first value NaN, and the later finite value is not appended after it.
    z[z.size() - 1] = std::nan("");
    objective(z, grad);
    z[z.size() - 1] = -2.0;
    objective(z, grad);
    ASSERT_EQ(objective.loss_envelope.size(), 1u);
    EXPECT_TRUE(std::isnan(objective.loss_envelope[0]));
}

TEST(SplitObjective, ErrorsLeaveGradientAndEnvelopeUntouched) {
    const Problem problem;
    const ModelData data = problem.data();
    SplitObjective objective{data, {}};
    // split_params with K = 3 yields 2*3 + 3 + 3 = 12 entries, while this model needs 2*3 + 2 + 3
    // = 11.
    const Vector too_long = Vector::Zero(9);  // room for K = 3, but the design matrix has 2 columns
    Vector grad = Vector::Constant(4, 7.0);
    try {
        objective(split_params(too_long, 3, 3), grad);
        ADD_FAILURE() << "a split vector of the wrong length was evaluated";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()),
                  "the split vector has length 12 but S=3 and K=2 require 2S + K + 3");
    }
    // The gradient keeps its length and values because the length check throws before anything is
    // written.
    EXPECT_EQ(grad, Vector::Constant(4, 7.0));
    EXPECT_TRUE(objective.loss_envelope.empty());
}

}  // namespace
}  // namespace morvane
