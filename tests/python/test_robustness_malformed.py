"""Malformed calls end in a Python exception, never in a crash.

Every call runs in a child interpreter (isolated_calls), so a crash or a hang fails its own test
and the run goes on. A call may return, or raise ValueError, TypeError, MemoryError or
OverflowError; anything else, and any crash, is a fault.
"""
import os

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from isolated_calls import Broadcast, ChildCrashed, IsolatedModule, Strided
from model_inputs import design_width, module_inputs, params_length, params_vector

FUNCTIONS = ("minus_log_posterior_and_gradient", "optimize", "newton", "second_order.minimize",
             "second_order.derivatives")
ALLOWED = {"ValueError", "TypeError", "MemoryError", "OverflowError"}
HUGE = 2 ** 40  # elements: terabytes, more than any machine here can allocate

T, S = 10, 2
ORDERS, N_DATA = [2], 1
K = design_width(ORDERS, N_DATA)


def valid_arguments():
    """Every argument but the last flag, in the order of the signature (capacities included,
    although the trend is linear)."""
    t = np.linspace(0.0, 1.0, T)
    return module_inputs(
        t, 0.2 + 0.5 * t + 0.05 * np.sin(np.arange(T)),
        params=params_vector(0.5, 0.1, [0.05, -0.05], np.full(K, 0.01), -1.0),
        changepoints_t=[0.3, 0.6], trend="linear", cap_scaled=np.full(T, 2.0),
        fourier_orders=ORDERS, seasonality_periods=[7.0], conditions=np.ones((T, len(ORDERS))),
        data_columns=np.linspace(-1.0, 1.0, T).reshape(T, N_DATA), modes=[1.0, 1.0, 0.0, 0.0, 0.0])


VECTORS = ("params", "t", "changepoints_t", "t_seasonality", "y_scaled", "sigmas", "s_m", "cap_scaled")
MATRICES = ("seasonality_conditions", "data_columns")
SCALARS = ("sigma_obs_prior_scale", "sigma_k", "sigma_m", "changepoint_prior_scale")


def vector_corruptions(n):
    """Bad forms of a vector argument of length n: lengths, shapes, dtypes, values, layouts."""
    values = np.linspace(0.1, 0.9, n)
    with_nan, with_inf = values.copy(), values.copy()
    with_nan[n // 2] = np.nan
    with_inf[-1] = -np.inf
    return [
        ("empty", np.zeros(0)),
        ("one short", values[:-1].copy()),
        ("one long", np.append(values, 0.5)),
        ("twice as long", np.tile(values, 2)),
        ("row", values.reshape(1, n)),
        ("two columns", np.column_stack([values, values])),
        ("three dimensions", values.reshape(n, 1, 1)),
        ("bare number", 1.0),
        ("zero-dimensional array", np.array(1.0)),
        ("None", None),
        ("string", "abc"),
        ("strings", np.array(["a"] * n)),
        ("objects", np.array([None] * n, dtype=object)),
        ("integers", np.arange(n)),
        ("float32", values.astype(np.float32)),
        ("complex", values.astype(complex) + 1j),
        ("booleans", np.ones(n, dtype=bool)),
        ("dates", np.arange(n).astype("datetime64[D]")),
        ("NaN entry", with_nan),
        ("infinite entry", with_inf),
        ("largest doubles", np.full(n, np.finfo(float).max)),
        ("strided", Strided(values)),
        ("huge", Broadcast(0.5, (HUGE,))),
        ("huge matrix", Broadcast(0.5, (HUGE, 1))),
    ]


def matrix_corruptions(rows, cols):
    values = np.linspace(0.0, 1.0, rows * cols).reshape(rows, cols)
    with_nan = np.asfortranarray(values.copy())
    with_nan[0, 0] = np.nan
    return [
        ("C-ordered", np.ascontiguousarray(np.column_stack([values, values]))),
        ("strided", Strided(values)),
        ("one row short", np.asfortranarray(values[:-1])),
        ("one column too many", np.asfortranarray(np.column_stack([values, values]))),
        ("no rows", np.zeros((0, cols))),
        ("no columns", np.zeros((rows, 0))),
        ("one-dimensional", values[:, 0].copy()),
        ("three dimensions", values.reshape(rows, cols, 1)),
        ("bare number", 1.0),
        ("None", None),
        ("objects", np.array([[None] * cols] * rows, dtype=object)),
        ("NaN entry", with_nan),
        ("huge", Broadcast(1.0, (HUGE, cols))),
        ("huge width", Broadcast(1.0, (rows, HUGE))),
    ]


SCALAR_CORRUPTIONS = [
    ("None", None), ("string", "1.0"), ("NaN", float("nan")), ("infinity", float("inf")),
    ("negative", -1.0), ("zero", 0.0), ("complex", 1 + 1j), ("array", np.array([1.0, 2.0])),
    ("integer beyond double", 10 ** 400), ("tiny", 5e-324),
]

TREND_CORRUPTIONS = [
    ("3", 3), ("-1", -1), ("beyond 32 bits", 2 ** 31), ("below 32 bits", -2 ** 31 - 1),
    ("beyond 64 bits", 2 ** 64), ("float", 1.0), ("string", "1"), ("None", None),
    ("NumPy integer", np.int64(7)),
]

ORDER_CORRUPTIONS = [
    ("empty", []), ("zero", [0]), ("negative", [-3]), ("two orders for one period", [1, 2]),
    ("beyond 32 bits", [2 ** 31]), ("too wide for the design matrix", [2 ** 30]),
    ("wider than memory", [2 ** 29]), ("float", [1.5]), ("string", "3"), ("strings", ["3"]),
    ("None", None), ("nested", [[2]]), ("matrix", np.array([[2]])),
]

PERIOD_CORRUPTIONS = [
    ("empty", []), ("zero", [0.0]), ("negative", [-7.0]), ("NaN", [float("nan")]),
    ("infinity", [float("inf")]), ("tiny", [5e-324]), ("largest double", [np.finfo(float).max]),
    ("two periods for one order", [7.0, 30.0]), ("string", "7"), ("None", None),
]

FLAG_CORRUPTIONS = [("string", "yes"), ("list", [1]), ("NumPy bool", np.bool_(True)), ("float", 0.5)]


def catalogue():
    """(argument, description, bad value) for every argument of the three functions."""
    cases = []
    lengths = dict(params=params_length(S, K), t=T, changepoints_t=S, t_seasonality=T, y_scaled=T,
                   sigmas=K, s_m=K, cap_scaled=T)
    for name in VECTORS:
        cases += [(name, what, value) for what, value in vector_corruptions(max(lengths[name], 2))]
    for name in MATRICES:
        cases += [(name, what, value) for what, value in matrix_corruptions(T, len(ORDERS))]
    for name in SCALARS:
        cases += [(name, what, value) for what, value in SCALAR_CORRUPTIONS]
    cases += [("trend_indicator", what, value) for what, value in TREND_CORRUPTIONS]
    cases += [("fourier_orders", what, value) for what, value in ORDER_CORRUPTIONS]
    cases += [("seasonality_periods", what, value) for what, value in PERIOD_CORRUPTIONS]
    return cases


CATALOGUE = catalogue()
ARGUMENTS = sorted({name for name, _, _ in CATALOGUE})


@pytest.fixture(scope="module")
def isolated():
    module = IsolatedModule()
    yield module
    module.close()


def check(isolated, function, kwargs, args=()):
    outcome = isolated.call(function, *args, **kwargs)
    if outcome.kind == "raised":
        assert outcome.error_type in ALLOWED, outcome
    return outcome


def last_argument(function):
    """The flag after the shared model inputs, or None for a function without one."""
    return {"minus_log_posterior_and_gradient": "include_l1_prior",
            "second_order.derivatives": None}.get(function, "verbose")


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("name", ARGUMENTS + ["last flag"])
def test_every_bad_form_of_each_argument(isolated, function, name):
    if name == "last flag":
        forms, name = FLAG_CORRUPTIONS, last_argument(function)
        if name is None:
            pytest.skip("%s takes no flag after the model inputs" % function)
    else:
        forms = [(what, value) for argument, what, value in CATALOGUE if argument == name]
    faults = []
    for what, value in forms:
        try:
            check(isolated, function, dict(valid_arguments(), **{name: value}))
        except AssertionError as fault:  # a crash, a hang or an exception of another type
            faults.append("%s: %s" % (what, fault))
    assert not faults, "\n".join(faults)


@pytest.mark.parametrize("function", FUNCTIONS)
def test_binding_mistakes(isolated, function):
    arguments = valid_arguments()
    missing = {k: v for k, v in arguments.items() if k != "fourier_orders"}
    assert check(isolated, function, missing).error_type == "TypeError"
    assert check(isolated, function, dict(arguments, unknown=1)).error_type == "TypeError"
    too_many = list(arguments.values()) + [True, True]
    assert check(isolated, function, {}, args=too_many).error_type == "TypeError"
    # A valid call through the same child still works after all that.
    assert check(isolated, function, arguments).kind == "returned"


@pytest.mark.parametrize("function", FUNCTIONS)
def test_everything_empty(isolated, function):
    empty = dict(params=np.zeros(3), t=np.zeros(0), changepoints_t=np.zeros(0),
                 t_seasonality=np.zeros(0), y_scaled=np.zeros(0), sigma_obs_prior_scale=1.0,
                 sigma_k=1.0, sigma_m=1.0, sigmas=np.zeros(0), changepoint_prior_scale=1.0,
                 fourier_orders=[], seasonality_periods=[])
    outcome = check(isolated, function, empty)
    assert (outcome.error_type, outcome.message) == ("ValueError", "t is empty; there is nothing to fit")


class Abort:
    """Kills the child as it unpickles the request: a stand-in for a crash in the module."""

    def __reduce__(self):
        return os.abort, ()


def test_a_crash_fails_the_call_and_the_next_call_goes_on(isolated):
    with pytest.raises(ChildCrashed, match="died"):
        isolated.call("minus_log_posterior_and_gradient", Abort())
    assert isolated.call("minus_log_posterior_and_gradient", **valid_arguments()).kind == "returned"


# Random mixtures of bad arguments: from the catalogue, or arbitrary float64 arrays of any length
# and up to three dimensions (NaN, infinities and subnormals included) in place of any array.
ARRAY_ARGUMENTS = VECTORS + MATRICES


def arbitrary_arrays():
    shapes = hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=12)
    return hnp.arrays(np.float64, shapes, elements=st.floats(allow_nan=True, allow_infinity=True))


@st.composite
def malformed_calls(draw):
    function = draw(st.sampled_from(FUNCTIONS))
    kwargs = valid_arguments()
    for _ in range(draw(st.integers(1, 3))):
        if draw(st.booleans()):
            name, _, value = draw(st.sampled_from(CATALOGUE))
        else:
            name, value = draw(st.sampled_from(ARRAY_ARGUMENTS)), draw(arbitrary_arrays())
        kwargs[name] = value
    return function, kwargs


# Reproducible in CI; a new draw of examples on every local run.
EXAMPLES = settings(max_examples=150, deadline=None, database=None,
                    derandomize=bool(os.environ.get("CI")),
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


@EXAMPLES
@given(call=malformed_calls())
def test_random_malformed_calls(isolated, call):
    function, kwargs = call
    check(isolated, function, kwargs)
