// The Python module rizizadi_morvane_cpp: registrations and argument conversions only.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "optimize/objective_py.hpp"

namespace py = pybind11;

namespace {

constexpr const char* MODULE_DOC =
    "Native core of the Rizizadi Morvane package: an L-BFGS/OWL-QN MAP optimizer for the Morvane "
    "posterior, plus the objective and analytic gradient that the optimizer drives.";

constexpr const char* OBJECTIVE_DOC =
    "Return (minus_log_posterior, gradient) at `params`. With include_l1_prior=False the Laplace "
    "prior on delta is omitted from both, which is what OWL-QN requires of the callback it drives.";

}  // namespace

PYBIND11_MODULE(rizizadi_morvane_cpp, m) {
    m.doc() = MODULE_DOC;

    // Defaults shared by every call; array parameters are read-only, so they are never written.
    const py::array_t<double> empty_vector(0);
    const py::array_t<double, py::array::f_style> empty_matrix(std::vector<py::ssize_t>{0, 0});

    m.def("minus_log_posterior_and_gradient", &morvane::minus_log_posterior_and_gradient_py,
          OBJECTIVE_DOC, py::arg("params"), py::arg("t"), py::arg("changepoints_t"),
          py::arg("t_seasonality"), py::arg("y_scaled"), py::arg("sigma_obs_prior_scale"),
          py::arg("sigma_k"), py::arg("sigma_m"), py::arg("sigmas"),
          py::arg_v("s_m", empty_vector), py::arg_v("cap_scaled", empty_vector),
          py::arg_v("trend_indicator", 0), py::arg("changepoint_prior_scale"),
          py::arg("fourier_orders"), py::arg("seasonality_periods"),
          py::arg_v("seasonality_conditions", empty_matrix), py::arg_v("data_columns", empty_matrix),
          py::arg_v("include_l1_prior", true), py::call_guard<py::gil_scoped_release>());
}
