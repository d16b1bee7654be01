// The Python module rizizadi_morvane_cpp: registrations and argument conversions only.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "optimize/lbfgsb.hpp"
#include "optimize/newton.hpp"
#include "optimize/objective_py.hpp"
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

constexpr const char* LOSS_TRACE_DOC =
    "Monotone trace of the minus-log-posterior: the best value seen so far, recorded whenever an "
    "objective evaluation improves on it. LBFGSpp has no per-iteration hook, so this samples "
    "evaluations rather than iterations and is generally a little longer than n_iterations.";

// Registers one of the three model functions: the seventeen shared model inputs, then `last`,
// with the interpreter lock released around the native call.
template <typename Function>
void def_model_function(py::module_& m, const char* name, Function function, const char* doc,
                        py::arg_v last, const py::array& empty_vector, const py::array& empty_matrix) {
    m.def(name, function, doc, py::arg("params"), py::arg("t"), py::arg("changepoints_t"),
          py::arg("t_seasonality"), py::arg("y_scaled"), py::arg("sigma_obs_prior_scale"),
          py::arg("sigma_k"), py::arg("sigma_m"), py::arg("sigmas"),
          py::arg_v("s_m", empty_vector), py::arg_v("cap_scaled", empty_vector),
          py::arg_v("trend_indicator", 0), py::arg("changepoint_prior_scale"),
          py::arg("fourier_orders"), py::arg("seasonality_periods"),
          py::arg_v("seasonality_conditions", empty_matrix), py::arg_v("data_columns", empty_matrix),
          std::move(last), py::call_guard<py::gil_scoped_release>());
}

std::string result_repr(const morvane::OptimizeResult& result) {
    return "<OptimizeResult status=" + std::to_string(result.status) + " (" + result.status_message +
           ") n_iterations=" + std::to_string(result.n_iterations) + ">";
}

}  // namespace

PYBIND11_MODULE(rizizadi_morvane_cpp, m) {
    using morvane::OptimizeResult;
#if MORVANE_AVX2
    // This file is compiled for any x86-64 CPU; the core it calls is not.
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) {
        throw std::runtime_error(
            "rizizadi_morvane_cpp was built for CPUs with AVX2 and FMA, which this CPU lacks; "
            "rebuild it here, or build it for any CPU with "
            "pip install . -Ccmake.define.MORVANE_SIMD=off");
    }
#endif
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
    const py::array_t<double, py::array::f_style> empty_matrix(std::vector<py::ssize_t>{0, 0});

    def_model_function(m, "optimize", &morvane::optimize, OPTIMIZE_DOC, py::arg_v("verbose", false),
                       empty_vector, empty_matrix);
    def_model_function(m, "newton", &morvane::newton, NEWTON_DOC, py::arg_v("verbose", false),
                       empty_vector, empty_matrix);
    def_model_function(m, "minus_log_posterior_and_gradient",
                       &morvane::minus_log_posterior_and_gradient_py, OBJECTIVE_DOC,
                       py::arg_v("include_l1_prior", true), empty_vector, empty_matrix);
}
