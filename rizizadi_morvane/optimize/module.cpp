// The Python module rizizadi_morvane_cpp: registrations and argument conversions only.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "optimize/bindings.hpp"
#include "optimize/entry_points.hpp"
#include "optimize/result.hpp"

namespace py = pybind11;

namespace {

constexpr const char* MODULE_DOC =
    "Native core of the Rizizadi Morvane package: an L-BFGS/OWL-QN MAP optimizer for the Morvane "
    "posterior, plus the objective and analytic gradient that the optimizer drives.";

constexpr const char* OPTIMIZE_DOC =
    "Run L-BFGS (OWL-QN) on the Morvane minus-log-posterior and return an OptimizeResult. `params` "
    "is not modified in place; the optimized vector comes back on the result.";

constexpr const char* NEWTON_DOC =
    "Run a projected, Levenberg-damped Newton method on the Morvane minus-log-posterior, [fc] the "
    "algorithm Stan uses below 100 observations. Same arguments and same OptimizeResult as "
    "optimize(), and the same split reformulation underneath; the Hessian comes from central "
    "differences of the analytic gradient.";

constexpr const char* OBJECTIVE_DOC =
    "Return (minus_log_posterior, gradient) at `params`. With include_l1_prior=False the Laplace "
    "prior on delta is omitted from both, which is what OWL-QN requires of the callback it drives.";

// Describes the list that the loss_trace property returns.
constexpr const char* LOSS_TRACE_DOC =
    "Monotone trace of the minus-log-posterior: the best value seen so far, recorded whenever an "
    "objective evaluation improves on it. LBFGSpp has no per-iteration hook, so this samples "
    "evaluations rather than iterations and is generally a little longer than n_iterations.";

// Produces text such as "<OptimizeResult status=0 (message) n_iterations=12>".
std::string result_repr(const morvane::OptimizeResult& result) {
    return "<OptimizeResult status=" + std::to_string(result.status) + " (" + result.status_message +
           ") n_iterations=" + std::to_string(result.n_iterations) + ">";
}

}  // namespace

// The module name must match the name that Python imports.
PYBIND11_MODULE(rizizadi_morvane_cpp, m) {
    using morvane::OptimizeResult;
    m.doc() = MODULE_DOC;

    // params is returned as a read-only view of the record's own vector, whose base keeps the
    // result object alive; loss_trace as a fresh list on every read.
    py::class_<OptimizeResult>(m, "OptimizeResult", "Outcome of one optimize() run.")
        .def_property_readonly(
            "params", [](const OptimizeResult& result) -> const morvane::Vector& { return result.params; },
            "Optimized (k, m, delta, beta) vector.")
        .def_property_readonly(
            "loss_trace",
            [](const OptimizeResult& result) -> const std::vector<double>& { return result.loss_trace; },
            LOSS_TRACE_DOC)
        .def_readonly("n_iterations", &OptimizeResult::n_iterations)
        .def_readonly("status", &OptimizeResult::status, "Raw liblbfgs status code; 0 is LBFGS_SUCCESS.")
        .def_readonly("status_message", &OptimizeResult::status_message,
                      "Human-readable form of `status`.")
        .def("__repr__", &result_repr);

    // Defaults shared by every call; array parameters are read-only, so they are never written.
    const py::array_t<double> empty_vector(0);
    // An empty 0 x 0 column-major array that serves, together with empty_vector, as the default
    // for optional array arguments.
    const py::array_t<double, py::array::f_style> empty_matrix(std::vector<py::ssize_t>{0, 0});

    // The core's copy for this CPU (AVX2 and FMA, or any x86-64), chosen once, at import.
    const morvane::EntryPoints core = morvane::select_entry_points();
    using morvane::Vector;
    using morvane_bindings::def_model_function;
    using morvane_bindings::with_model_keywords;
    // optimize and newton take params as a Vector, which is their own copy, so the caller's array
    // is not written to. The trailing bool is the verbose flag, which defaults to false.
    def_model_function(m, "optimize", with_model_keywords<Vector, bool>(core.optimize), OPTIMIZE_DOC,
                       empty_vector, empty_matrix, py::arg_v("verbose", false));
    def_model_function(m, "newton", with_model_keywords<Vector, bool>(core.newton), NEWTON_DOC,
                       empty_vector, empty_matrix, py::arg_v("verbose", false));
    // The objective reads params through a view, without copying. include_l1_prior defaults to
    // true, so callers that drive OWL-QN must pass False themselves.
    def_model_function(m, "minus_log_posterior_and_gradient",
                       with_model_keywords<const morvane::VectorView&, bool>(
                           core.minus_log_posterior_and_gradient),
                       OBJECTIVE_DOC, empty_vector, empty_matrix, py::arg_v("include_l1_prior", true));
}
