"""Properties of the objective on generated valid problems.

Hypothesis draws the problem's structure (observations, changepoints, trend kind, seasonalities
and their orders, condition and data columns, column modes) and its values, within ranges where
the model is well conditioned: every growth rate of a logistic trend stays positive and every
delta stays off the kink of |delta|.
"""
import os

import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import rizizadi_morvane_cpp as core
from model_inputs import design_width, module_inputs, params_vector
from rizizadi_morvane.trend import GROWTH_CODES

# Reproducible in CI; a new draw of examples on every local run.
EXAMPLES = settings(max_examples=60, deadline=None, database=None,
                    derandomize=bool(os.environ.get("CI")),
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
# Each of these runs both optimizers to the end.
FEWER_EXAMPLES = settings(EXAMPLES, max_examples=20)

FD_STEP = 1e-6
# Central differences with this step are accurate to about 1e-8 here; an entry is judged relative
# to 1 + its own size (and the size of the value, whose rounding the differences magnify).
FD_TOL = 1e-5


def floats(lo, hi):
    return st.floats(lo, hi, allow_nan=False, allow_infinity=False)


def vectors(n, lo, hi, unique=False):
    return hnp.arrays(np.float64, n, elements=floats(lo, hi), unique=unique)


def magnitudes_with_signs(draw, n, lo, hi):
    sizes = draw(vectors(n, lo, hi))
    signs = draw(hnp.arrays(np.float64, n, elements=st.sampled_from([-1.0, 1.0])))
    return sizes * signs


@st.composite
def problems(draw, identified=False):
    """(params, inputs) of a valid problem; inputs are keyword arguments of the module.

    `identified` asks for more observations than parameters, all different, so that the data pin
    the fit down and the optimizers converge in a few dozen iterations."""
    S = draw(st.integers(0, 4))
    trend = draw(st.sampled_from(list(GROWTH_CODES)))
    orders = draw(st.lists(st.integers(1, 3), max_size=2))
    n_data = draw(st.integers(0, 2))
    K = design_width(orders, n_data)
    T = draw(st.integers(S + K + 5, 40) if identified else st.integers(2, 30))

    t = np.sort(draw(vectors(T, 0.0, 1.0, unique=identified)))
    changepoints_t = np.sort(draw(vectors(S, 0.1, 0.9)))
    t_seasonality = draw(vectors(T, -50.0, 500.0, unique=identified))
    sigma_obs_prior_scale = draw(floats(0.3, 3.0))
    sigma_k, sigma_m = draw(floats(0.5, 5.0)), draw(floats(0.5, 5.0))
    sigmas = draw(vectors(K, 0.5, 5.0))
    changepoint_prior_scale = draw(floats(0.05, 1.0))
    periods = [draw(floats(2.0, 400.0)) for _ in orders]
    cap_scaled = None
    if trend == "logistic":
        cap_scaled = draw(vectors(T, 1.2, 2.0))
        y_scaled = draw(vectors(T, 0.2, 1.0, unique=identified))
    else:
        y_scaled = draw(vectors(T, -1.0, 2.0, unique=identified))
    conditions = None
    if orders and draw(st.booleans()):
        conditions = draw(hnp.arrays(np.float64, (T, len(orders)), elements=st.sampled_from([0.0, 0.5, 1.0])))
    data_columns = None
    if n_data:
        data_columns = draw(hnp.arrays(np.float64, (T, n_data), elements=floats(-1.0, 1.0)))
    # No s_m at all, every column additive, every column multiplicative, or a drawn mix.
    modes = draw(st.sampled_from([None, "additive", "multiplicative", "mixed"]))
    if modes == "mixed":
        modes = draw(hnp.arrays(np.float64, K, elements=st.sampled_from([0.0, 1.0])))
    inputs = module_inputs(t, y_scaled, changepoints_t=changepoints_t, t_seasonality=t_seasonality,
                           trend=trend, cap_scaled=cap_scaled, fourier_orders=orders,
                           seasonality_periods=periods, conditions=conditions,
                           data_columns=data_columns, modes=modes, sigmas=sigmas,
                           sigma_obs_prior_scale=sigma_obs_prior_scale, sigma_k=sigma_k,
                           sigma_m=sigma_m, changepoint_prior_scale=changepoint_prior_scale)

    # Logistic rates: k above 0.8 and at most four changes of at most 0.15 keep every segment's
    # rate above 0.2. Deltas stay at least 0.05 away from the kink at 0.
    k = draw(floats(0.8, 1.5)) if trend == "logistic" else draw(floats(-1.5, 1.5))
    delta = magnitudes_with_signs(draw, S, 0.05, 0.15)
    params = params_vector(k, draw(floats(-0.5, 0.5)), delta, draw(vectors(K, -0.5, 0.5)),
                           draw(floats(-1.5, 0.5)))
    return params, inputs


def objective(params, inputs, include_l1_prior=True):
    return core.minus_log_posterior_and_gradient(params, include_l1_prior=include_l1_prior, **inputs)


@EXAMPLES
@given(problem=problems(), include_l1_prior=st.booleans())
def test_gradient_equals_central_differences(problem, include_l1_prior):
    params, inputs = problem
    value, grad = objective(params, inputs, include_l1_prior)
    assert np.isfinite(value) and grad.shape == params.shape
    numeric = np.empty_like(params)
    for j in range(len(params)):
        step = np.zeros_like(params)
        step[j] = FD_STEP * max(1.0, abs(params[j]))
        forward = objective(params + step, inputs, include_l1_prior)[0]
        backward = objective(params - step, inputs, include_l1_prior)[0]
        numeric[j] = (forward - backward) / (2.0 * step[j])
    scale = 1.0 + np.abs(grad) + 1e-3 * abs(value)
    assert np.max(np.abs(grad - numeric) / scale) < FD_TOL


def split(params, S):
    delta = params[2:2 + S]
    return np.concatenate([params[:2], np.maximum(delta, 0.0), np.maximum(-delta, 0.0), params[2 + S:]])


def with_some_deltas_zero(draw, params, S):
    """params with a drawn subset of its deltas set to exactly 0 (both parts of the pair are 0)."""
    zeroed = draw(hnp.arrays(bool, S, elements=st.booleans()))
    params = params.copy()
    params[2:2 + S][zeroed] = 0.0
    return params


def close(a, b):
    return abs(a - b) <= 1e-12 * (1.0 + abs(b))


@EXAMPLES
@given(problem=problems(), data=st.data())
def test_split_form_equals_the_objective_with_its_laplace_term(problem, data):
    """Where one part of each pair is zero, the linear form of the Laplace term that the
    optimizers use, (sum of both parts) / lambda, adds exactly what include_l1_prior adds."""
    params, inputs = problem
    S = len(inputs["changepoints_t"])
    params = with_some_deltas_zero(data.draw, params, S)
    z = split(params, S)
    assert np.all((z[2:2 + S] == 0.0) | (z[2 + S:2 + 2 * S] == 0.0))

    with_laplace, _ = objective(params, inputs, include_l1_prior=True)
    without, _ = objective(params, inputs, include_l1_prior=False)
    assert close(without + z[2:2 + 2 * S].sum() / inputs["changepoint_prior_scale"], with_laplace)


@FEWER_EXAMPLES
@given(problem=problems(identified=True), data=st.data())
def test_native_split_objective_at_the_start_is_the_objective(problem, data):
    """Both optimizers split their start so that one part of each pair is zero; the first value
    they record, their own split objective's, is the objective with the Laplace term there."""
    params, inputs = problem
    params = with_some_deltas_zero(data.draw, params, len(inputs["changepoints_t"]))
    with_laplace, _ = objective(params, inputs, include_l1_prior=True)
    for optimizer in (core.optimize, core.newton):
        assert close(optimizer(params, **inputs).loss_trace[0], with_laplace), optimizer.__name__
