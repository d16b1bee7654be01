"""Extreme values: non-finite data, an exp(zeta) that overflows or underflows, a zero growth rate
in the logistic trend, zero capacities.

The objective has no numerical guards: such inputs come back as NaN or infinity, entry by entry
as the formulas give them. The optimizers must still stop, with a status that says what happened;
they run in a child interpreter (isolated_calls), so that a hang or a crash fails the test.
"""
import math

import numpy as np
import pytest

import rizizadi_morvane_cpp as core
from isolated_calls import IsolatedModule
from model_inputs import module_inputs
from rizizadi_morvane.trend import GROWTH_CODES

T = 12
CHANGEPOINT = 0.5
SIGMA_K, SIGMA_M, LAMBDA = 2.0, 3.0, 0.2
SIGMAS = np.array([4.0, 5.0])
NAN, INF = float("nan"), float("inf")


def base_problem():
    """Linear trend, one changepoint, one weekly seasonality of order 1; residuals all non-zero."""
    t = np.linspace(0.0, 1.0, T)
    params = np.array([0.3, 0.4, 0.1, 0.05, -0.05, -1.0])  # k, m, delta, beta(2), zeta
    inputs = module_inputs(t, 1.0 + 0.5 * t, changepoints_t=[CHANGEPOINT], fourier_orders=[1],
                           seasonality_periods=[7.0], sigmas=SIGMAS, sigma_obs_prior_scale=1.0,
                           sigma_k=SIGMA_K, sigma_m=SIGMA_M, changepoint_prior_scale=LAMBDA)
    return params, inputs


def with_entry(array, index, value):
    array = np.array(array, dtype=float)
    array[index] = value
    return array


def case(params_change=None, **input_change):
    """The base problem with some entries of params and some inputs replaced."""
    params, inputs = base_problem()
    for index, value in (params_change or {}).items():
        params[index] = value
    return params, dict(inputs, **input_change)


def logistic(params_change, cap):
    return case(params_change, trend_indicator=GROWTH_CODES["logistic"], cap_scaled=np.full(T, cap))


def expect_all_nan(value, grad):
    assert math.isnan(value)
    assert np.isnan(grad).all()


# What the objective gives, entry by entry. The entries named are those whose value the formulas
# fix; the others may be any mixture of infinities and NaN.
def expect_y_infinite(value, grad):
    # The residual at t = 1 is +inf: the squared residuals sum to +inf, and the gradient of k, m
    # and zeta, minus sums of the residuals weighted by t, by 1 and by themselves, is -inf.
    assert value == INF
    assert grad[0] == -INF and grad[1] == -INF and grad[-1] == -INF


def expect_sigma_infinite(value, grad):
    # sigma = exp(800) = inf: every likelihood term vanishes (finite / inf = 0), the half-normal
    # prior on sigma is infinite. Only the priors remain in the gradient.
    params, _ = base_problem()
    assert value == INF
    assert grad[0] == params[0] / SIGMA_K ** 2
    assert grad[1] == params[1] / SIGMA_M ** 2
    assert grad[2] == 1.0 / LAMBDA  # sign(delta) / lambda
    np.testing.assert_array_equal(grad[3:5], params[3:5] / SIGMAS ** 2)
    assert grad[-1] == INF


def expect_sigma_zero(value, grad):
    # sigma = exp(-800) = 0: the squared residuals are divided by zero.
    assert value == INF
    assert grad[-1] == -INF


def expect_zero_capacity(value, grad):
    # The trend is 0 at every observation, so it does not depend on k, m or delta: their gradient
    # is that of their priors alone.
    params, _ = base_problem()
    assert math.isfinite(value)
    assert grad[0] == params[0] / SIGMA_K ** 2
    assert grad[1] == params[1] / SIGMA_M ** 2
    assert grad[2] == 1.0 / LAMBDA
    assert np.isfinite(grad).all()


def expect_nan_scale(value, grad):
    # One NaN prior scale: its beta's prior term and gradient entry are NaN; k's are untouched.
    assert math.isnan(value)
    assert math.isnan(grad[4]) and math.isfinite(grad[0]) and math.isfinite(grad[3])


def expect_finite(value, grad):
    assert math.isfinite(value) and np.isfinite(grad).all()


_, _inputs = base_problem()
CASES = {
    "NaN observation": (case(y_scaled=with_entry(_inputs["y_scaled"], 4, NAN)), expect_all_nan),
    "infinite observation": (case(y_scaled=with_entry(_inputs["y_scaled"], -1, INF)), expect_y_infinite),
    "NaN time": (case(t=with_entry(_inputs["t"], 3, NAN)), expect_all_nan),
    "NaN changepoint": (case(changepoints_t=np.array([NAN])), expect_all_nan),
    "infinite seasonal time": (case(t_seasonality=with_entry(_inputs["t_seasonality"], 2, INF)),
                               expect_all_nan),
    "NaN condition": (case(seasonality_conditions=np.full((T, 1), NAN)), expect_all_nan),
    "NaN start": (case({0: NAN}), expect_all_nan),
    "exp(zeta) overflows": (case({5: 800.0}), expect_sigma_infinite),
    "exp(zeta) underflows": (case({5: -800.0}), expect_sigma_zero),
    "NaN zeta": (case({5: NAN}), expect_all_nan),
    "NaN prior scale": (case(sigmas=np.array([4.0, NAN])), expect_nan_scale),
    "infinite prior scales": (case(sigma_k=INF, sigma_m=INF, sigma_obs_prior_scale=INF), expect_finite),
    "zero rate after the changepoint": (logistic({0: 0.3, 2: -0.3}, 2.0), expect_all_nan),
    "zero base rate": (logistic({0: 0.0, 2: 0.3}, 2.0), expect_finite),
    "zero capacity": (logistic({}, 0.0), expect_zero_capacity),
}
NON_FINITE_START = [name for name, ((params, inputs), _) in CASES.items()
                    if not math.isfinite(core.minus_log_posterior_and_gradient(params, **inputs)[0])]


@pytest.fixture(scope="module")
def isolated():
    module = IsolatedModule(timeout=120.0)
    yield module
    module.close()


@pytest.mark.parametrize("name", CASES)
def test_objective_propagates_as_the_formulas_say(name):
    (params, inputs), expect = CASES[name]
    expect(*core.minus_log_posterior_and_gradient(params, **inputs))


def same(a, b):
    """Equal, with NaN equal to NaN."""
    return np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True)


@pytest.mark.parametrize("name", NON_FINITE_START)
def test_optimizers_stop_on_a_start_they_cannot_evaluate(isolated, name):
    (params, inputs), _ = CASES[name]
    start_value = core.minus_log_posterior_and_gradient(params, **inputs)[0]

    outcome = isolated.call("optimize", params, **inputs)
    assert outcome.kind == "returned", outcome
    result = outcome.value
    assert result["status"] == 1 and result["status_message"].startswith("optimizer failed: ")
    assert same(result["loss_trace"][:1], [start_value])
    assert 0 <= result["n_iterations"] <= 10000

    outcome = isolated.call("newton", params, **inputs)
    assert outcome.kind == "returned", outcome
    result = outcome.value
    assert result["status"] in (0, -2)
    if math.isnan(start_value):
        # Nothing compares lower than NaN: no step is ever accepted, the start comes back.
        assert (result["status"], result["status_message"]) == (0, "no further progress")
        assert result["n_iterations"] == 0 and len(result["loss_trace"]) == 1
        assert same(result["params"], params)


@pytest.mark.parametrize("name", [name for name in CASES if name not in NON_FINITE_START])
def test_optimizers_finish_from_an_extreme_but_finite_start(isolated, name):
    (params, inputs), _ = CASES[name]
    for optimizer, statuses in (("optimize", (0, 1, 2)), ("newton", (0, -2))):
        outcome = isolated.call(optimizer, params, **inputs)
        assert outcome.kind == "returned", outcome
        result = outcome.value
        assert result["status"] in statuses
        trace = np.array(result["loss_trace"])
        assert np.all(np.diff(trace) < 0)


def test_iteration_cap_holds_across_restarts():
    # Found by fuzzing. One observation fitted exactly drives zeta to minus infinity: no fit
    # converges, and optimize restarts after line-search failures. Each restart used to get a
    # fresh budget of 10,000 iterations, and this run reported 10020.
    kwargs = module_inputs(np.array([0.88331080821364261]), np.array([-0.92069868522220677]),
                           t_seasonality=np.array([187.3403983766805]),
                           sigma_obs_prior_scale=4.8573216929537599, sigma_k=1.510293569888518,
                           sigma_m=3.6095947600721949, changepoint_prior_scale=0.18212918730008601)
    params = np.array([0.54309311266313398, -0.50862210231973726, -1.6123620852991527])
    result = core.optimize(params, **kwargs)
    assert 0 < result.n_iterations <= 10000
    assert (result.status == 2) == (result.n_iterations == 10000)


def test_restarts_stop_at_the_iteration_cap_however_far_the_start(isolated):
    # Found by fuzzing. From k = 1e8 the library's line search runs out of trials after moving k
    # by a few thousand, and optimize restarts. Restarts whose line search failed used not to
    # count: this start took 1.8 million evaluations, and a start of 1e12 would take hours.
    # Every line search now counts against the cap of 10,000, each of at most 60 trials.
    kwargs = module_inputs(np.linspace(0.0, 1.0, 5), np.array([0.2, 0.5, 0.1, 0.4, 0.3]), trend="flat",
                           sigma_obs_prior_scale=1.0, sigma_k=2.0, sigma_m=2.0, changepoint_prior_scale=0.1)
    outcome = isolated.call("optimize", np.array([1e8, 0.3, -1.0]), **kwargs)
    assert outcome.kind == "returned", outcome
    result = outcome.value
    assert result["n_iterations"] <= 10000 and result["status"] in (0, 2)
    # Every recorded value is an evaluation: the first, then at most 61 per line search.
    assert len(result["loss_trace"]) <= 1 + 10000 * 61
