#include "lbfgsb.hpp"

#include <LBFGSB.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "split_objective.hpp"

namespace morvane {

LBFGSpp::LBFGSBParam<double> lbfgsb_param(const LbfgsbSettings& settings) {
    LBFGSpp::LBFGSBParam<double> param;
    param.m = settings.history_size;
    param.epsilon = settings.tol_abs_grad;
    param.epsilon_rel = 0.0;
    param.past = settings.decrease_window;
    param.delta = settings.tol_rel_f;
    param.max_iterations = settings.max_iterations;
    param.max_submin = settings.max_submin;
    param.max_linesearch = settings.max_linesearch;
    param.min_step = settings.min_step;
    param.max_step = settings.max_step;
    param.ftol = settings.ftol;
    param.wolfe = settings.wolfe;
    return param;
}

namespace {

// The objective as the solver sees it: it keeps the first value (the first run began there) and
// the best point evaluated so far (a restart begins there), tells an error of the objective from a
// failure of the solver, and counts the line searches, one per iteration, so that a run ended by
// an exception still has its count; run_values holds the value the run began at and the value
// after each line search that succeeded.
struct SolverObjective {
    const BoxObjective& objective;
    Vector best_point;
    double best_value = std::numeric_limits<double>::infinity();
    double first_value = std::numeric_limits<double>::quiet_NaN();
    bool evaluated = false;
    bool objective_failed = false;
    int line_searches = 0;
    std::vector<double> run_values;

    explicit SolverObjective(const BoxObjective& f) : objective(f) {}

    double operator()(const Vector& z, Vector& grad) {
        double value = 0.0;
        try {
            value = objective(z, grad);
        } catch (...) {
            objective_failed = true;
            throw;
        }
        if (!evaluated) {
            first_value = value;
            evaluated = true;
        }
        if (value < best_value) {
            best_value = value;
            best_point = z;
        }
        return value;
    }
};

// LBFGSpp's More-Thuente line search, unchanged, with each call counted on the objective.
template <typename Scalar>
struct CountedMoreThuente {
    using LineSearchVector = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;

    template <typename Objective>
    static void LineSearch(Objective& f, Scalar& fx, LineSearchVector& x, LineSearchVector& grad,
                           Scalar& step, const Scalar& step_max, const LineSearchVector& drt,
                           const LineSearchVector& xp, const LBFGSpp::LBFGSBParam<Scalar>& param) {
        ++f.line_searches;
        if (f.run_values.empty()) {
            f.run_values.push_back(fx);
        }
        LBFGSpp::LineSearchMoreThuente<Scalar>::LineSearch(f, fx, x, grad, step, step_max, drt, xp,
                                                           param);
        f.run_values.push_back(fx);
    }
};

// Whether a run whose line search failed had, by then, met the decrease test of one iteration
// (the library's own with `past` = 1) after building up its history: it made at least
// `past` iterations, and its last one, with the failed search, lowered the objective to
// `best` by no more than the test's tolerance.
bool settled_before_failing(const std::vector<double>& run_values, double best,
                            const LBFGSpp::LBFGSBParam<double>& param) {
    const auto completed = static_cast<int>(run_values.size()) - 1;
    if (completed < param.past) {
        return false;
    }
    const double last = run_values[static_cast<std::size_t>(completed - 1)];
    return last - best <= param.delta * std::max({1.0, std::abs(last), std::abs(best)});
}

// The run's report, when verbose, and its result.
OptimizeResult finish(bool verbose, double fx, OptimizeResult result) {
    if (verbose) {
        std::cout << "L-BFGS-B terminated after " << result.n_iterations
                  << " iterations: " << result.status_message << "\n  fx = " << fx << "\n";
    }
    return result;
}

}  // namespace

RestartedFit minimize_with_restarts(const BoxObjective& f, Vector& z, double& fz,
                                    const Vector& lower, const Vector& upper,
                                    const LbfgsbSettings& settings) {
    check_settings(settings);
    const int max_iterations = settings.max_iterations;
    LBFGSpp::LBFGSBParam<double> param = lbfgsb_param(settings);
    SolverObjective solver_objective(f);
    const Index n = z.size();
    RestartedFit fit{0, 0, "converged"};
    fz = 0.0;
    bool previous_run_settled = false;
    // A failure of the solver's line search restarts it from the best point evaluated so far, with
    // a fresh history, for as long as each run ends lower than it began. Every run, a restarted
    // one included, meets the decrease test only after settings.decrease_window iterations of its
    // own, so status 0 always comes from a run that built up its history, or from the
    // projected-gradient test. The iteration cap holds for all runs together: each restart
    // gets what the runs before it left (never 0, which the library reads as no cap at all).
    for (;;) {
        solver_objective.line_searches = 0;
        solver_objective.run_values.clear();
        const double run_start_value = solver_objective.best_value;
        param.max_iterations = max_iterations - fit.iterations;
        LBFGSpp::LBFGSBSolver<double, CountedMoreThuente> solver(param);
        try {
            fit.iterations += solver.minimize(solver_objective, z, fz, lower, upper);
            if (fit.iterations >= max_iterations) {
                fit.status = 2;
                fit.message = "reached max_iterations without meeting a convergence test";
            }
            return fit;
        } catch (const std::exception& error) {
            if (solver_objective.objective_failed) {
                fit.status = 1;
                fit.message = std::string("optimizer failed: ") + error.what();
                return fit;
            }
            // Every line search counts, the one that threw as well: it evaluated trial points and
            // may have moved the best one. Were it free, restarts whose first line search fails
            // after a small gain would go on without bound (a start far from the optimum took
            // one restart per few thousand units of distance).
            fit.iterations += solver_objective.line_searches;
            if (solver_objective.best_point.size() == n) {
                z = solver_objective.best_point;
                fz = solver_objective.best_value;
            }
            // The first run began at the first value the objective produced.
            const double began_at =
                std::isinf(run_start_value) ? solver_objective.first_value : run_start_value;
            if (!(solver_objective.best_value < began_at)) {
                // No lower point from here with a fresh history either. Near the optimum rounding
                // stops the line search before a run's decrease window fills; when the run before
                // this one had built up its history and its last step had already stopped lowering
                // the objective, both its direction and a fresh one find nothing lower: converged.
                if (!previous_run_settled) {
                    fit.status = 1;
                    fit.message = std::string("optimizer failed: ") + error.what();
                }
                return fit;
            }
            previous_run_settled = settled_before_failing(solver_objective.run_values,
                                                          solver_objective.best_value, param);
            if (fit.iterations >= max_iterations) {
                fit.status = 2;
                fit.message = "reached max_iterations without meeting a convergence test";
                return fit;
            }
        }
    }
}

OptimizeResult optimize(const ModelData& data, Vector params, bool verbose,
                        const LbfgsbSettings& settings) {
    SplitObjective objective{data, {}};
    Vector z = split_params(params, data.S, data.K);
    const Index n = z.size();
    Vector lower = Vector::Constant(n, -std::numeric_limits<double>::infinity());
    lower.segment(2, 2 * Index{data.S}).setZero();
    const Vector upper = Vector::Constant(n, std::numeric_limits<double>::infinity());

    double fx = 0.0;
    RestartedFit fit = minimize_with_restarts(
        [&objective](const Vector& point, Vector& grad) { return objective(point, grad); }, z, fx,
        lower, upper, settings);
    return finish(verbose, fx,
                  OptimizeResult{objective.to_natural(z), std::move(objective.loss_envelope),
                                 fit.iterations, fit.status, std::move(fit.message)});
}

OptimizeResult optimize(const ModelInputs& inputs, Vector params, bool verbose,
                        const LbfgsbSettings& settings) {
    std::string trend_error;
    std::optional<ModelData> data = make_model_data_unless_trend_fails(
        inputs, params.size(), ParamsRule::CHANGEPOINTS_FIRST_THEN_COLUMNS, trend_error);
    if (!data) {
        // The first evaluation of a run finds these, and a run reports its evaluation's errors.
        check_settings(settings);
        return finish(verbose, 0.0,
                      OptimizeResult{std::move(params), {}, 0, 1, "optimizer failed: " + trend_error});
    }
    return optimize(*data, std::move(params), verbose, settings);
}

}  // namespace morvane
