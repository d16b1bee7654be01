/*
 * Solves the l1-penalised quadratic by feature-sign search on top of a Cholesky solve that is
 * scaled to a unit diagonal. factor_positive_definite scales and factors one block of H, and
 * solve_factored undoes that scaling around the LLT solve. minimize_l1_quadratic repeats two
 * moves: it solves the smooth system on the current active set, reusing the caller's factor when
 * its coordinates match, and once a step is stationary it admits one zero coordinate of L.
 */
#include "l1_quadratic.hpp"

#include <Eigen/Cholesky>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

namespace morvane {

namespace {

double sign_of(double v) { return v > 0 ? 1.0 : v < 0 ? -1.0 : 0.0; }

}  // namespace

PositiveDefiniteFactor factor_positive_definite(const Matrix& H, std::vector<Index> coordinates) {
    PositiveDefiniteFactor factor;
    factor.coordinates = std::move(coordinates);
    const Vector diagonal = H.diagonal()(factor.coordinates);
    // A diagonal entry that is zero, negative or NaN rules out a positive definite block and would
    // break the square root below, so positive_definite stays false.
    if (!(diagonal.array() > 0.0).all()) {
        return factor;
    }
    factor.scale = diagonal.cwiseSqrt().cwiseInverse();
    factor.llt.compute(factor.scale.asDiagonal() * H(factor.coordinates, factor.coordinates) *
                       factor.scale.asDiagonal());
    factor.positive_definite = factor.llt.info() == Eigen::Success;
    return factor;
}

bool solve_factored(const PositiveDefiniteFactor& factor, const Vector& rhs, Vector& x) {
    if (!factor.positive_definite) {
        return false;
    }
    // With D = scale, the factored block is D H D, so H x = rhs becomes (D H D)(D^-1 x) = D rhs
    // and x = D times that solve.
    x = factor.scale.cwiseProduct(factor.llt.solve(factor.scale.cwiseProduct(rhs)));
    return x.allFinite();
}

bool solve_positive_definite(const Matrix& H, const Vector& rhs, Vector& x) {
    std::vector<Index> all(static_cast<std::size_t>(H.rows()));
    std::iota(all.begin(), all.end(), Index{0});
    return solve_factored(factor_positive_definite(H, std::move(all)), rhs, x);
}

L1QuadraticOutcome minimize_l1_quadratic(const Matrix& H, const Vector& b, double rho, Index first,
                                         Index count, Vector& u, const PositiveDefiniteFactor* known) {
    const Index n = u.size();
    const auto in_l1 = [first, count](Index i) { return first <= i && i < first + count; };
    const auto value = [&](const Vector& v) {
        return 0.5 * v.dot(H * v) - b.dot(v) + rho * v.segment(first, count).lpNorm<1>();
    };
    // A coordinate at zero joins only when its gradient outweighs rho by more than rounding.
    const double join_margin = 1e-9 * rho;

    Vector signs = Vector::Zero(n);
    for (Index i = first; i < first + count; ++i) {
        signs[i] = sign_of(u[i]);
    }
    double current = value(u);
    bool stationary = false;
    std::vector<Index> active;
    Vector target(n);
    Vector target_active;
    Vector point(n);
    // The step budget grows with the size of L, for example 25 steps when count is 4.
    const Index max_steps = 3 * (count + 1) + 10;
    for (Index step = 0; step < max_steps; ++step) {
        if (stationary) {
            const Vector gradient = H * u - b;
            Index joining = -1;
            double largest = join_margin;
            for (Index i = first; i < first + count; ++i) {
                if (signs[i] == 0.0 && std::abs(gradient[i]) - rho > largest) {
                    largest = std::abs(gradient[i]) - rho;
                    joining = i;
                }
            }
            if (joining < 0) {
                return L1QuadraticOutcome::MINIMUM;
            }
            // The sign is the opposite of the gradient's, so moving off zero lowers q: a gradient
            // of 2 with rho = 1 gives sign -1.
            signs[joining] = gradient[joining] > 0 ? -1.0 : 1.0;
        }

        // The stationary point of the smooth quadratic on the active set, signs held fixed.
        active.clear();
        for (Index i = 0; i < n; ++i) {
            if (!in_l1(i) || signs[i] != 0.0) {
                active.push_back(i);
            }
        }
        // With fixed signs, the smooth gradient H u - b + rho s vanishes on the active set when
        // H_AA u_A = b_A - rho s_A; inactive coordinates stay zero.
        const Vector rhs = b(active) - rho * signs(active);
        const bool solved = known != nullptr && known->coordinates == active
                                ? solve_factored(*known, rhs, target_active)
                                : solve_positive_definite(H(active, active), rhs, target_active);
        if (!solved) {
            return L1QuadraticOutcome::NOT_DEFINITE;
        }
        target.setZero();
        target(active) = target_active;

        // The best of the target and the points on the way where a coordinate of L reaches zero.
        Vector best = target;
        double best_value = value(target);
        bool reached_target = true;
        for (const Index i : active) {
            // Only coordinates of L that are nonzero now and whose sign the target flips or zeroes
            // cross zero along the segment.
            if (!in_l1(i) || u[i] == 0.0 || target[i] * u[i] > 0.0) {
                continue;
            }
            // For u_i = 2 and target_i = -1 the fraction is 2/3, which lands u_i on zero; the next
            // line sets it exactly to remove rounding.
            point = u + (u[i] / (u[i] - target[i])) * (target - u);
            point[i] = 0.0;
            const double v = value(point);
            if (v < best_value) {
                best = point;
                best_value = v;
                reached_target = false;
            }
        }
        // Written negated so that a NaN value also ends the search.
        if (!(best_value < current)) {
            // Only rounding stands between this point and the minimum.
            return L1QuadraticOutcome::MINIMUM;
        }
        bool kept_signs = true;
        for (Index i = first; i < first + count; ++i) {
            const double sign = sign_of(best[i]);
            kept_signs = kept_signs && (signs[i] == 0.0 || sign == signs[i]);
            signs[i] = sign;
        }
        u = best;
        current = best_value;
        // A jump that stopped at a crossing, or any sign change, gives a new active set to solve
        // again before any coordinate may join.
        stationary = reached_target && kept_signs;
    }
    return L1QuadraticOutcome::STEP_LIMIT;
}

}  // namespace morvane
