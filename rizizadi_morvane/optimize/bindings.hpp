// What the two extension modules share: the registration of a function that takes the model's
// keyword inputs.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <utility>

namespace morvane_bindings {

namespace py = pybind11;

/// Registers `function` under `name`: the seventeen shared model inputs, with the modules' common
/// defaults, then `extra` (further arguments), with the interpreter lock released around the call.
template <typename Function, typename... Extra>
void def_model_function(py::module_& m, const char* name, Function function, const char* doc,
                        const py::array& empty_vector, const py::array& empty_matrix,
                        Extra&&... extra) {
    m.def(name, function, doc, py::arg("params"), py::arg("t"), py::arg("changepoints_t"),
          py::arg("t_seasonality"), py::arg("y_scaled"), py::arg("sigma_obs_prior_scale"),
          py::arg("sigma_k"), py::arg("sigma_m"), py::arg("sigmas"),
          py::arg_v("s_m", empty_vector), py::arg_v("cap_scaled", empty_vector),
          py::arg_v("trend_indicator", 0), py::arg("changepoint_prior_scale"),
          py::arg("fourier_orders"), py::arg("seasonality_periods"),
          py::arg_v("seasonality_conditions", empty_matrix), py::arg_v("data_columns", empty_matrix),
          std::forward<Extra>(extra)..., py::call_guard<py::gil_scoped_release>());
}

}  // namespace morvane_bindings
