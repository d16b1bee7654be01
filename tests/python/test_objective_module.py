"""The module object, the objective's signature and binding, and the form of its result."""
import numpy as np
import pytest

import rizizadi_morvane_cpp

OBJECTIVE_DOC = (
    "Return (minus_log_posterior, gradient) at `params`. With include_l1_prior=False the Laplace "
    "prior on delta is omitted from both, which is what OWL-QN requires of the callback it drives."
)

VECTOR = 'typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, 1]"]'
MATRIX = 'typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]", "flags.f_contiguous"]'
DOUBLE = "typing.SupportsFloat | typing.SupportsIndex"
INT = "typing.SupportsInt | typing.SupportsIndex"

# Name, type as the signature shows it, repr of the default (None: required).
PARAMETERS = [
    ("params", VECTOR, None),
    ("t", VECTOR, None),
    ("changepoints_t", VECTOR, None),
    ("t_seasonality", VECTOR, None),
    ("y_scaled", VECTOR, None),
    ("sigma_obs_prior_scale", DOUBLE, None),
    ("sigma_k", DOUBLE, None),
    ("sigma_m", DOUBLE, None),
    ("sigmas", VECTOR, None),
    ("s_m", VECTOR, repr(np.zeros(0))),
    ("cap_scaled", VECTOR, repr(np.zeros(0))),
    ("trend_indicator", INT, "0"),
    ("changepoint_prior_scale", DOUBLE, None),
    ("fourier_orders", "collections.abc.Sequence[{}]".format(INT), None),
    ("seasonality_periods", "collections.abc.Sequence[{}]".format(DOUBLE), None),
    ("seasonality_conditions", MATRIX, repr(np.zeros((0, 0), order="F"))),
    ("data_columns", MATRIX, repr(np.zeros((0, 0), order="F"))),
    ("include_l1_prior", "bool", "True"),
]
NAMES = [name for name, _, _ in PARAMETERS]


def test_module_has_docstring_and_only_known_public_names():
    doc = rizizadi_morvane_cpp.__doc__
    assert isinstance(doc, str)
    assert "Rizizadi Morvane" in doc and "L-BFGS/OWL-QN" in doc and "gradient" in doc
    public = {name for name in dir(rizizadi_morvane_cpp) if not name.startswith("_")}
    assert "minus_log_posterior_and_gradient" in public
    assert public <= {"OptimizeResult", "optimize", "newton", "minus_log_posterior_and_gradient"}


def test_objective_doc_is_signature_then_docstring():
    def show(name, kind, default):
        return "{}: {}".format(name, kind) + ("" if default is None else " = " + default)

    signature = "minus_log_posterior_and_gradient({}) -> tuple[float, {}]".format(
        ", ".join(show(*p) for p in PARAMETERS), VECTOR)
    doc = rizizadi_morvane_cpp.minus_log_posterior_and_gradient.__doc__
    assert doc == signature + "\n\n" + OBJECTIVE_DOC + "\n"


@pytest.fixture
def problem(random_problem):
    # Two changepoints and nonzero deltas, so that the L1 default matters.
    return random_problem("linear", "additive_seasonal", n_changepoints=2)


def test_all_parameters_by_position_or_by_keyword(problem):
    T = len(problem.inputs["t"])
    kwargs = problem.kwargs(s_m=np.zeros(problem.K), cap_scaled=np.ones(T),
                            seasonality_conditions=np.ones((T, 1)), data_columns=np.zeros((T, 0)),
                            include_l1_prior=False)
    positional = [problem.params] + [kwargs[name] for name in NAMES[1:]]
    by_position = rizizadi_morvane_cpp.minus_log_posterior_and_gradient(*positional)
    by_keyword = rizizadi_morvane_cpp.minus_log_posterior_and_gradient(params=problem.params,
                                                                        **kwargs)
    mixed = rizizadi_morvane_cpp.minus_log_posterior_and_gradient(
        *positional[:9], **{name: kwargs[name] for name in NAMES[9:]})
    for result in (by_keyword, mixed):
        assert result[0] == by_position[0]
        np.testing.assert_array_equal(result[1], by_position[1])


def test_defaults(problem):
    inputs = problem.inputs
    required = [problem.params] + [inputs[name] for name in NAMES[1:9]]
    defaulted = rizizadi_morvane_cpp.minus_log_posterior_and_gradient(
        *required, changepoint_prior_scale=inputs["changepoint_prior_scale"],
        fourier_orders=inputs["fourier_orders"], seasonality_periods=inputs["seasonality_periods"])
    explicit = rizizadi_morvane_cpp.minus_log_posterior_and_gradient(
        *required, s_m=np.zeros(0), cap_scaled=np.zeros(0), trend_indicator=0,
        changepoint_prior_scale=inputs["changepoint_prior_scale"],
        fourier_orders=inputs["fourier_orders"], seasonality_periods=inputs["seasonality_periods"],
        seasonality_conditions=np.zeros((0, 0)), data_columns=np.zeros((0, 0)),
        include_l1_prior=True)
    assert defaulted[0] == explicit[0]
    np.testing.assert_array_equal(defaulted[1], explicit[1])
    # The L1 default is on: switching it off changes the value of this problem.
    assert problem(include_l1_prior=False)[0] != defaulted[0]


@pytest.mark.parametrize("missing", ["changepoint_prior_scale", "fourier_orders",
                                     "seasonality_periods"])
def test_required_parameter_left_out_is_type_error(problem, missing):
    kwargs = problem.kwargs()
    del kwargs[missing]
    with pytest.raises(TypeError):
        rizizadi_morvane_cpp.minus_log_posterior_and_gradient(problem.params, **kwargs)


@pytest.mark.parametrize("extra", [{"verbose": False}, {"params": np.zeros(8)}])
def test_unknown_or_repeated_keyword_is_type_error(problem, extra):
    with pytest.raises(TypeError):
        rizizadi_morvane_cpp.minus_log_posterior_and_gradient(problem.params,
                                                              **problem.kwargs(**extra))


def test_result_is_float_and_fresh_writeable_gradient(problem):
    params_before = problem.params.copy()
    result = problem()
    assert type(result) is tuple and len(result) == 2
    value, grad = result
    assert type(value) is float
    assert isinstance(grad, np.ndarray)
    assert grad.dtype == np.float64 and grad.shape == problem.params.shape
    assert grad.flags.writeable and grad.flags.c_contiguous
    # The array takes over the native gradient's storage: a capsule keeps it alive, and it
    # shares memory with no input.
    assert type(grad.base).__name__ == "PyCapsule"
    for argument in [problem.params] + [v for v in problem.inputs.values()
                                        if isinstance(v, np.ndarray)]:
        assert not np.shares_memory(grad, argument)

    grad[:] = 12345.0
    value_again, grad_again = problem()
    assert value_again == value
    assert not np.shares_memory(grad, grad_again)
    assert not np.any(grad_again == 12345.0)
    np.testing.assert_array_equal(problem.params, params_before)


@pytest.mark.parametrize("params, y, expected_value, expected_grad", [
    ([0.0, 0.0, 0.0], [1.0, 2.0], 3.0, [-2.0, -3.0, -2.0]),
    ([2.0, 1.0, 0.0], [1.0, 3.0], 3.0, [2.0, 1.0, 3.0]),
])
def test_worked_examples(objective, params, y, expected_value, expected_grad):
    value, grad = objective(np.array(params), np.array([0.0, 1.0]), np.zeros(0),
                            np.array([0.0, 1.0]), np.array(y), 1.0, 1.0, 1.0, np.zeros(0),
                            np.zeros(0), np.zeros(0), 0, 1.0, [], [], np.zeros((0, 0)),
                            np.zeros((0, 0)))
    assert value == expected_value
    assert grad.tolist() == expected_grad


@pytest.mark.parametrize("zeta, check", [
    (800.0, np.isposinf),  # exp(zeta) overflows
    (np.nan, np.isnan),
])
def test_non_finite_noise_scale_propagates_without_error(problem, zeta, check):
    params = problem.params.copy()
    params[-1] = zeta
    value, _ = problem(params)
    assert check(value)
