#include "newton.hpp"

#include <Eigen/Cholesky>
#include <algorithm>
#include <cmath>
#include <iostream>

#include "convergence.hpp"
#include "finite_difference.hpp"
#include "split_objective.hpp"

namespace morvane {

namespace {

constexpr double INITIAL_DAMPING = 1e-6;
constexpr double MIN_DAMPING = 1e-14;
constexpr double DAMPING_GROWTH = 10.0;
constexpr double DAMPING_SHRINK = 0.2;
constexpr int DAMPING_ATTEMPTS = 40;
constexpr int BACKTRACKING_TRIALS = 30;

}  // namespace

OptimizeResult newton(Vector params, const VectorView& t, const VectorView& changepoints_t,
                      const VectorView& t_seasonality, const VectorView& y_scaled,
                      double sigma_obs_prior_scale, double sigma_k, double sigma_m,
                      const VectorView& sigmas, const VectorView& s_m, const VectorView& cap_scaled,
                      int trend_indicator, double changepoint_prior_scale,
                      const std::vector<int>& fourier_orders,
                      const std::vector<double>& seasonality_periods,
                      const MatrixView& seasonality_conditions, const MatrixView& data_columns,
                      bool verbose) {
    using namespace stan_convergence;

    SplitObjective objective = make_split_objective(
        params, t, changepoints_t, t_seasonality, y_scaled, sigma_obs_prior_scale, sigma_k, sigma_m,
        sigmas, s_m, cap_scaled, trend_indicator, changepoint_prior_scale, fourier_orders,
        seasonality_periods, seasonality_conditions, data_columns);
    const Index S = objective.S;
    const auto at_lower_bound = [S](Index i) { return 2 <= i && i < 2 + 2 * S; };
    const GradientCallback smooth = [&objective](const Vector& point, double& value, Vector& grad) {
        value = objective(point, grad);
    };

    Vector z = split_params(params, objective.S, objective.K);
    const Index n = z.size();
    Vector gradient(n);
    double value = objective(z, gradient);
    std::vector<double> loss_trace{value};
    double lambda = INITIAL_DAMPING;
    int iteration = 0;
    std::string message = "converged";
    int status = 0;

    Vector projected(n);
    Eigen::Array<Index, Eigen::Dynamic, 1> free_index_storage(n);
    Vector trial_point(n);
    Vector trial_gradient(n);
    Vector step(n);
    while (iteration < MAX_ITERATIONS) {
        // Pin the split-block entries that sit at their bound with a gradient pushing outward.
        projected = gradient;
        Index free_count = 0;
        for (Index i = 0; i < n; ++i) {
            if (at_lower_bound(i) && z[i] <= 0 && gradient[i] > 0) {
                projected[i] = 0.0;
            } else {
                free_index_storage[free_count++] = i;
            }
        }
        const auto free_indices = free_index_storage.head(free_count);
        // A NaN entry fails the comparison, so a NaN gradient never passes this test.
        if ((projected.array().abs() < TOL_ABS_GRAD).all()) {
            break;
        }

        const Matrix hessian = finite_difference_hessian(z, smooth);
        const Matrix free_hessian = hessian(free_indices, free_indices);
        const Vector free_gradient = gradient(free_indices);

        // Damped Newton steps, each shortened by backtracking and projected onto the bounds; a
        // failed attempt raises the damping tenfold and tries again.
        trial_point = z;
        double trial_value = value;
        double alpha = 1.0;
        bool improved = false;
        for (int attempt = 0; attempt < DAMPING_ATTEMPTS && !improved; ++attempt) {
            Matrix damped = free_hessian;
            damped.diagonal().array() += lambda;
            const Vector free_step = damped.ldlt().solve(-free_gradient);
            step.setZero();
            step(free_indices) = free_step;
            if (step.allFinite()) {
                alpha = 1.0;
                for (int trial = 0; trial < BACKTRACKING_TRIALS; ++trial) {
                    trial_point = z + alpha * step;
                    trial_point.segment(2, 2 * S) = trial_point.segment(2, 2 * S).cwiseMax(0.0);
                    trial_value = objective(trial_point, trial_gradient);
                    if (std::isfinite(trial_value) && trial_value < value) {
                        improved = true;
                        break;
                    }
                    alpha *= 0.5;
                }
            }
            if (!improved) {
                lambda *= DAMPING_GROWTH;
            }
        }
        if (!improved) {
            message = "no further progress";
            break;
        }
        lambda = alpha < 1.0 ? lambda * DAMPING_GROWTH : std::max(lambda * DAMPING_SHRINK, MIN_DAMPING);

        const double scale = std::max({F_SCALE, std::abs(value), std::abs(trial_value)});
        const double objective_change = value - trial_value;
        const double parameter_change = (trial_point - z).cwiseAbs().maxCoeff();
        const bool converged = objective_change < TOL_ABS_F ||
                               objective_change / scale < TOL_REL_F * EPS ||
                               parameter_change < TOL_ABS_X;

        z.swap(trial_point);
        value = trial_value;
        gradient.swap(trial_gradient);
        loss_trace.push_back(value);
        if (converged) {
            break;
        }
        ++iteration;
    }

    if (iteration == MAX_ITERATIONS) {
        status = -2;
        message = "reached the iteration cap without converging";
    }
    if (verbose) {
        std::cout << "newton: " << message << " after " << iteration << " iterations, f = " << value
                  << std::endl;
    }
    return OptimizeResult{objective.to_natural(z), std::move(loss_trace), iteration, status,
                          std::move(message)};
}

}  // namespace morvane
