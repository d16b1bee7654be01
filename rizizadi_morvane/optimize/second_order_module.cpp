// The private module _rizizadi_morvane_second_order: registrations and argument conversions only.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "optimize/bindings.hpp"
#include "optimize/entry_points.hpp"
#include "optimize/refits.hpp"
#include "optimize/second_order.hpp"
#include "optimize/smoothing.hpp"

namespace py = pybind11;

namespace {

// The module's docstring, set at m.doc() below; the INSTRUCTION_SET it describes is the attribute
// filled from select_entry_points() at import.
constexpr const char* MODULE_DOC =
    "The MAP fit of the model by a proximal Newton method with exact second derivatives, beside "
    "the optimizers of rizizadi_morvane_cpp. Its functions take the same model inputs. "
    "INSTRUCTION_SET names the copy of the native core this process runs: 'avx2' (AVX2 and FMA) or "
    "'portable' (any x86-64 CPU; chosen when MORVANE_PORTABLE is set).";

// The status meanings follow status() in second_order.cpp: CONVERGED gives 0, ITERATION_CAP gives
// 2, and every other outcome gives 1 (a start or Hessian that is not finite, or no descent).
constexpr const char* MINIMIZE_DOC =
    "Fit the MAP parameters from `params` (not modified) by a proximal Newton method with the exact "
    "Hessian, and return a SecondOrderResult. Status 0 means the end point was verified "
    "optimal: on its orthant the quadratic model is convex and promises a decrease below 1e-12 of "
    "max(1, |objective|). Status 1: no damped Newton step lowered the objective any further (or it "
    "was not finite); status 2: the iteration cap. Takes the inputs of rizizadi_morvane_cpp.optimize "
    "and raises the same errors for bad ones.";

// The tuple order matches the derivatives lambda below: the value with the Laplace term, then the
// gradient and Hessian of the smooth part only.
constexpr const char* DERIVATIVES_DOC =
    "Return (minus_log_posterior, gradient, hessian) at `params`: the value with the Laplace prior, "
    "the gradient and the exact Hessian of the rest (the Laplace prior is piecewise linear).";

// Shares its wording with the posterior field of SecondOrderResult; second_order_posterior builds
// one Hessian and factorises it once, with no optimisation run.
constexpr const char* POSTERIOR_DOC =
    "Return the PosteriorApproximation at `params`: the Gaussian (Laplace) approximation of the "
    "posterior from the exact Hessian of the smooth part of the minus log posterior, built and "
    "factorised once (what minimize() returns at its end point, for a point another optimizer "
    "found). Takes the inputs of rizizadi_morvane_cpp.optimize and raises the same errors for bad "
    "ones.";
// "Copied" holds because the Window constructor takes each array as an owned morvane::Vector,
// which PyWindow then stores by value.
constexpr const char* WINDOW_DOC =
    "One window of a prepared series for refit_windows: its rows first .. first + rows - 1 of the "
    "design, the point its fit starts from (params: [k, m, delta, beta, zeta] of its changepoints and "
    "the design's columns), and every other model input for those rows alone, as minimize takes them "
    "(t, y_scaled and cap_scaled of one entry per row, scaled to the window's own span and range). "
    "The arrays are copied; nothing is checked until refit_windows.";

// The order of checks it states (every window before any fit) is refit_windows' own in refits.hpp;
// this binding only adds the None check and the policy name check.
constexpr const char* REFIT_WINDOWS_DOC =
    "Refit one prepared series at many windows: the design matrix is built once from t_seasonality "
    "(one entry per row of the series), the seasonalities, their conditions and the data columns, and "
    "each Window, a run of its rows with its own inputs, is fitted over those rows of it from its "
    "params. policy 'second_order' fits as the package does: the second-order solver, then, when it "
    "ends with a status other than 0, optimize from its point, then newton; 'lbfgs': newton below "
    "newton_below rows, else optimize then newton. Of a window's runs, the one with the lowest "
    "objective is kept. Up to `threads` threads fit windows at the same time, with the interpreter "
    "lock released; each window's result depends on nothing else. Every window is checked, in order, "
    "before any fit: a bad one raises ValueError naming it (windows[i]) and the argument. Returns "
    "RefitResults, one entry per window.";

// In Python, beta is the fraction of alpha: the slope update uses alpha * beta * e, so beta = 0
// freezes the slope at phi-damped decay.
constexpr const char* EXPONENTIAL_SMOOTHING_DOC =
    "Exponential smoothing of z for many parameter combinations at once, in error-correction form: "
    "the one-step forecast is level + phi slope, and its error e updates level <- level + phi slope + "
    "alpha e and slope <- phi slope + alpha beta e (beta as a fraction of alpha). Without with_slope "
    "the slope stays 0 (simple exponential smoothing; slope0 is not used). alpha, beta and phi hold "
    "one entry per combination. Returns (errors, levels), with with_slope (errors, levels, slopes): "
    "the one-step errors, combinations x len(z), and each combination's last states. A combination "
    "that breaks down carries infinities and NaN in its errors; nothing is raised for it. Raises "
    "ValueError naming the argument for parameter vectors of different lengths, a level0 that is "
    "not finite, or, with with_slope, a slope0 that is not finite. Runs without the interpreter lock.";

// The argument the text calls indices is bound below to the lambda's seasons0; its length is the
// season length m.
constexpr const char* HOLT_WINTERS_SMOOTHING_DOC =
    "Holt-Winters smoothing of y with a damped trend for many parameter combinations at once, errors "
    "in the units of y. With s the seasonal state of the value's position in the season and t = "
    "level + phi slope: additive, forecast t + s, level <- t + alpha e, slope <- phi slope + alpha "
    "beta e, s <- s + gamma e; multiplicative, forecast t s, level <- t + alpha e / s, slope <- phi "
    "slope + alpha beta e / s, s <- s + gamma e / t. alpha, beta, phi and gamma hold one entry per "
    "combination; indices are the m seasonal states before the first value (indices[k] applies to "
    "positions k, k + m, ...). Returns (errors, levels, slopes, seasons, path): the one-step errors, "
    "combinations x len(y) (not finite where a combination broke down; nothing is raised for it), "
    "the last level and slope, the last seasonal states (combinations x m) and the seasonal state "
    "in each one-step forecast (combinations x len(y)). Raises ValueError naming the argument for "
    "parameter vectors of different lengths, empty indices, or a level0 or slope0 that is not "
    "finite. Runs without the interpreter lock.";

// A window as Python builds it: copies of its arrays, viewed by the core during refit_windows.
struct PyWindow {
    // The window's first row in the design; together with rows it picks the run first .. first +
    // rows - 1.
    morvane::Index first;
    morvane::Index rows;
    // The starting point of the window's fit, [k, m, delta, beta, zeta] over its own changepoints
    // and the design's columns.
    morvane::Vector params;
    // The remaining members are the window's model inputs, held here so the WindowInputs built in
    // refit_windows can view them while the call runs.
    morvane::Vector t;
    morvane::Vector changepoints_t;
    morvane::Vector y_scaled;
    double sigma_obs_prior_scale;
    double sigma_k;
    double sigma_m;
    morvane::Vector sigmas;
    morvane::Vector s_m;
    morvane::Vector cap_scaled;
    int trend_indicator;
    double changepoint_prior_scale;
};

// The outcomes of refit_windows, one entry per window, as arrays.
struct RefitResults {
    // A list of vectors, not a matrix: each window has its own number of changepoints S, so its
    // params length 2 + S + K + 1 can differ.
    std::vector<morvane::Vector> params;
    morvane::Vector objective;
    Eigen::VectorXi status;
    std::vector<std::string> status_message;
    Eigen::VectorXi n_iterations;
    std::vector<std::string> optimizer;
    Eigen::VectorXi runs;
};

// Takes the outcomes by value so each window's params and message can be moved out instead of
// copied.
RefitResults results_of(std::vector<morvane::RefitOutcome> outcomes) {
    // Indexed by RefitOptimizer: SECOND_ORDER_RUN 0, OPTIMIZE_RUN 1, NEWTON_RUN 2.
    static const char* const NAMES[] = {"second_order", "optimize", "newton"};
    const auto n = static_cast<morvane::Index>(outcomes.size());
    // The numeric members are sized to n and written by index; the list members start empty and
    // are appended in the same loop, so entry i of every member is window i.
    RefitResults out{{}, morvane::Vector(n), Eigen::VectorXi(n), {}, Eigen::VectorXi(n), {}, Eigen::VectorXi(n)};
    for (morvane::Index i = 0; i < n; ++i) {
        morvane::RefitOutcome& outcome = outcomes[static_cast<std::size_t>(i)];
        out.params.push_back(std::move(outcome.params));
        out.objective[i] = outcome.objective;
        out.status[i] = outcome.status;
        out.status_message.push_back(std::move(outcome.status_message));
        out.n_iterations[i] = outcome.n_iterations;
        out.optimizer.emplace_back(NAMES[outcome.optimizer]);
        out.runs[i] = outcome.runs;
    }
    return out;
}

// Exact, case-sensitive match of the two names; pybind11 turns the std::invalid_argument into a
// Python ValueError.
morvane::RefitPolicy policy_of(const std::string& policy) {
    if (policy == "second_order") {
        return morvane::RefitPolicy::SECOND_ORDER;
    }
    if (policy == "lbfgs") {
        return morvane::RefitPolicy::LBFGS;
    }
    throw std::invalid_argument("policy must be 'second_order' or 'lbfgs', not '" + policy + "'");
}

// std::to_string prints the objective with six fixed decimals, so very small or very large values
// show coarsely here.
std::string result_repr(const morvane::SecondOrderResult& result) {
    return "<SecondOrderResult status=" + std::to_string(result.status) + " (" +
           result.status_message + ") n_iterations=" + std::to_string(result.n_iterations) +
           " objective=" + std::to_string(result.objective) + ">";
}

}  // namespace

// The name must match the built extension's file name, or Python cannot find its init function at
// import.
PYBIND11_MODULE(_rizizadi_morvane_second_order, m) {
    using morvane::SecondOrderResult;
    m.doc() = MODULE_DOC;
    // The core's copy for this CPU, chosen once, at import; its name says which it is.
    const morvane::EntryPoints core = morvane::select_entry_points();
    m.attr("INSTRUCTION_SET") = core.instruction_set;

    using morvane::PosteriorApproximation;
    // Coordinates go to Python as int64 arrays.
    const auto indices = [](const std::vector<morvane::Index>& values) {
        // The pointer is passed as an int64_t pointer, so this relies on Index being that type;
        // with no base object, pybind11 copies the values into a new array.
        return py::array_t<std::int64_t>(static_cast<py::ssize_t>(values.size()), values.data());
    };
    // Read-only from Python and with no constructor bound; instances come only from minimize,
    // posterior or a SecondOrderResult.
    py::class_<PosteriorApproximation>(
        m, "PosteriorApproximation",
        "The Gaussian (Laplace) approximation of the posterior at a point: covariance H_FF^-1 on "
        "the free coordinates F (all but the changepoint deltas the Laplace prior holds at zero), "
        "and, for each held delta, the gradient and the Schur complement curvature of the smooth "
        "part there.")
        .def_property_readonly(
            "free", [indices](const PosteriorApproximation& p) { return indices(p.free); },
            "The Gaussian's coordinates of [k, m, delta, beta, zeta], increasing.")
        .def_property_readonly(
            "covariance",
            [](const PosteriorApproximation& p) -> const morvane::Matrix& { return p.covariance; },
            "H_FF^-1 (0 x 0 when H_FF is not positive definite).")
        .def_readonly("log_det_hessian", &PosteriorApproximation::log_det_hessian,
                      "log det H_FF.")
        .def_property_readonly(
            "held", [indices](const PosteriorApproximation& p) { return indices(p.held); },
            "The deltas held at zero, increasing.")
        .def_property_readonly(
            "held_gradient",
            [](const PosteriorApproximation& p) -> const morvane::Vector& { return p.held_gradient; },
            "The smooth part's gradient at each held delta.")
        .def_property_readonly(
            "held_curvature",
            [](const PosteriorApproximation& p) -> const morvane::Vector& {
                return p.held_curvature;
            },
            "Each held delta's curvature once the free coordinates are integrated out.")
        .def_readonly("positive_definite", &PosteriorApproximation::positive_definite,
                      "Whether H_FF is positive definite (else only free and held are set).");

    // No py::init is bound, so Python cannot create one; minimize returns it with params,
    // posterior and the scalar fields as the solver filled them.
    py::class_<SecondOrderResult>(m, "SecondOrderResult", "Outcome of one minimize() run.")
        .def_property_readonly(
            "params",
            [](const SecondOrderResult& result) -> const morvane::Vector& { return result.params; },
            "The end point [k, m, delta, beta, zeta].")
        .def_readonly("objective", &SecondOrderResult::objective,
                      "Minus log posterior at params, Laplace prior included.")
        .def_readonly("optimality", &SecondOrderResult::optimality,
                      "Decrease the local quadratic model still promises at params (half the "
                      "squared Newton decrement); inf where that model is not convex.")
        .def_readonly("projected_gradient", &SecondOrderResult::projected_gradient,
                      "Largest entry of the minimum-norm subgradient at params.")
        .def_readonly("n_iterations", &SecondOrderResult::n_iterations, "Newton steps taken.")
        .def_readonly("status", &SecondOrderResult::status,
                      "0 converged, 1 stopped without converging, 2 iteration cap.")
        .def_readonly("status_message", &SecondOrderResult::status_message,
                      "Human-readable form of `status`.")
        .def_readonly("posterior", &SecondOrderResult::posterior,
                      "The PosteriorApproximation at params, from the last Hessian the run built "
                      "there.")
        .def("__repr__", &result_repr);

    // The 0-length vector and 0 x 0 matrix are the defaults for optional array arguments; the core
    // reads an empty matrix as absent (as DesignInputs notes for its conditions and data columns).
    const py::array_t<double> empty_vector(0);
    const py::array_t<double, py::array::f_style> empty_matrix(std::vector<py::ssize_t>{0, 0});
    using morvane_bindings::def_model_function;
    using morvane_bindings::with_model_keywords;
    // The template arguments list what second_order_fit takes after the model inputs (params, then
    // verbose); its settings stay at their defaults, as no argument sets them.
    def_model_function(m, "minimize", with_model_keywords<morvane::Vector, bool>(core.second_order_fit),
                       MINIMIZE_DOC, empty_vector, empty_matrix, py::arg_v("verbose", false));
    // The record of derivatives goes to Python as a tuple.
    const auto derivatives = core.second_order_derivatives;
    // A lambda wraps the core's function because Derivatives is not a bound class; the copy of the
    // function pointer is captured by value so it outlives this block.
    def_model_function(
        m, "derivatives",
        with_model_keywords<const morvane::Vector&>(
            [derivatives](const morvane::ModelInputs& inputs, const morvane::Vector& params) {
                morvane::Derivatives at = derivatives(inputs, params);
                // Moving the gradient and Hessian into the tuple avoids copying the Hessian, n x n
                // for n = 2 + S + K + 1.
                return std::make_tuple(at.value, std::move(at.gradient), std::move(at.hessian));
            }),
        DERIVATIVES_DOC, empty_vector, empty_matrix);
    // Bound straight to the core's function; the PosteriorApproximation it returns uses the class
    // registered above.
    def_model_function(m, "posterior",
                       with_model_keywords<const morvane::Vector&>(core.second_order_posterior),
                       POSTERIOR_DOC, empty_vector, empty_matrix);

    // The init lambda receives NumPy arrays already converted to owned Eigen vectors and moves
    // them into the PyWindow, so later changes to the caller's arrays do not reach the window.
    py::class_<PyWindow>(m, "Window", WINDOW_DOC)
        .def(py::init([](morvane::Index first, morvane::Index rows, morvane::Vector params, morvane::Vector t,
                         morvane::Vector changepoints_t, morvane::Vector y_scaled, double sigma_obs_prior_scale,
                         double sigma_k, double sigma_m, morvane::Vector sigmas, morvane::Vector s_m,
                         morvane::Vector cap_scaled, int trend_indicator, double changepoint_prior_scale) {
                 return PyWindow{first,           rows,    std::move(params), std::move(t),
                                 std::move(changepoints_t), std::move(y_scaled), sigma_obs_prior_scale,
                                 sigma_k,         sigma_m, std::move(sigmas), std::move(s_m),
                                 std::move(cap_scaled), trend_indicator, changepoint_prior_scale};
             }),
             py::arg("first"), py::arg("rows"), py::arg("params"), py::arg("t"), py::arg("changepoints_t"),
             py::arg("y_scaled"), py::arg("sigma_obs_prior_scale"), py::arg("sigma_k"), py::arg("sigma_m"),
             py::arg("sigmas"), py::arg_v("s_m", empty_vector), py::arg_v("cap_scaled", empty_vector),
             py::arg_v("trend_indicator", 0), py::arg("changepoint_prior_scale"))
        .def_readonly("first", &PyWindow::first, "The window's first row of the design.")
        .def_readonly("rows", &PyWindow::rows, "The window's number of rows.")
        .def("__repr__", [](const PyWindow& window) {
            return "<Window first=" + std::to_string(window.first) + " rows=" + std::to_string(window.rows) + ">";
        });

    // With pybind11/stl.h, params, status_message and optimizer are converted to fresh Python
    // lists on each attribute access, not shared.
    py::class_<RefitResults>(m, "RefitResults", "Outcomes of refit_windows, one entry per window.")
        .def_readonly("params", &RefitResults::params, "The end point of each window's kept run.")
        .def_readonly("objective", &RefitResults::objective,
                      "Minus log posterior at each end point, Laplace prior included (inf where not finite).")
        .def_readonly("status", &RefitResults::status, "Status of each kept run's optimizer (0 converged).")
        .def_readonly("status_message", &RefitResults::status_message, "Human-readable form of `status`.")
        .def_readonly("n_iterations", &RefitResults::n_iterations, "Iterations of each kept run.")
        .def_readonly("optimizer", &RefitResults::optimizer,
                      "The optimizer of each kept run: 'second_order', 'optimize' or 'newton'.")
        .def_readonly("runs", &RefitResults::runs, "Optimizer runs of each window, the kept one among them.")
        .def("__len__", [](const RefitResults& results) { return results.params.size(); })
        .def("__repr__", [](const RefitResults& results) {
            return "<RefitResults of " + std::to_string(results.params.size()) + " windows>";
        });

    const auto refit = core.refit_windows;
    m.def(
        "refit_windows",
        [refit](const std::vector<const PyWindow*>& windows, const morvane::VectorView& t_seasonality,
                const std::vector<int>& fourier_orders, const std::vector<double>& seasonality_periods,
                const morvane::MatrixView& seasonality_conditions, const morvane::MatrixView& data_columns,
                const std::string& policy, morvane::Index newton_below, int threads) {
            // Each WindowFit views the PyWindow's stored arrays; the Python list of windows keeps
            // them alive for the whole call.
            std::vector<morvane::WindowFit> fits;
            fits.reserve(windows.size());
            for (std::size_t i = 0; i < windows.size(); ++i) {
                const PyWindow* w = windows[i];
                if (w == nullptr) {
                    throw std::invalid_argument("windows[" + std::to_string(i) + "] is None; every entry must be a Window");
                }
                fits.push_back(morvane::WindowFit{
                    morvane::WindowInputs{w->first, w->rows, w->t, w->changepoints_t, w->y_scaled,
                                          w->sigma_obs_prior_scale, w->sigma_k, w->sigma_m, w->sigmas, w->s_m,
                                          w->cap_scaled, w->trend_indicator, w->changepoint_prior_scale},
                    w->params});
            }
            // Only policy, newton_below and threads come from Python; the solvers' settings keep
            // their defaults, and refit_windows checks all of them (threads at least 1,
            // newton_below not negative) before any fit.
            morvane::RefitOptions options;
            options.policy = policy_of(policy);
            options.newton_below = newton_below;
            options.threads = threads;
            // DesignInputs holds references to fourier_orders and seasonality_periods, the
            // lambda's own converted arguments, which live until it returns.
            const morvane::DesignInputs design{t_seasonality, fourier_orders, seasonality_periods,
                                               seasonality_conditions, data_columns};
            // The DesignInputs overload builds the design matrix once, with make_design's checks,
            // before the window checks and fits.
            return results_of(refit(design, fits, options));
        },
        REFIT_WINDOWS_DOC, py::arg("windows"), py::arg("t_seasonality"), py::arg("fourier_orders"),
        py::arg("seasonality_periods"), py::arg_v("seasonality_conditions", empty_matrix),
        py::arg_v("data_columns", empty_matrix), py::arg_v("policy", "second_order"),
        py::arg_v("newton_below", 100), py::arg_v("threads", 1), py::call_guard<py::gil_scoped_release>());

    // The smoothing recursions: the loops run without the interpreter lock; the arrays they return
    // are moved to NumPy once it is held again.
    const auto exponential = core.exponential_smoothing;
    m.def(
        "exponential_smoothing",
        [exponential](const morvane::VectorView& z, const morvane::VectorView& alpha,
                      const morvane::VectorView& beta, const morvane::VectorView& phi, double level0,
                      double slope0, bool with_slope) -> py::tuple {
            // Declared outside the unlocked block so it outlives the release and the tuple is
            // built with the lock held again.
            morvane::SmoothingResult result;
            {
                // Released for the recursion alone; py::make_tuple below creates Python objects
                // and needs the lock.
                py::gil_scoped_release unlocked;
                result = exponential(z, alpha, beta, phi, level0, slope0, with_slope);
            }
            // Without with_slope the slopes are left out of the tuple, since the slope stays 0
            // throughout.
            if (with_slope) {
                // The move policy hands the Eigen arrays to NumPy without copying them.
                return py::make_tuple<py::return_value_policy::move>(
                    std::move(result.errors), std::move(result.levels), std::move(result.slopes));
            }
            return py::make_tuple<py::return_value_policy::move>(std::move(result.errors),
                                                                 std::move(result.levels));
        },
        EXPONENTIAL_SMOOTHING_DOC, py::arg("z"), py::arg("alpha"), py::arg("beta"), py::arg("phi"),
        py::arg("level0"), py::arg("slope0"), py::arg_v("with_slope", false));
    // The same pattern as exponential_smoothing: the pointer is captured by value, the core runs
    // unlocked, and every result array is moved into the returned tuple.
    const auto holt_winters = core.holt_winters_smoothing;
    m.def(
        "holt_winters_smoothing",
        [holt_winters](const morvane::VectorView& y, const morvane::VectorView& alpha,
                       const morvane::VectorView& beta, const morvane::VectorView& phi,
                       const morvane::VectorView& gamma, double level0, double slope0,
                       const morvane::VectorView& seasons0, bool multiplicative) -> py::tuple {
            morvane::SeasonalSmoothingResult result;
            {
                py::gil_scoped_release unlocked;
                // The core returns all five results; with multiplicative false, the forecast and
                // state updates use the additive forms.
                result = holt_winters(y, alpha, beta, phi, gamma, level0, slope0, seasons0, multiplicative);
            }
            return py::make_tuple<py::return_value_policy::move>(
                std::move(result.errors), std::move(result.levels), std::move(result.slopes),
                std::move(result.seasons), std::move(result.path));
        },
        HOLT_WINTERS_SMOOTHING_DOC, py::arg("y"), py::arg("alpha"), py::arg("beta"), py::arg("phi"),
        py::arg("gamma"), py::arg("level0"), py::arg("slope0"), py::arg("indices"),
        py::arg("multiplicative"));
}
