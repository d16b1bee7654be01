"""How Python arguments are converted: what is read in place, copied, or refused."""
import tracemalloc

import numpy as np
import pytest

import rizizadi_morvane_cpp
from model_inputs import UNIT_PRIOR_SCALES, module_inputs

VECTOR_PARAMETERS = ["params", "t", "changepoints_t", "t_seasonality", "y_scaled", "sigmas", "s_m",
                     "cap_scaled"]


@pytest.fixture
def problem(random_problem):
    # Logistic, so that cap_scaled is read; mixed modes, conditions and data columns.
    return random_problem("logistic", "mixed_conditioned_data", n_changepoints=2, T=12)


def assert_same_result(first, second):
    assert first[0] == second[0]
    np.testing.assert_array_equal(first[1], second[1])


def reversed_twice(a):
    return np.ascontiguousarray(a[::-1])[::-1]


def every_other(a):
    padded = np.repeat(a, 2)
    return padded[::2]


EQUIVALENT_FORMS = [
    ("params_list", lambda p: {"params": p.params.tolist()}),
    ("t_list", lambda p: {"t": p.inputs["t"].tolist()}),
    ("t_tuple", lambda p: {"t": tuple(p.inputs["t"])}),
    ("t_column", lambda p: {"t": p.inputs["t"].reshape(-1, 1)}),
    ("t_seasonality_strided", lambda p: {"t_seasonality": every_other(p.inputs["t_seasonality"])}),
    ("changepoints_reversed_slice",
     lambda p: {"changepoints_t": reversed_twice(p.inputs["changepoints_t"])}),
    ("y_scaled_integer_array",
     lambda p: {"y_scaled": np.arange(12), "__base__": {"y_scaled": np.arange(12.0)}}),
    ("sigmas_float32_exact", lambda p: {"sigmas": np.full(p.K, 0.5, dtype=np.float32),
                                        "__base__": {"sigmas": np.full(p.K, 0.5)}}),
    ("s_m_integer_list", lambda p: {"s_m": [int(v) for v in p.inputs["s_m"]]}),
    ("cap_strided", lambda p: {"cap_scaled": every_other(p.inputs["cap_scaled"])}),
    ("data_columns_c_order",
     lambda p: {"data_columns": np.ascontiguousarray(p.inputs["data_columns"])}),
    ("conditions_c_order", lambda p: {"seasonality_conditions": np.ascontiguousarray(
        p.inputs["seasonality_conditions"])}),
    ("data_columns_every_other_column", lambda p: {"data_columns": np.asfortranarray(
        np.repeat(p.inputs["data_columns"], 2, axis=1))[:, ::2]}),
    ("periods_numpy", lambda p: {"seasonality_periods": np.array(p.inputs["seasonality_periods"])}),
    ("sigma_k_numpy_scalar_and_int", lambda p: {"sigma_k": np.float32(3.0), "sigma_m": 2}),
]


@pytest.mark.parametrize("make_form", [row[1] for row in EQUIVALENT_FORMS],
                         ids=[row[0] for row in EQUIVALENT_FORMS])
def test_converted_forms_give_identical_results(problem, make_form):
    form = make_form(problem)
    base = form.pop("__base__", {})
    params = form.pop("params", problem.params)
    assert_same_result(problem(params, **form), problem(**base))


@pytest.mark.parametrize("form", [
    lambda p: p.inputs["fourier_orders"],
    lambda p: tuple(p.inputs["fourier_orders"]),
    lambda p: np.array(p.inputs["fourier_orders"], dtype=np.int64),
    lambda p: np.array(p.inputs["fourier_orders"], dtype=np.int32),
    lambda p: (order for order in p.inputs["fourier_orders"]),
    lambda p: map(int, p.inputs["fourier_orders"]),
], ids=["list", "tuple", "int64_array", "int32_array", "generator", "map"])
def test_fourier_orders_sequences(problem, form):
    assert_same_result(problem(fourier_orders=form(problem)), problem())


@pytest.mark.parametrize("value, same_as", [
    (True, 1), (np.int64(1), 1), (np.int32(2), 2),
])
def test_trend_indicator_integers(problem, value, same_as):
    assert_same_result(problem(trend_indicator=value), problem(trend_indicator=same_as))


@pytest.mark.parametrize("value, same_as", [
    (None, False), (0, False), (np.bool_(False), False), (1, True), (2.5, True),
])
def test_include_l1_prior_truth_values(problem, value, same_as):
    assert_same_result(problem(include_l1_prior=value), problem(include_l1_prior=same_as))
    assert problem(include_l1_prior=True)[0] != problem(include_l1_prior=False)[0]


@pytest.mark.parametrize("name", VECTOR_PARAMETERS)
def test_row_vector_is_refused_for_every_vector_parameter(problem, name):
    value = problem.params if name == "params" else problem.inputs[name]
    assert len(value) > 1
    row = np.ascontiguousarray(value).reshape(1, -1)
    kwargs = problem.kwargs(**{name: row}) if name != "params" else problem.kwargs()
    params = row if name == "params" else problem.params
    with pytest.raises(TypeError):
        rizizadi_morvane_cpp.minus_log_posterior_and_gradient(params, **kwargs)


REFUSED = [
    ("trend_indicator_float", dict(trend_indicator=1.0)),
    ("trend_indicator_numpy_float", dict(trend_indicator=np.float64(1.0))),
    ("trend_indicator_past_32_bits", dict(trend_indicator=2 ** 31)),
    ("fourier_orders_string", dict(fourier_orders="1")),
    ("fourier_orders_float_entry", dict(fourier_orders=[2.0, 1])),
    ("fourier_orders_past_32_bits", dict(fourier_orders=[2 ** 31, 1])),
    ("seasonality_periods_string", dict(seasonality_periods="73")),
    ("sigma_k_string", dict(sigma_k="1.0")),
    ("sigma_m_none", dict(sigma_m=None)),
    ("include_l1_prior_string", dict(include_l1_prior="yes")),
    ("include_l1_prior_list", dict(include_l1_prior=[True])),
    ("t_scalar", dict(t=1.0)),
    ("t_three_dimensions", dict(t=np.zeros((12, 1, 1)))),
    ("data_columns_three_dimensions", dict(data_columns=np.zeros((12, 2, 1)))),
    ("y_scaled_strings", dict(y_scaled=["a"] * 12)),
]


@pytest.mark.parametrize("overrides", [row[1] for row in REFUSED], ids=[row[0] for row in REFUSED])
def test_unconvertible_arguments_are_type_errors(problem, overrides):
    with pytest.raises(TypeError):
        problem(**overrides)


# --- In-place reads -------------------------------------------------------------------------
# NumPy registers its data buffers with tracemalloc while the native code allocates outside it,
# so the traced peak during a call shows whether an input was copied by the conversion.

N_LARGE = 2_000_000


@pytest.fixture(scope="module")
def large_inputs():
    # Every array its own buffer, so that each is measured alone.
    t = np.linspace(0.0, 1.0, N_LARGE)
    return module_inputs(
        t, np.full(N_LARGE, 0.5), params=np.array([0.5, 0.1, 0.0, 0.0, 0.0]), t_seasonality=t.copy(),
        trend="logistic", cap_scaled=np.full(N_LARGE, 2.0), data_columns=np.ones((N_LARGE, 2)),
        **UNIT_PRIOR_SCALES)


def traced_peak(**kwargs):
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        rizizadi_morvane_cpp.minus_log_posterior_and_gradient(**kwargs)
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


LAYOUTS = [
    # name, argument, form, copied
    ("t_float64", "t", lambda a: a, False),
    ("t_column", "t", lambda a: a.reshape(-1, 1), False),
    ("t_list", "t", lambda a: a.tolist(), True),
    ("t_integer", "t", lambda a: np.arange(N_LARGE), True),
    ("t_strided", "t", lambda a: np.repeat(a, 2)[::2], True),
    ("t_reversed", "t", lambda a: a[::-1], True),
    ("t_seasonality_float64", "t_seasonality", lambda a: a, False),
    ("y_scaled_float64", "y_scaled", lambda a: a, False),
    ("y_scaled_integer", "y_scaled", lambda a: np.zeros(N_LARGE, dtype=np.int64), True),
    ("cap_scaled_float64", "cap_scaled", lambda a: a, False),
    ("cap_scaled_strided", "cap_scaled", lambda a: np.repeat(a, 2)[::2], True),
    ("data_columns_fortran", "data_columns", lambda a: a, False),
    ("data_columns_c_order", "data_columns", lambda a: np.ascontiguousarray(a), True),
]


@pytest.mark.parametrize("name, form, copied", [row[1:] for row in LAYOUTS],
                         ids=[row[0] for row in LAYOUTS])
def test_float64_inputs_are_read_in_place(large_inputs, name, form, copied):
    kwargs = dict(large_inputs)
    kwargs[name] = form(large_inputs[name])
    nbytes = large_inputs[name].nbytes
    peak = traced_peak(**kwargs)
    if copied:
        assert peak >= nbytes
    else:
        assert peak < nbytes // 100
