#include "refits.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "lbfgsb.hpp"
#include "newton.hpp"
#include "objective.hpp"
#include "second_order.hpp"

namespace morvane {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// The minus log posterior with its Laplace term at `params`; infinite where it is not finite, so
// that a run ending there is never kept over one that ended anywhere finite.
double objective_at(const ModelData& data, const Vector& params) {
    double value = 0.0;
    Vector gradient(params.size());
    evaluate_objective(data, params, true, value, gradient);
    return std::isfinite(value) ? value : INF;
}

// One optimizer run as the policy records it.
struct Run {
    Vector params;
    double objective;
    int status;
    std::string status_message;
    int n_iterations;
    int optimizer;
};

Run run_optimizer(int optimizer, const ModelData& data, const Vector& point, const RefitOptions& options) {
    Run run;
    run.optimizer = optimizer;
    if (optimizer == SECOND_ORDER_RUN) {
        SecondOrderResult result = second_order_fit(data, point, false, options.second_order);
        run.params = std::move(result.params);
        run.status = result.status;
        run.status_message = std::move(result.status_message);
        run.n_iterations = result.n_iterations;
    } else {
        OptimizeResult result = optimizer == OPTIMIZE_RUN ? optimize(data, point, false, options.lbfgsb)
                                                          : newton(data, point, false, options.newton);
        run.params = std::move(result.params);
        run.status = result.status;
        run.status_message = std::move(result.status_message);
        run.n_iterations = result.n_iterations;
    }
    run.objective = objective_at(data, run.params);
    return run;
}

// The policy's chain of optimizers for a window of `rows` rows.
std::vector<int> chain_for(const RefitOptions& options, Index rows) {
    if (options.policy == RefitPolicy::SECOND_ORDER) {
        return {SECOND_ORDER_RUN, OPTIMIZE_RUN, NEWTON_RUN};
    }
    if (rows < options.newton_below) {
        return {NEWTON_RUN};
    }
    return {OPTIMIZE_RUN, NEWTON_RUN};
}

// One window's refit: each optimizer of the chain goes on from the previous one's end point (from
// the one before when that is not finite) until one converges; the run with the lowest objective
// is kept, the first of equals.
RefitOutcome fit_window(const ModelData& data, const VectorView& start, const RefitOptions& options) {
    std::vector<Run> runs;
    Vector point = start;
    for (const int optimizer : chain_for(options, data.T)) {
        runs.push_back(run_optimizer(optimizer, data, point, options));
        const Run& last = runs.back();
        if (last.status == 0) {
            break;
        }
        if (std::isfinite(last.objective)) {
            point = last.params;
        }
    }
    const auto kept = std::min_element(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
        return a.objective < b.objective;
    });
    RefitOutcome outcome;
    outcome.params = std::move(kept->params);
    outcome.objective = kept->objective;
    outcome.status = kept->status;
    outcome.status_message = std::move(kept->status_message);
    outcome.n_iterations = kept->n_iterations;
    outcome.optimizer = kept->optimizer;
    outcome.runs = static_cast<int>(runs.size());
    return outcome;
}

}  // namespace

Design make_design(const DesignInputs& inputs) {
    return make_design(inputs.t_seasonality, inputs.fourier_orders, inputs.seasonality_periods,
                       inputs.seasonality_conditions, inputs.data_columns);
}

void check_refit_options(const RefitOptions& options) {
    if (options.policy != RefitPolicy::SECOND_ORDER && options.policy != RefitPolicy::LBFGS) {
        throw std::invalid_argument("policy must be 'second_order' or 'lbfgs'");
    }
    if (options.newton_below < 0) {
        throw std::invalid_argument("newton_below is " + std::to_string(options.newton_below) +
                                    "; it must not be negative");
    }
    if (options.threads < 1) {
        throw std::invalid_argument("threads is " + std::to_string(options.threads) +
                                    "; at least one thread must fit the windows");
    }
    check_settings(options.lbfgsb);
    check_settings(options.newton);
    check_settings(options.second_order);
}

std::vector<RefitOutcome> refit_windows(const Design& design, const std::vector<WindowFit>& windows,
                                        const RefitOptions& options) {
    check_refit_options(options);
    // Every window's record is built, and so checked, before the first fit.
    std::vector<ModelData> records;
    records.reserve(windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
        try {
            records.push_back(with_window(design, windows[i].window, windows[i].start.size()));
        } catch (const std::invalid_argument& error) {
            throw std::invalid_argument("windows[" + std::to_string(i) + "]: " + error.what());
        }
    }

    std::vector<RefitOutcome> outcomes(windows.size());
    std::vector<std::exception_ptr> errors(windows.size());
    std::atomic<std::size_t> next{0};
    // Each thread takes the next window not yet taken; a window's outcome lands in its own slot.
    const auto work = [&] {
        for (std::size_t i = next++; i < windows.size(); i = next++) {
            try {
                outcomes[i] = fit_window(records[i], windows[i].start, options);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }
    };
    const std::size_t helpers =
        std::min(static_cast<std::size_t>(options.threads), std::max<std::size_t>(windows.size(), 1)) - 1;
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    for (std::size_t h = 0; h < helpers; ++h) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the ones running, and this one, fit the rest
        }
    }
    work();
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::exception_ptr& error : errors) {
        if (error) {
            std::rethrow_exception(error);
        }
    }
    return outcomes;
}

std::vector<RefitOutcome> refit_windows(const DesignInputs& design, const std::vector<WindowFit>& windows,
                                        const RefitOptions& options) {
    check_refit_options(options);
    return refit_windows(make_design(design), windows, options);
}

}  // namespace morvane
