#include "second_order.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "hessian.hpp"
#include "l1_quadratic.hpp"
#include "objective.hpp"
#include "params.hpp"

namespace morvane {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// One evaluated point: F with its Laplace term, and the gradient of the smooth part.
struct Point {
    Vector theta;
    double value = INF;
    Vector gradient;
};

// The problem as the solver sees it: the checked model data, evaluated in the natural layout.
struct Problem {
    const ModelData& data;
    const SecondOrderSettings& settings;
    double laplace_slope;  // 1 / lambda
    HessianCache* cache;   // what the run's Hessians share

    // F and the gradient of L at theta and, with `hessian`, the Hessian of L, in one pass.
    Point evaluate(Vector theta, Matrix* hessian = nullptr) const {
        Point point;
        point.gradient.resize(theta.size());
        double smooth = 0.0;
        evaluate_objective(data, theta, false, smooth, point.gradient, hessian, cache);
        point.value = smooth + laplace_slope * laplace_norm(theta);
        point.theta = std::move(theta);
        return point;
    }

    double laplace_norm(const Vector& theta) const { return theta.segment(2, data.S).lpNorm<1>(); }

    bool is_delta(Index i) const { return 2 <= i && i < 2 + Index{data.S}; }
};

// How a run ends; status() and message() are the public form of each.
enum class Outcome {
    CONVERGED,
    NOT_FINITE_START,
    NOT_FINITE_HESSIAN,
    NO_DESCENT,
    ITERATION_CAP,
};

int status(Outcome outcome) {
    switch (outcome) {
        case Outcome::CONVERGED: return 0;
        case Outcome::ITERATION_CAP: return 2;
        default: return 1;
    }
}

const char* message(Outcome outcome) {
    switch (outcome) {
        case Outcome::CONVERGED: return "converged";
        case Outcome::NOT_FINITE_START:
            return "the objective or its gradient is not finite at the starting point";
        case Outcome::NOT_FINITE_HESSIAN:
            return "the second derivatives are not finite at the current point";
        case Outcome::NO_DESCENT: return "no damped Newton step lowers the objective";
        case Outcome::ITERATION_CAP: return "reached the iteration cap without converging";
    }
    return "";
}

// The orthant of a point: the coordinates free to move (all but the deltas held at zero), and the
// minimum-norm subgradient of F, the gradient of F on the orthant (0 on the held coordinates).
struct Orthant {
    std::vector<Index> free;
    Vector pseudo_gradient;
};

Orthant orthant_of(const Problem& problem, const Point& point) {
    const Index n = point.theta.size();
    const double slope = problem.laplace_slope;
    Orthant orthant{{}, point.gradient};
    orthant.free.reserve(static_cast<std::size_t>(n));
    for (Index i = 0; i < n; ++i) {
        if (problem.is_delta(i)) {
            const double d = point.theta[i];
            const double g = point.gradient[i];
            // The sign delta_i has, or takes when it leaves zero (where that lowers F).
            const double sign = d > 0 ? 1.0 : d < 0 ? -1.0 : g < -slope ? 1.0 : g > slope ? -1.0 : 0.0;
            orthant.pseudo_gradient[i] = sign == 0.0 ? 0.0 : g + sign * slope;
            if (sign == 0.0) {
                continue;
            }
        }
        orthant.free.push_back(i);
    }
    return orthant;
}

// Half the squared Newton decrement on the free coordinates F, pg_F^T H_FF^-1 pg_F / 2: the decrease
// the quadratic model on the orthant still promises, from the factorisation of H_FF. Infinite where
// H_FF is not positive definite.
double promised_decrease(const PositiveDefiniteFactor& factor, const Orthant& orthant) {
    if (orthant.free.empty()) {
        return 0.0;
    }
    const Vector free_gradient = orthant.pseudo_gradient(orthant.free);
    Vector solution;
    if (!solve_factored(factor, free_gradient, solution)) {
        return INF;
    }
    return 0.5 * free_gradient.dot(solution);
}

// Sets zeta to its best value for the current residuals, at the start and after every step:
// dF/dzeta = T - SSR / sigma^2 + sigma^2 / s^2 = 0 has the root
// sigma^2 = 2 SSR / (T + sqrt(T^2 + 4 SSR / s^2)), and the residuals' sum of squares follows from
// the gradient, SSR = sigma^2 (T + sigma^2 / s^2 - dF/dzeta). Without it a start far from the
// noise's scale, or a step that changes the residuals much, takes several short steps in zeta.
Point with_best_noise_scale(const Problem& problem, const Point& point) {
    const Index last = point.theta.size() - 1;
    const double T = static_cast<double>(problem.data.T);
    const double s2 = problem.data.sigma_obs_prior_scale * problem.data.sigma_obs_prior_scale;
    const double sigma2 = std::exp(2.0 * point.theta[last]);
    const double ssr = sigma2 * (T + sigma2 / s2 - point.gradient[last]);
    const double best = 2.0 * ssr / (T + std::sqrt(T * T + 4.0 * ssr / s2));
    if (!(ssr > 0.0) || !(best > 0.0) || !std::isfinite(best)) {
        return point;
    }
    const double zeta = 0.5 * std::log(best);
    if (std::abs(zeta - point.theta[last]) <= problem.settings.noise_scale_tolerance) {
        return point;  // at the optimum already: the step has just set it
    }
    Vector theta = point.theta;
    theta[last] = zeta;
    Point moved = problem.evaluate(std::move(theta));
    return moved.value < point.value && moved.gradient.allFinite() ? moved : point;
}

// The proximal Newton step from `current`: the exact minimiser u of the quadratic model with the
// Laplace term, g^T d + d^T (M + mu D) d / 2 + rho (|u_delta|_1 - |theta_delta|_1) with d = u - theta,
// then the longest of 1, 1/2, 1/4, ... of d that lowers F by a fraction of the model's first-order
// decrease. M is the Hessian, or, where it is not convex on the orthant, the Hessian without
// zeta's coupling to the rest: that coupling, while the residuals are still far from their fit,
// is what most often makes it indefinite, and without it the model takes the two apart (a Newton
// step in zeta, one in the rest at the current noise scale). The step is undamped unless M is not
// positive definite, or no fraction of the step lowers F; then the damping rises (mu D, D the
// Hessian's diagonal, from min_damping by damping_factor up to max_damping) and the model is
// solved again. `factor` (of H on the orthant's free coordinates) serves the undamped convex
// model's first system. Returns the new point, or nothing when no damping gave a lower one.
std::optional<Point> damped_proximal_step(const Problem& problem, const Point& current,
                                          const Matrix& hessian, bool convex,
                                          const PositiveDefiniteFactor& factor) {
    const SecondOrderSettings& settings = problem.settings;
    Matrix model = hessian;
    if (!convex) {
        const Index last = model.rows() - 1;
        model.row(last).head(last).setZero();
        model.col(last).head(last).setZero();
    }
    for (double mu = 0.0; mu <= settings.max_damping;
         mu = std::max(settings.min_damping, mu * settings.damping_factor)) {
        Matrix damped = model;
        damped.diagonal() +=
            mu * hessian.diagonal().cwiseAbs().cwiseMax(std::numeric_limits<double>::min());
        const Vector b = damped * current.theta - current.gradient;
        Vector u = current.theta;
        const bool undamped_hessian = convex && mu == 0.0;
        const L1QuadraticOutcome outcome =
            minimize_l1_quadratic(damped, b, problem.laplace_slope, 2, problem.data.S, u,
                                  undamped_hessian ? &factor : nullptr);
        const Vector d = u - current.theta;
        const double model_decrease =
            current.gradient.dot(d) +
            problem.laplace_slope * (problem.laplace_norm(u) - problem.laplace_norm(current.theta));
        if (outcome == L1QuadraticOutcome::NOT_DEFINITE || !(model_decrease < 0.0)) {
            continue;
        }
        double alpha = 1.0;
        for (int halving = 0; halving <= settings.max_halvings; ++halving, alpha *= 0.5) {
            Point trial = problem.evaluate(current.theta + alpha * d);
            if (std::isfinite(trial.value) && trial.gradient.allFinite() &&
                trial.value <=
                    current.value + settings.armijo_fraction * alpha * model_decrease) {
                return trial;
            }
        }
    }
    return std::nullopt;
}

// The posterior's approximation from the Hessian of L at a point, its gradient there and the
// factorisation of H on the point's free coordinates (those of its orthant, which at an optimum are
// all but the deltas the Laplace prior holds at zero). With H_FF = S^-1 L L^T S^-1 (S the factor's
// scale): H_FF^-1 = S (L L^T)^-1 S, log det H_FF = 2 sum log L_ii - 2 sum log S_ii, and the held
// deltas' Schur complement is diag(H_ZZ) minus the squared column norms of L^-1 S H_FZ.
PosteriorApproximation posterior_from_factor(const Matrix& hessian, const Vector& gradient,
                                             const PositiveDefiniteFactor& factor) {
    PosteriorApproximation posterior;
    posterior.free = factor.coordinates;
    const Index n = hessian.rows();
    std::vector<bool> is_free(static_cast<std::size_t>(n), false);
    for (const Index i : posterior.free) {
        is_free[static_cast<std::size_t>(i)] = true;
    }
    for (Index i = 0; i < n; ++i) {
        if (!is_free[static_cast<std::size_t>(i)]) {
            posterior.held.push_back(i);
        }
    }
    posterior.held_gradient = gradient(posterior.held);
    if (!factor.positive_definite) {
        return posterior;
    }
    const Index n_free = static_cast<Index>(posterior.free.size());
    Matrix inverse = factor.llt.solve(Matrix::Identity(n_free, n_free));
    posterior.covariance.noalias() =
        factor.scale.asDiagonal() * inverse * factor.scale.asDiagonal();
    const auto L = factor.llt.matrixL();
    posterior.log_det_hessian =
        2.0 * (factor.llt.matrixLLT().diagonal().array().log().sum() -
               factor.scale.array().log().sum());
    Matrix whitened = factor.scale.asDiagonal() * hessian(posterior.free, posterior.held);
    // Without held coordinates there is nothing to whiten (and an empty matrix has no
    // storage for the triangular solve to bind to).
    if (whitened.size() > 0) {
        L.solveInPlace(whitened);
    }
    // (A diagonal is copied before it is indexed: an indexed view of Eigen's Diagonal
    // expression does not read its entries.)
    const Vector diagonal = hessian.diagonal();
    posterior.held_curvature =
        diagonal(posterior.held) - whitened.colwise().squaredNorm().transpose();
    posterior.positive_definite = posterior.covariance.allFinite() &&
                                  std::isfinite(posterior.log_det_hessian) &&
                                  posterior.held_curvature.allFinite();
    if (!posterior.positive_definite) {
        posterior.covariance.resize(0, 0);
    }
    return posterior;
}

}  // namespace

SecondOrderResult second_order_fit(const ModelData& data, Vector params, bool verbose,
                                   const SecondOrderSettings& settings) {
    check_settings(settings);
    HessianCache cache;
    const Problem problem{data, settings, 1.0 / data.changepoint_prior_scale, &cache};

    SecondOrderResult result;
    result.optimality = INF;
    result.projected_gradient = INF;
    Point current = problem.evaluate(std::move(params));
    Outcome outcome = Outcome::NOT_FINITE_START;
    const bool finite_start = std::isfinite(current.value) && current.gradient.allFinite();
    if (finite_start) {
        current = with_best_noise_scale(problem, current);
    }

    // Every point after the start lowered F and had a finite gradient.
    while (finite_start) {
        // The Hessian at the current point; its value and gradient come again from the same pass.
        Matrix hessian;
        problem.evaluate(current.theta, &hessian);
        if (!hessian.allFinite()) {
            outcome = Outcome::NOT_FINITE_HESSIAN;
            break;
        }
        const Orthant orthant = orthant_of(problem, current);
        result.projected_gradient =
            orthant.pseudo_gradient.size() ? orthant.pseudo_gradient.cwiseAbs().maxCoeff() : 0.0;

        // Optimality: the undamped model on this orthant is convex and promises next to nothing.
        const PositiveDefiniteFactor factor = factor_positive_definite(hessian, orthant.free);
        result.optimality = promised_decrease(factor, orthant);
        // The run ends at this point: what the test built here serves the posterior's
        // approximation, at the cost of one solve with the factor.
        const auto end_here = [&](Outcome end) {
            outcome = end;
            result.posterior = posterior_from_factor(hessian, current.gradient, factor);
        };
        if (result.optimality <=
            settings.decrement_tolerance * std::max(1.0, std::abs(current.value))) {
            end_here(Outcome::CONVERGED);
            break;
        }
        if (result.n_iterations == settings.max_iterations) {
            end_here(Outcome::ITERATION_CAP);
            break;
        }
        std::optional<Point> next =
            damped_proximal_step(problem, current, hessian, result.optimality < INF, factor);
        if (!next) {
            end_here(Outcome::NO_DESCENT);
            break;
        }
        current = with_best_noise_scale(problem, *next);
        ++result.n_iterations;
    }

    result.status = status(outcome);
    result.status_message = message(outcome);
    result.objective = current.value;
    result.params = std::move(current.theta);
    if (verbose) {
        std::cout << "second-order: " << result.status_message << " after " << result.n_iterations
                  << " iterations, f = " << result.objective << ", optimality "
                  << result.optimality << std::endl;
    }
    return result;
}

SecondOrderResult second_order_fit(const ModelInputs& inputs, Vector params, bool verbose,
                                   const SecondOrderSettings& settings) {
    const ModelData data =
        make_model_data(inputs, params.size(), ParamsRule::CHANGEPOINTS_FIRST_THEN_COLUMNS);
    return second_order_fit(data, std::move(params), verbose, settings);
}

PosteriorApproximation second_order_posterior(const ModelData& data, const VectorView& params) {
    check_params_length(params.size(), data.S, data.K);
    const SecondOrderSettings settings;
    const Problem problem{data, settings, 1.0 / data.changepoint_prior_scale, nullptr};
    Matrix hessian;
    const Point point = problem.evaluate(params, &hessian);
    if (!std::isfinite(point.value) || !point.gradient.allFinite() || !hessian.allFinite()) {
        PosteriorApproximation posterior;
        posterior.free = orthant_of(problem, point).free;
        return posterior;
    }
    const Orthant orthant = orthant_of(problem, point);
    return posterior_from_factor(hessian, point.gradient,
                                 factor_positive_definite(hessian, orthant.free));
}

PosteriorApproximation second_order_posterior(const ModelInputs& inputs, const Vector& params) {
    const ModelData data =
        make_model_data(inputs, params.size(), ParamsRule::CHANGEPOINTS_FIRST_THEN_COLUMNS);
    return second_order_posterior(data, params);
}

Derivatives second_order_derivatives(const ModelData& data, const VectorView& params) {
    Derivatives at;
    at.gradient.resize(params.size());
    double smooth = 0.0;
    evaluate_objective(data, params, false, smooth, at.gradient, &at.hessian);
    const double laplace_slope = 1.0 / data.changepoint_prior_scale;
    at.value = smooth + laplace_slope * params.segment(2, data.S).lpNorm<1>();
    return at;
}

Derivatives second_order_derivatives(const ModelInputs& inputs, const Vector& params) {
    const ModelData data =
        make_model_data(inputs, params.size(), ParamsRule::CHANGEPOINTS_FIRST_THEN_COLUMNS);
    return second_order_derivatives(data, params);
}

}  // namespace morvane
