/*
 * Tests finite_difference_hessian, which builds a Hessian from the gradients a callback returns at
 * points shifted one coordinate at a time, forward and then backward. The cases cover an empty
 * point, exact recovery of a quadratic's matrix, the order and size of the shifted points, and a
 * symmetric result for an asymmetric Jacobian.
 */
#include <gtest/gtest.h>

#include "optimize/finite_difference.hpp"

namespace morvane {
namespace {

TEST(FiniteDifferenceHessian, EmptyPointNeverCallsBack) {
    int calls = 0;
    // With zero coordinates the result is 0 by 0 and the callback is never invoked.
    const Matrix h = finite_difference_hessian(Vector(0), [&](const Vector&, double&, Vector&) { ++calls; });
    EXPECT_EQ(h.rows(), 0);
    EXPECT_EQ(calls, 0);
}

TEST(FiniteDifferenceHessian, ExactForAQuadratic) {
    Matrix Q(3, 3);
    Q << 4, 1, -2,  //
        1, 3, 0.5,  //
        -2, 0.5, 6;
    const Vector b = (Vector(3) << 1, -1, 2).finished();
    const GradientCallback gradient = [&](const Vector& p, double& value, Vector& grad) {
        value = 0.5 * p.dot(Q * p) + b.dot(p);
        grad = Q * p + b;
    };
    // The coordinate 1500 gets a larger step, and a quadratic's gradient is linear in the step, so
    // Q must still come back.
    const Vector x = (Vector(3) << 0.3, -2.0, 1500.0).finished();
    EXPECT_TRUE(finite_difference_hessian(x, gradient).isApprox(Q, 1e-6));
}

TEST(FiniteDifferenceHessian, ShiftsOneCoordinateAtATimeByScaledSteps) {
    const Vector x = (Vector(3) << 0.5, -1000.0, 0.0).finished();
    std::vector<Vector> points;
    const GradientCallback record = [&](const Vector& p, double&, Vector& grad) {
        points.push_back(p);
        grad = Vector::Zero(3);
    };
    finite_difference_hessian(x, record);
    // Two calls per coordinate, forward before backward, in coordinate order: 6 calls for 3
    // coordinates.
    ASSERT_EQ(points.size(), 6u);
    const double h = 1.4901161193847656e-08;
    // The step is h at 0.5 and at 0 but 1000 h at -1000, so it grows with a coordinate's magnitude
    // beyond one.
    const double expected_step[3] = {h, 1000.0 * h, h};
    for (Index i = 0; i < 3; ++i) {
        const Vector& forward = points[static_cast<std::size_t>(2 * i)];
        const Vector& backward = points[static_cast<std::size_t>(2 * i + 1)];
        EXPECT_EQ(forward[i], x[i] + expected_step[i]);
        EXPECT_EQ(backward[i], x[i] - expected_step[i]);
        for (Index j = 0; j < 3; ++j) {
            if (j != i) {
                EXPECT_EQ(forward[j], x[j]);
                EXPECT_EQ(backward[j], x[j]);
            }
        }
    }
}

TEST(FiniteDifferenceHessian, SymmetricBitForBitForAnAsymmetricJacobian) {
    const GradientCallback skewed = [](const Vector& p, double&, Vector& grad) {
        grad = (Vector(2) << p[0] * p[0] + 3.0 * p[1], std::sin(p[0]) * p[1]).finished();
    };
    const Matrix h = finite_difference_hessian((Vector(2) << 0.7, -1.3).finished(), skewed);
    // Equality is exact, so the two off-diagonal entries must be the same double, not merely
    // close.
    EXPECT_EQ(h(0, 1), h(1, 0));
}

}  // namespace
}  // namespace morvane
