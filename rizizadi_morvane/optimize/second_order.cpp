#include "second_order.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <utility>

#include "hessian.hpp"
#include "l1_quadratic.hpp"
#include "objective.hpp"
#include "split_objective.hpp"

namespace morvane {

namespace {

using namespace second_order_settings;

constexpr double INF = std::numeric_limits<double>::infinity();

// One evaluated point: F with its Laplace term, and the gradient of the smooth part.
struct Point {
    Vector theta;
    double value = INF;
    Vector gradient;
};

// The problem as the solver sees it: the checked inputs and matrices of a split objective
// (whose split coordinates the solver does not use), evaluated in the natural layout.
struct Problem {
    const SplitObjective& inputs;
    double laplace_slope;  // 1 / lambda
    HessianCache* cache;   // what the run's Hessians share

    Point evaluate(Vector theta) const {
        Point point;
        point.gradient.resize(theta.size());
        double smooth = 0.0;
        minus_log_posterior_and_gradient(
            theta, inputs.t, inputs.changepoints_t, inputs.A, inputs.x, inputs.y_scaled,
            inputs.sigma_obs_prior_scale, inputs.sigma_k, inputs.sigma_m, inputs.sigmas, inputs.s_m,
            inputs.cap_scaled, inputs.trend_indicator, inputs.changepoint_prior_scale, smooth,
            point.gradient, false);
        point.value = smooth + laplace_slope * laplace_norm(theta);
        point.theta = std::move(theta);
        return point;
    }

    Matrix hessian(const Vector& theta) const {
        return minus_log_posterior_hessian(theta, inputs.t, inputs.changepoints_t, inputs.A, inputs.x,
                                           inputs.y_scaled, inputs.sigma_obs_prior_scale,
                                           inputs.sigma_k, inputs.sigma_m, inputs.sigmas, inputs.s_m,
                                           inputs.cap_scaled, inputs.trend_indicator, cache);
    }

    double laplace_norm(const Vector& theta) const { return theta.segment(2, inputs.S).lpNorm<1>(); }

    bool is_delta(Index i) const { return 2 <= i && i < 2 + Index{inputs.S}; }
};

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
// the quadratic model on the orthant still promises. Infinite where H_FF is not positive definite.
double promised_decrease(const Matrix& hessian, const Orthant& orthant) {
    if (orthant.free.empty()) {
        return 0.0;
    }
    const Vector free_gradient = orthant.pseudo_gradient(orthant.free);
    Vector solution;
    if (!solve_positive_definite(hessian(orthant.free, orthant.free), free_gradient, solution)) {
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
    const double T = static_cast<double>(problem.inputs.t.size());
    const double s2 = problem.inputs.sigma_obs_prior_scale * problem.inputs.sigma_obs_prior_scale;
    const double sigma2 = std::exp(2.0 * point.theta[last]);
    const double ssr = sigma2 * (T + sigma2 / s2 - point.gradient[last]);
    const double best = 2.0 * ssr / (T + std::sqrt(T * T + 4.0 * ssr / s2));
    if (!(ssr > 0.0) || !(best > 0.0) || !std::isfinite(best)) {
        return point;
    }
    const double zeta = 0.5 * std::log(best);
    if (std::abs(zeta - point.theta[last]) <= NOISE_SCALE_TOLERANCE) {
        return point;  // at the optimum already: the step has just set it
    }
    Vector theta = point.theta;
    theta[last] = zeta;
    Point moved = problem.evaluate(std::move(theta));
    return moved.value < point.value && moved.gradient.allFinite() ? moved : point;
}

}  // namespace

SecondOrderResult second_order_fit(Vector params, const VectorView& t,
                                   const VectorView& changepoints_t,
                                   const VectorView& t_seasonality, const VectorView& y_scaled,
                                   double sigma_obs_prior_scale, double sigma_k, double sigma_m,
                                   const VectorView& sigmas, const VectorView& s_m,
                                   const VectorView& cap_scaled, int trend_indicator,
                                   double changepoint_prior_scale,
                                   const std::vector<int>& fourier_orders,
                                   const std::vector<double>& seasonality_periods,
                                   const MatrixView& seasonality_conditions,
                                   const MatrixView& data_columns, bool verbose) {
    const SplitObjective inputs = make_split_objective(
        params, t, changepoints_t, t_seasonality, y_scaled, sigma_obs_prior_scale, sigma_k, sigma_m,
        sigmas, s_m, cap_scaled, trend_indicator, changepoint_prior_scale, fourier_orders,
        seasonality_periods, seasonality_conditions, data_columns);
    require_design_width(inputs);
    HessianCache cache;
    const Problem problem{inputs, 1.0 / changepoint_prior_scale, &cache};

    SecondOrderResult result;
    result.optimality = INF;
    result.projected_gradient = INF;
    Point current = problem.evaluate(std::move(params));
    const bool finite_start = std::isfinite(current.value) && current.gradient.allFinite();
    if (!finite_start) {
        result.status = 1;
        result.status_message = "the objective or its gradient is not finite at the starting point";
    } else {
        current = with_best_noise_scale(problem, current);
    }

    // Every point after the start lowered F and had a finite gradient.
    while (finite_start) {
        const Matrix hessian = problem.hessian(current.theta);
        if (!hessian.allFinite()) {
            result.status = 1;
            result.status_message = "the second derivatives are not finite at the current point";
            break;
        }
        const Orthant orthant = orthant_of(problem, current);
        result.projected_gradient =
            orthant.pseudo_gradient.size() ? orthant.pseudo_gradient.cwiseAbs().maxCoeff() : 0.0;

        // Optimality: the undamped model on this orthant is convex and promises next to nothing.
        result.optimality = promised_decrease(hessian, orthant);
        const bool convex = result.optimality < INF;
        if (result.optimality <= DECREMENT_TOLERANCE * std::max(1.0, std::abs(current.value))) {
            result.status = 0;
            result.status_message = "converged";
            break;
        }
        if (result.n_iterations == MAX_ITERATIONS) {
            result.status = 2;
            result.status_message = "reached the iteration cap without converging";
            break;
        }

        // The proximal Newton step: the exact minimiser u of the quadratic model with the Laplace
        // term, g^T d + d^T (H + mu D) d / 2 + rho (|u_delta|_1 - |theta_delta|_1) with d = u - theta,
        // then the longest of 1, 1/2, 1/4, ... of d that lowers F by a fraction of the model's
        // first-order decrease. Where the model is not convex, that is most often from the
        // coupling of the noise scale with the rest while the residuals are still far from their
        // fit: the model then takes the two apart (a Newton step in zeta, one in the rest at the
        // current noise scale). It is undamped unless that is not positive definite, or no
        // fraction of the step lowers F; then the damping rises (mu D, D the Hessian's diagonal)
        // and the model is solved again.
        Matrix model = hessian;
        if (!convex) {
            const Index last = model.rows() - 1;
            model.row(last).head(last).setZero();
            model.col(last).head(last).setZero();
        }
        double mu = 0.0;
        bool moved = false;
        while (!moved && mu <= MAX_DAMPING) {
            Matrix damped = model;
            damped.diagonal() +=
                mu * hessian.diagonal().cwiseAbs().cwiseMax(std::numeric_limits<double>::min());
            const Vector b = damped * current.theta - current.gradient;
            Vector u = current.theta;
            const L1QuadraticOutcome outcome =
                minimize_l1_quadratic(damped, b, problem.laplace_slope, 2, inputs.S, u);
            const Vector d = u - current.theta;
            const double model_decrease =
                current.gradient.dot(d) + problem.laplace_slope * (problem.laplace_norm(u) -
                                                                   problem.laplace_norm(current.theta));
            if (outcome != L1QuadraticOutcome::NOT_DEFINITE && model_decrease < 0.0) {
                double alpha = 1.0;
                for (int halving = 0; halving <= MAX_HALVINGS && !moved; ++halving, alpha *= 0.5) {
                    Point trial = problem.evaluate(current.theta + alpha * d);
                    if (std::isfinite(trial.value) && trial.gradient.allFinite() &&
                        trial.value <= current.value + ARMIJO_FRACTION * alpha * model_decrease) {
                        current = std::move(trial);
                        moved = true;
                    }
                }
            }
            if (!moved) {
                mu = std::max(MIN_DAMPING, mu * DAMPING_FACTOR);
            }
        }
        if (!moved) {
            result.status = 1;
            result.status_message = "no damped Newton step lowers the objective";
            break;
        }
        current = with_best_noise_scale(problem, current);
        ++result.n_iterations;
    }

    result.objective = current.value;
    result.params = std::move(current.theta);
    if (verbose) {
        std::cout << "second-order: " << result.status_message << " after " << result.n_iterations
                  << " iterations, f = " << result.objective << ", optimality "
                  << result.optimality << std::endl;
    }
    return result;
}

Derivatives second_order_derivatives(const Vector& params, const VectorView& t,
                                     const VectorView& changepoints_t,
                                     const VectorView& t_seasonality, const VectorView& y_scaled,
                                     double sigma_obs_prior_scale, double sigma_k, double sigma_m,
                                     const VectorView& sigmas, const VectorView& s_m,
                                     const VectorView& cap_scaled, int trend_indicator,
                                     double changepoint_prior_scale,
                                     const std::vector<int>& fourier_orders,
                                     const std::vector<double>& seasonality_periods,
                                     const MatrixView& seasonality_conditions,
                                     const MatrixView& data_columns) {
    const SplitObjective inputs = make_split_objective(
        params, t, changepoints_t, t_seasonality, y_scaled, sigma_obs_prior_scale, sigma_k, sigma_m,
        sigmas, s_m, cap_scaled, trend_indicator, changepoint_prior_scale, fourier_orders,
        seasonality_periods, seasonality_conditions, data_columns);
    require_design_width(inputs);
    const Problem problem{inputs, 1.0 / changepoint_prior_scale, nullptr};
    Point point = problem.evaluate(params);
    return Derivatives{point.value, std::move(point.gradient), problem.hessian(params)};
}

}  // namespace morvane
