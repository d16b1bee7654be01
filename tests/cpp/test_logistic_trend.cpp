/*
 * Tests the logistic trend with changepoints. It covers the offset shifts from
 * logistic_gamma_and_jacobian, and the values and Jacobian columns that
 * logistic_trend_and_jacobian gives over [k, m, delta]. It also checks that the objective's trend
 * gradient agrees with that Jacobian. Problem builds a 40-point case on [0, 1] from a seeded
 * generator, so every run sees the same capacities and deltas. Its trend_at evaluates the trend
 * alone at any parameter vector, which the central differences use.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "optimize/design.hpp"
#include "optimize/logistic_trend.hpp"
#include "optimize/model_data.hpp"
#include "optimize/objective.hpp"

namespace morvane {
namespace {

// A small logistic problem: times in [0, 1], changepoints inside, capacity above one.
struct Problem {
    Vector t;
    Vector changepoints;
    Vector cap;
    Matrix A;
    // k and m are fixed; only cap and delta come from the generator.
    double k = 2.0;
    double m = 0.3;
    Vector delta;

    explicit Problem(Index S, unsigned seed = 7) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        t = Vector::LinSpaced(40, 0.0, 1.0);
        changepoints = Vector::LinSpaced(S, 0.13, 0.77);  // no observation sits on one
        // Capacities fall in [1.5, 2.5), one per observation.
        cap = Vector::NullaryExpr(40, [&] { return 1.5 + unit(rng); });
        A = changepoint_matrix(t, changepoints);
        // Deltas fall in [-0.5, 0.5). They are drawn after cap, so for a given seed this order of
        // draws fixes both vectors.
        delta = Vector::NullaryExpr(S, [&] { return unit(rng) - 0.5; });
    }

    // Parameters in the order [k, m, delta], which is also the order of the Jacobian's columns.
    Vector theta() const {
        Vector v(2 + delta.size());
        v << k, m, delta;
        return v;
    }

    // Discards the Jacobian and takes th's last S entries as delta.
    Vector trend_at(const Vector& th) const {
        Vector trend;
        Matrix jacobian;
        logistic_trend_and_jacobian(th[0], th[1], th.tail(delta.size()), t, cap, A, changepoints,
                                    trend, jacobian);
        return trend;
    }
};

TEST(LogisticGamma, ZeroDeltaShiftsNothing) {
    Vector gamma;
    Matrix dgamma;
    const Vector delta = (Vector(2) << 0.0, 0.5).finished();
    const Vector changepoints = (Vector(2) << 0.2, 0.6).finished();
    logistic_gamma_and_jacobian(1.0, 0.1, delta, changepoints, gamma, dgamma);
    EXPECT_EQ(gamma[0], 0.0);
    // With the offset unchanged by the first changepoint, the second shift is (s - m) c.
    EXPECT_DOUBLE_EQ(gamma[1], (0.6 - 0.1) * (1.0 - 1.0 / 1.5));
    // One row per changepoint and 2 + S columns, here 4 for k, m and the two deltas.
    EXPECT_EQ(dgamma.rows(), 2);
    EXPECT_EQ(dgamma.cols(), 4);
}

TEST(LogisticTrend, NoChangepoints) {
    const Problem p(0);
    Vector trend;
    Matrix jacobian;
    logistic_trend_and_jacobian(p.k, p.m, p.delta, p.t, p.cap, p.A, p.changepoints, trend, jacobian);
    ASSERT_EQ(jacobian.cols(), 2);
    // With S = 0 the trend is cap times the sigmoid s of k(t - m). w = cap s (1 - s) is its slope
    // in that argument, multiplied by t - m for k and by -k for m.
    const Eigen::ArrayXd s = 1.0 / (1.0 + (-(p.t.array() - p.m) * p.k).exp());
    const Eigen::ArrayXd w = p.cap.array() * s * (1.0 - s);
    EXPECT_TRUE(trend.isApprox((p.cap.array() * s).matrix(), 1e-14));
    EXPECT_TRUE(jacobian.col(0).isApprox((w * (p.t.array() - p.m)).matrix(), 1e-14));
    EXPECT_TRUE(jacobian.col(1).isApprox((-w * p.k).matrix(), 1e-14));
}

TEST(LogisticTrend, SaturatesWithoutOverflow) {
    // k(t - m) reaches plus and minus 1000, where exp alone would overflow a double, yet the trend
    // must come out exactly 0, cap/2 and cap.
    const Vector t = (Vector(3) << -1000.0, 0.0, 1000.0).finished();
    const Vector cap = Vector::Constant(3, 2.0);
    Vector trend;
    Matrix jacobian;
    logistic_trend_and_jacobian(1.0, 0.0, Vector(0), t, cap, Matrix(3, 0), Vector(0), trend, jacobian);
    EXPECT_EQ(trend, (Vector(3) << 0.0, 1.0, 2.0).finished());
    EXPECT_TRUE(jacobian.allFinite());
}

TEST(LogisticTrend, ContinuousAtEachChangepoint) {
    const Problem p(3);
    for (Index j = 0; j < p.changepoints.size(); ++j) {
        const double s = p.changepoints[j];
        // One time just before the changepoint and one on it, which counts as after. Dividing each
        // trend value by its capacity must then agree to 1e-8.
        const Vector around = (Vector(2) << s - 1e-9, s).finished();
        Vector trend;
        Matrix jacobian;
        logistic_trend_and_jacobian(p.k, p.m, p.delta, around, p.cap.head(2), changepoint_matrix(around, p.changepoints),
                                    p.changepoints, trend, jacobian);
        EXPECT_NEAR(trend[0] / p.cap[0], trend[1] / p.cap[1], 1e-8) << "changepoint " << j;
    }
}

TEST(LogisticTrend, JacobianMatchesCentralDifferences) {
    // S = 0, 1 and 4, each with its own seed.
    for (const Index S : {0, 1, 4}) {
        const Problem p(S, 11 + static_cast<unsigned>(S));
        Vector trend;
        Matrix jacobian;
        logistic_trend_and_jacobian(p.k, p.m, p.delta, p.t, p.cap, p.A, p.changepoints, trend, jacobian);
        const Vector theta = p.theta();
        for (Index j = 0; j < theta.size(); ++j) {
            // Central differences with step 1e-6 must match every analytic column to within 1e-7
            // at every observation.
            const double h = 1e-6;
            Vector up = theta, down = theta;
            up[j] += h;
            down[j] -= h;
            const Vector numeric = (p.trend_at(up) - p.trend_at(down)) / (2 * h);
            EXPECT_LT((numeric - jacobian.col(j)).cwiseAbs().maxCoeff(), 1e-7)
                << "S=" << S << " column " << j;
        }
    }
}

TEST(LogisticTrend, ObjectiveGradientIsTheJacobianTransposeOfTheResiduals) {
    // The objective never forms the Jacobian; its trend gradient must still be -J^T r / sigma^2.
    const Problem p(5);
    Vector trend;
    Matrix jacobian;
    logistic_trend_and_jacobian(p.k, p.m, p.delta, p.t, p.cap, p.A, p.changepoints, trend, jacobian);
    const Vector y = Vector::LinSpaced(p.t.size(), 0.2, 1.4);
    const double zeta = -1.0;
    // With no seasonality columns (K = 0) the layout is [k, m, delta, zeta], S + 3 entries.
    Vector params(p.delta.size() + 3);
    params << p.k, p.m, p.delta, zeta;
    Vector grad(params.size());
    double value = 0.0;
    const double huge = 1e150;  // priors so wide that they add nothing to the gradient
    const Vector none(0);
    const Matrix no_columns(0, 0);
    const std::vector<int> orders;
    const std::vector<double> periods;
    // t serves as both the trend time and the seasonality time; no orders, periods, conditions or
    // data columns are given, so K is 0.
    const ModelData data = make_model_data(
        ModelInputs{p.t, p.changepoints, p.t, y, 1.0, huge, huge, none, none, p.cap, LOGISTIC_TREND, 1.0,
                    orders, periods, no_columns, no_columns},
        params.size());
    minus_log_posterior_and_gradient(data, params, value, grad, false);
    // exp(2 zeta) acts as the noise variance, so the misfit's gradient over [k, m, delta] is minus
    // J transposed times the residuals, divided by it.
    const Vector expected = -jacobian.transpose() * (y - trend) / std::exp(2 * zeta);
    // Only the first S + 2 entries are compared; zeta's entry is left out.
    EXPECT_TRUE(grad.head(p.delta.size() + 2).isApprox(expected, 1e-12));
}

}  // namespace
}  // namespace morvane
