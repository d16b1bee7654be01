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
#include "optimize/second_order.hpp"

namespace py = pybind11;

namespace {

constexpr const char* MODULE_DOC =
    "The MAP fit of the model by a proximal Newton method with exact second derivatives, beside "
    "the optimizers of rizizadi_morvane_cpp. Its functions take the same model inputs. "
    "INSTRUCTION_SET names the copy of the native core this process runs: 'avx2' (AVX2 and FMA) or "
    "'portable' (any x86-64 CPU; chosen when MORVANE_PORTABLE is set).";

constexpr const char* MINIMIZE_DOC =
    "Fit the MAP parameters from `params` (not modified) by a proximal Newton method with the exact "
    "Hessian, and return a SecondOrderResult. Status 0 means the end point was verified "
    "optimal: on its orthant the quadratic model is convex and promises a decrease below 1e-12 of "
    "max(1, |objective|). Status 1: no damped Newton step lowered the objective any further (or it "
    "was not finite); status 2: the iteration cap. Takes the inputs of rizizadi_morvane_cpp.optimize "
    "and raises the same errors for bad ones.";

constexpr const char* DERIVATIVES_DOC =
    "Return (minus_log_posterior, gradient, hessian) at `params`: the value with the Laplace prior, "
    "the gradient and the exact Hessian of the rest (the Laplace prior is piecewise linear).";

constexpr const char* POSTERIOR_DOC =
    "Return the PosteriorApproximation at `params`: the Gaussian (Laplace) approximation of the "
    "posterior from the exact Hessian of the smooth part of the minus log posterior, built and "
    "factorised once (what minimize() returns at its end point, for a point another optimizer "
    "found). Takes the inputs of rizizadi_morvane_cpp.optimize and raises the same errors for bad "
    "ones.";

std::string result_repr(const morvane::SecondOrderResult& result) {
    return "<SecondOrderResult status=" + std::to_string(result.status) + " (" +
           result.status_message + ") n_iterations=" + std::to_string(result.n_iterations) +
           " objective=" + std::to_string(result.objective) + ">";
}

}  // namespace

PYBIND11_MODULE(_rizizadi_morvane_second_order, m) {
    using morvane::SecondOrderResult;
    m.doc() = MODULE_DOC;
    // The core's copy for this CPU, chosen once, at import; its name says which it is.
    const morvane::EntryPoints core = morvane::select_entry_points();
    m.attr("INSTRUCTION_SET") = core.instruction_set;

    using morvane::PosteriorApproximation;
    // Coordinates go to Python as int64 arrays.
    const auto indices = [](const std::vector<morvane::Index>& values) {
        return py::array_t<std::int64_t>(static_cast<py::ssize_t>(values.size()), values.data());
    };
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

    const py::array_t<double> empty_vector(0);
    const py::array_t<double, py::array::f_style> empty_matrix(std::vector<py::ssize_t>{0, 0});
    using morvane_bindings::def_model_function;
    using morvane_bindings::with_model_keywords;
    def_model_function(m, "minimize", with_model_keywords<morvane::Vector, bool>(core.second_order_fit),
                       MINIMIZE_DOC, empty_vector, empty_matrix, py::arg_v("verbose", false));
    // The record of derivatives goes to Python as a tuple.
    const auto derivatives = core.second_order_derivatives;
    def_model_function(
        m, "derivatives",
        with_model_keywords<const morvane::Vector&>(
            [derivatives](const morvane::ModelInputs& inputs, const morvane::Vector& params) {
                morvane::Derivatives at = derivatives(inputs, params);
                return std::make_tuple(at.value, std::move(at.gradient), std::move(at.hessian));
            }),
        DERIVATIVES_DOC, empty_vector, empty_matrix);
    def_model_function(m, "posterior",
                       with_model_keywords<const morvane::Vector&>(core.second_order_posterior),
                       POSTERIOR_DOC, empty_vector, empty_matrix);
}
