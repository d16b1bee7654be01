// What the two extension modules share: the conversion of the model's keyword inputs into one
// record of views, and the registration of a function that takes them.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

#include "model_data.hpp"

namespace morvane_bindings {

namespace py = pybind11;

/// `function(inputs, params, extra...)` as a function of the keywords that def_model_function
/// registers: params, the sixteen further model inputs (gathered into one ModelInputs of views of
/// the converted arguments, which live for the call), then the `Extra` arguments.
template <typename Params, typename... Extra, typename Function>
auto with_model_keywords(Function function) {
    using morvane::MatrixView;
    using morvane::VectorView;
    return [function](Params params, const VectorView& t, const VectorView& changepoints_t,
                      const VectorView& t_seasonality, const VectorView& y_scaled,
                      double sigma_obs_prior_scale, double sigma_k, double sigma_m,
                      const VectorView& sigmas, const VectorView& s_m, const VectorView& cap_scaled,
                      int trend_indicator, double changepoint_prior_scale,
                      const std::vector<int>& fourier_orders,
                      const std::vector<double>& seasonality_periods,
                      const MatrixView& seasonality_conditions, const MatrixView& data_columns,
                      Extra... extra) {
        const morvane::ModelInputs inputs{t,
                                          changepoints_t,
                                          t_seasonality,
                                          y_scaled,
                                          sigma_obs_prior_scale,
                                          sigma_k,
                                          sigma_m,
                                          sigmas,
                                          s_m,
                                          cap_scaled,
                                          trend_indicator,
                                          changepoint_prior_scale,
                                          fourier_orders,
                                          seasonality_periods,
                                          seasonality_conditions,
                                          data_columns};
        return function(inputs, std::forward<Params>(params), extra...);
    };
}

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
