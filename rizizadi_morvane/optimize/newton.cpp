/*
 * Minimises the split objective from a starting parameter vector with a projected Newton method
 * and returns the fit in natural parameters. Each iteration pins the bounded split entries that
 * are held at zero, builds a finite-difference Hessian from the objective's gradient, and solves a
 * damped system on the free entries only. The step is then halved until the projected trial point
 * lowers the objective. The damping lambda carries over between iterations, shrinking after full
 * steps and growing after shortened ones.
 */
#include "newton.hpp"

#include <Eigen/Cholesky>
#include <algorithm>
#include <cmath>
#include <iostream>

#include "finite_difference.hpp"
#include "split_objective.hpp"

namespace morvane {

OptimizeResult newton(const ModelData& data, Vector params, bool verbose,
                      const NewtonSettings& settings) {
    check_settings(settings);
    SplitObjective objective{data, {}};
    const Index S = data.S;
    // Entries 2 to 2 + 2S - 1 of the split vector are bounded below by zero; for S = 3 these are
    // indices 2 through 7.
    const auto at_lower_bound = [S](Index i) { return 2 <= i && i < 2 + 2 * S; };
    // Exposes the objective's value and gradient to the finite-difference Hessian. It captures
    // objective by reference, so it is only valid inside this call.
    const GradientCallback smooth = [&objective](const Vector& point, double& value, Vector& grad) {
        value = objective(point, grad);
    };

    Vector z = split_params(params, data.S, data.K);
    const Index n = z.size();
    Vector gradient(n);
    double value = objective(z, gradient);
    std::vector<double> loss_trace{value};
    double lambda = settings.initial_damping;
    int iteration = 0;
    std::string message = "converged";
    int status = 0;

    Vector projected(n);
    Eigen::Array<Index, Eigen::Dynamic, 1> free_index_storage(n);
    Vector trial_point(n);
    Vector trial_gradient(n);
    Vector step(n);
    while (iteration < settings.max_iterations) {
        // Pin the split-block entries that sit at their bound with a gradient pushing outward.
        projected = gradient;
        Index free_count = 0;
        for (Index i = 0; i < n; ++i) {
            if (at_lower_bound(i) && z[i] <= 0 && gradient[i] > 0) {
                projected[i] = 0.0;
            } else {
                // Free indices are stored in increasing order, and only the first free_count slots
                // are meaningful.
                free_index_storage[free_count++] = i;
            }
        }
        const auto free_indices = free_index_storage.head(free_count);
        // A NaN entry fails the comparison, so a NaN gradient never passes this test.
        if ((projected.array().abs() < settings.tol_abs_grad).all()) {
            break;
        }

        const Matrix hessian = finite_difference_hessian(z, smooth);
        // Restricting to the free rows and columns keeps the pinned entries out of the solve, so
        // their step stays zero.
        const Matrix free_hessian = hessian(free_indices, free_indices);
        const Vector free_gradient = gradient(free_indices);

        // Damped Newton steps, each shortened by backtracking and projected onto the bounds; a
        // failed attempt raises the damping tenfold and tries again.
        trial_point = z;
        double trial_value = value;
        double alpha = 1.0;
        bool improved = false;
        for (int attempt = 0; attempt < settings.damping_attempts && !improved; ++attempt) {
            Matrix damped = free_hessian;
            damped.diagonal().array() += lambda;
            // Adding lambda to the diagonal lets LDLT return a usable direction even when the
            // finite-difference Hessian is indefinite. A step that comes out non-finite skips the
            // line search and only raises lambda.
            const Vector free_step = damped.ldlt().solve(-free_gradient);
            step.setZero();
            step(free_indices) = free_step;
            if (step.allFinite()) {
                alpha = 1.0;
                for (int trial = 0; trial < settings.backtracking_trials; ++trial) {
                    trial_point = z + alpha * step;
                    trial_point.segment(2, 2 * S) = trial_point.segment(2, 2 * S).cwiseMax(0.0);
                    trial_value = objective(trial_point, trial_gradient);
                    // The decrease must be strict and finite, so a NaN or infinite trial value is
                    // always rejected.
                    if (std::isfinite(trial_value) && trial_value < value) {
                        improved = true;
                        break;
                    }
                    alpha *= 0.5;
                }
            }
            if (!improved) {
                lambda *= settings.damping_growth;
            }
        }
        if (!improved) {
            message = "no further progress";
            break;
        }
        // A step that needed backtracking suggests the model is poor, so lambda grows. A full step
        // lets it shrink, but never below min_damping.
        lambda = alpha < 1.0 ? lambda * settings.damping_growth
                          : std::max(lambda * settings.damping_shrink, settings.min_damping);

        // The f_scale floor keeps the relative test from dividing by a value near zero when the
        // objective is close to zero.
        const double scale = std::max({settings.f_scale, std::abs(value), std::abs(trial_value)});
        const double objective_change = value - trial_value;
        // This is measured against the projected point actually accepted, not the raw step.
        const double parameter_change = (trial_point - z).cwiseAbs().maxCoeff();
        const bool converged = objective_change < settings.tol_abs_f ||
                               objective_change / scale < settings.tol_rel_f ||
                               parameter_change < settings.tol_abs_x;

        // After the swaps, trial_point and trial_gradient hold stale values, which the next
        // iteration overwrites before reading.
        z.swap(trial_point);
        value = trial_value;
        gradient.swap(trial_gradient);
        loss_trace.push_back(value);
        if (converged) {
            break;
        }
        // A converged break skips this increment, so iteration reaches max_iterations only when
        // the loop runs out.
        ++iteration;
    }

    if (iteration == settings.max_iterations) {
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

OptimizeResult newton(const ModelInputs& inputs, Vector params, bool verbose,
                      const NewtonSettings& settings) {
    const ModelData data = make_model_data(inputs, params.size(), ParamsRule::CHANGEPOINTS_FIRST);
    return newton(data, std::move(params), verbose, settings);
}

}  // namespace morvane
