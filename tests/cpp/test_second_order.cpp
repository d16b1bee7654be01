#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <vector>

#include "optimize/design.hpp"
#include "optimize/hessian.hpp"
#include "optimize/l1_quadratic.hpp"
#include "optimize/model_data.hpp"
#include "optimize/logistic_trend.hpp"
#include "optimize/second_order.hpp"

namespace morvane {
namespace {

const Matrix NONE(0, 0);

// The weighted sum of the offset shifts' second derivatives is the derivative of the weighted sum
// of their first derivatives (logistic_gamma_and_jacobian), taken here by central differences.
// Basis of the tolerance: with steps of 1e-6 the truncation error is about 1e-12 times the third
// derivatives and the rounding about 1e-16 / 1e-6 times the first ones, both of order one here.
TEST(LogisticGammaHessian, IsTheDerivativeOfTheWeightedShiftGradients) {
    const Index S = 6;
    const Vector changepoints = Vector::LinSpaced(S, 0.1, 0.8);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> unit(-0.5, 0.5);
    const Vector delta = Vector::NullaryExpr(S, [&] { return unit(rng); });
    const Vector weights = Vector::NullaryExpr(S, [&] { return 2.0 * unit(rng); });
    const double k = 2.0;
    const double m = 0.3;

    const auto weighted_gradient = [&](const Vector& theta) {
        Vector gamma;
        Matrix dgamma;
        logistic_gamma_and_jacobian(theta[0], theta[1], theta.tail(S), changepoints, gamma, dgamma);
        return Vector(dgamma.transpose() * weights);
    };
    Vector theta(S + 2);
    theta << k, m, delta;
    const Matrix hessian = logistic_gamma_hessian(k, m, delta, changepoints, weights);
    ASSERT_EQ(hessian.rows(), S + 2);
    EXPECT_TRUE(hessian.isApprox(hessian.transpose(), 1e-14));
    const double h = 1e-6;
    for (Index j = 0; j < S + 2; ++j) {
        Vector up = theta;
        Vector down = theta;
        up[j] += h;
        down[j] -= h;
        const Vector column = (weighted_gradient(up) - weighted_gradient(down)) / (2.0 * h);
        EXPECT_LT((column - hessian.col(j)).cwiseAbs().maxCoeff(), 1e-6) << "column " << j;
    }
}

// A small model of every trend kind and column mode, with its matrices built once.
struct Model {
    Vector t;
    Vector changepoints;
    Vector t_days;
    Vector y;
    Vector sigmas;
    Vector s_m;
    Vector cap;
    int trend;
    std::vector<int> orders{2};
    std::vector<double> periods{7.0};
    std::optional<ModelData> data;  // views of the fields above

    Model(int trend_indicator, double multiplicative_share) : trend(trend_indicator) {
        const Index T = 60;
        t = Vector::LinSpaced(T, 0.0, 1.0);
        t_days = Vector::LinSpaced(T, 0.0, static_cast<double>(T - 1));
        changepoints = Vector::LinSpaced(4, 0.15, 0.75);
        y = (1.0 + 0.5 * t.array() + 0.2 * (t_days.array() * (2.0 * M_PI / 7.0)).sin()).matrix();
        cap = Vector::Constant(T, 3.0);
        const Index K = 4;
        sigmas = Vector::Constant(K, 10.0);
        s_m = Vector::Zero(K);
        s_m.head(static_cast<Index>(multiplicative_share * static_cast<double>(K))).setOnes();
        data.emplace(make_model_data(inputs(), changepoints.size() + K + 3));
    }
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    ModelInputs inputs() const {
        return ModelInputs{t,   changepoints, t_days, y,      0.5,     5.0,  5.0,  sigmas,
                           s_m, cap,          trend,  0.05,   orders, periods, NONE, NONE};
    }

    Matrix hessian(const Vector& params, HessianCache* cache) const {
        return minus_log_posterior_hessian(*data, params, cache);
    }

    Vector point(unsigned seed) const {
        std::mt19937 rng(seed);
        std::normal_distribution<double> normal(0.0, 0.2);
        Vector params = Vector::NullaryExpr(data->n_params(), [&] { return normal(rng); });
        params[0] += 1.0;  // a rate away from zero for the logistic trend
        return params;
    }
};

struct CacheCase {
    int trend;
    double multiplicative_share;
};

// Names the case in gtest's output (gtest would otherwise print the struct's bytes, padding
// included).
void PrintTo(const CacheCase& c, std::ostream* out) {
    *out << "trend " << c.trend << ", multiplicative share " << c.multiplicative_share;
}

class HessianCacheTest : public testing::TestWithParam<CacheCase> {};

// The cache keeps the Gram matrix of the columns the parameters do not change: a Hessian taken at
// a second point with it must be the Hessian taken there without it.
TEST_P(HessianCacheTest, CachedHessianEqualsAFreshOne) {
    const Model model(GetParam().trend, GetParam().multiplicative_share);
    HessianCache cache;
    const Matrix first = model.hessian(model.point(1), &cache);
    EXPECT_TRUE(cache.filled);
    EXPECT_EQ(first, model.hessian(model.point(1), nullptr));
    const Matrix cached = model.hessian(model.point(2), &cache);
    const Matrix fresh = model.hessian(model.point(2), nullptr);
    EXPECT_TRUE(cached.isApprox(fresh, 1e-13)) << (cached - fresh).cwiseAbs().maxCoeff();
    EXPECT_EQ(cached, cached.transpose());
}

INSTANTIATE_TEST_SUITE_P(TrendsAndModes, HessianCacheTest,
                         testing::Values(CacheCase{0, 0.0}, CacheCase{0, 0.5}, CacheCase{1, 0.0},
                                         CacheCase{1, 1.0}, CacheCase{2, 0.0}, CacheCase{2, 0.5}));

// The optimality conditions of min u^T H u / 2 - b^T u + rho |u_L|_1: the smooth coordinates'
// gradient vanishes, a nonzero coordinate of L has gradient -rho sign(u), a zero one |gradient| <= rho.
// Basis of the tolerance: the linear solves are accurate to about cond(H) * 1e-16 relative, below
// 1e-9 for these matrices (condition numbers below 1e4).
void expect_optimal(const Matrix& H, const Vector& b, double rho, Index first, Index count,
                    const Vector& u) {
    const Vector gradient = H * u - b;
    for (Index i = 0; i < u.size(); ++i) {
        const bool in_l1 = first <= i && i < first + count;
        if (!in_l1) {
            EXPECT_NEAR(gradient[i], 0.0, 1e-9) << "coordinate " << i;
        } else if (u[i] != 0.0) {
            EXPECT_NEAR(gradient[i], -rho * (u[i] > 0 ? 1.0 : -1.0), 1e-9) << "coordinate " << i;
        } else {
            EXPECT_LE(std::abs(gradient[i]), rho * (1.0 + 1e-9)) << "coordinate " << i;
        }
    }
}

class L1QuadraticTest : public testing::TestWithParam<unsigned> {};

TEST_P(L1QuadraticTest, ReachesTheMinimumFromAnyStart) {
    std::mt19937 rng(GetParam());
    std::normal_distribution<double> normal(0.0, 1.0);
    const Index n = 12;
    const Index first = 2;
    const Index count = 6;
    // Collinear columns, as the changepoints' are: a Gram matrix of correlated vectors.
    Matrix basis = Matrix::NullaryExpr(30, n, [&] { return normal(rng); });
    for (Index j = 1; j < n; ++j) {
        basis.col(j) += 0.8 * basis.col(j - 1);
    }
    const Matrix H = basis.transpose() * basis + 0.1 * Matrix::Identity(n, n);
    const Vector b = 3.0 * Vector::NullaryExpr(n, [&] { return normal(rng); });
    for (const double rho : {0.1, 2.0, 10.0}) {
        for (const bool from_zero : {true, false}) {
            Vector u = from_zero ? Vector::Zero(n) : Vector(Vector::NullaryExpr(n, [&] { return normal(rng); }));
            ASSERT_EQ(minimize_l1_quadratic(H, b, rho, first, count, u), L1QuadraticOutcome::MINIMUM);
            expect_optimal(H, b, rho, first, count, u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RandomProblems, L1QuadraticTest, testing::Values(1u, 2u, 3u, 4u, 5u));

TEST(L1Quadratic, ReportsAMatrixThatIsNotPositiveDefinite) {
    Matrix H = Matrix::Identity(3, 3);
    H(2, 2) = -1.0;
    Vector u = Vector::Zero(3);
    EXPECT_EQ(minimize_l1_quadratic(H, Vector::Ones(3), 0.5, 0, 1, u), L1QuadraticOutcome::NOT_DEFINITE);
}

TEST(SecondOrder, NonFiniteStartIsReportedNotThrown) {
    const Model model(0, 0.0);
    Vector params = model.point(1);
    params[0] = std::numeric_limits<double>::quiet_NaN();
    const SecondOrderResult result = second_order_fit(model.inputs(), params, false);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.status_message, "the objective or its gradient is not finite at the starting point");
    EXPECT_EQ(result.n_iterations, 0);
}

// The posterior's approximation against the Hessian of `second_order_derivatives` inverted
// independently (by an eigendecomposition, not the Cholesky factor the solver uses), at the fit's end
// point and at points away from it, for every trend kind and column mode. Basis of the tolerances: the
// Hessians here have condition numbers below 1e8, so two ways of inverting them agree to about
// 1e-16 x 1e8 relative to the largest entry of the inverse; 1e-7 leaves a factor of ten.
class PosteriorTest : public testing::TestWithParam<CacheCase> {};

void expect_posterior_of_hessian(const PosteriorApproximation& posterior, const Model& model,
                                 const Vector& params) {
    const Derivatives at = second_order_derivatives(*model.data, params);
    const double rho = 1.0 / 0.05;
    std::vector<Index> free;
    std::vector<Index> held;
    for (Index i = 0; i < params.size(); ++i) {
        const bool delta = 2 <= i && i < 2 + model.changepoints.size();
        const bool kept = delta && params[i] == 0.0 && std::abs(at.gradient[i]) <= rho;
        (kept ? held : free).push_back(i);
    }
    ASSERT_EQ(posterior.free, free);
    ASSERT_EQ(posterior.held, held);
    const Matrix block = at.hessian(free, free);
    const Eigen::SelfAdjointEigenSolver<Matrix> eigen(block);
    const bool definite = eigen.eigenvalues().minCoeff() > 0.0;
    ASSERT_EQ(posterior.positive_definite, definite) << eigen.eigenvalues().transpose();
    if (!definite) {
        EXPECT_EQ(posterior.covariance.size(), 0);
        return;
    }
    const Matrix inverse = eigen.eigenvectors() * eigen.eigenvalues().cwiseInverse().asDiagonal() *
                           eigen.eigenvectors().transpose();
    const double largest = inverse.cwiseAbs().maxCoeff();
    EXPECT_LT((posterior.covariance - inverse).cwiseAbs().maxCoeff(), 1e-7 * largest);
    EXPECT_NEAR(posterior.log_det_hessian, eigen.eigenvalues().array().log().sum(),
                1e-7 * static_cast<double>(free.size()));
    EXPECT_EQ(posterior.held_gradient, at.gradient(held));
    const Matrix cross = at.hessian(free, held);
    const Vector diagonal = at.hessian.diagonal();
    const Vector schur = diagonal(held) - (cross.transpose() * inverse * cross).diagonal();
    ASSERT_EQ(posterior.held_curvature.size(), schur.size());
    if (schur.size() > 0) {
        EXPECT_LT((posterior.held_curvature - schur).cwiseAbs().maxCoeff(),
                  1e-7 * std::max(1.0, diagonal.cwiseAbs().maxCoeff()));
    }
}

TEST_P(PosteriorTest, IsTheInverseHessianOnTheFreeCoordinates) {
    Model model(GetParam().trend, GetParam().multiplicative_share);
    // Noise, so that the model does not fit the values exactly (where the noise scale has no
    // optimum); written in place, where the model's data view the values.
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 0.05);
    model.y += Vector::NullaryExpr(model.y.size(), [&] { return noise(rng); });
    const SecondOrderResult fit = second_order_fit(*model.data, model.point(1), false);
    ASSERT_EQ(fit.status, 0) << fit.status_message;
    expect_posterior_of_hessian(fit.posterior, model, fit.params);
    EXPECT_TRUE(fit.posterior.positive_definite);
    // The separate function builds the same approximation at the same point (the solver's
    // Hessian there came from its cache of the fixed Gram matrix: equal up to rounding).
    const PosteriorApproximation again = second_order_posterior(*model.data, fit.params);
    EXPECT_EQ(again.free, fit.posterior.free);
    EXPECT_TRUE(again.covariance.isApprox(fit.posterior.covariance, 1e-9));
    for (unsigned seed = 2; seed < 6; ++seed) {
        const Vector point = model.point(seed);
        expect_posterior_of_hessian(second_order_posterior(*model.data, point), model, point);
    }
}

INSTANTIATE_TEST_SUITE_P(TrendsAndModes, PosteriorTest,
                         testing::Values(CacheCase{0, 0.0}, CacheCase{0, 0.5}, CacheCase{1, 0.0},
                                         CacheCase{1, 1.0}, CacheCase{2, 0.0}, CacheCase{2, 0.5}));

TEST(SecondOrderPosterior, RefusesParamsOfTheWrongLength) {
    const Model model(0, 0.0);
    const Vector params = Vector::Zero(model.data->n_params() + 1);
    EXPECT_THROW(second_order_posterior(*model.data, params), std::invalid_argument);
}

}  // namespace
}  // namespace morvane
