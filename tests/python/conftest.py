"""Shared fixtures: the module, and random but well-conditioned model problems."""
import zlib

import numpy as np
import pytest

import rizizadi_morvane_cpp
from model_inputs import design_width, module_inputs, params_vector
from rizizadi_morvane.trend import GROWTH_CODES

# Column layouts of the design matrix: seasonal Fourier blocks, optional condition columns,
# extra data columns, and the mode of each column (None leaves s_m at its empty default).
DESIGNS = {
    "no_columns": dict(orders=(), conditioned=False, n_data=0, modes=None),
    "additive_seasonal": dict(orders=(3,), conditioned=False, n_data=0, modes=None),
    "zero_modes_conditioned": dict(orders=(2, 1), conditioned=True, n_data=0, modes="additive"),
    "multiplicative_with_data": dict(orders=(2,), conditioned=False, n_data=1, modes="multiplicative"),
    "mixed_conditioned_data": dict(orders=(2, 1), conditioned=True, n_data=2, modes="alternating"),
    "data_only_mixed": dict(orders=(), conditioned=False, n_data=2, modes="alternating"),
}

PERIODS = (7.0, 30.5, 3.5)


class Problem:
    """One evaluation point: `params` plus every other argument, by keyword."""

    def __init__(self, params, inputs):
        self.params = params
        self.inputs = inputs

    @property
    def S(self):
        return len(self.inputs["changepoints_t"])

    @property
    def K(self):
        return len(self.inputs["sigmas"])

    def kwargs(self, **overrides):
        kwargs = dict(self.inputs)
        kwargs.update(overrides)
        return kwargs

    def __call__(self, params=None, **overrides):
        params = self.params if params is None else params
        return rizizadi_morvane_cpp.minus_log_posterior_and_gradient(params, **self.kwargs(**overrides))


def build_problem(rng, trend="linear", design="mixed_conditioned_data", n_changepoints=3, T=48,
                  include_l1_prior=True):
    layout = DESIGNS[design]
    orders = layout["orders"]
    n_seasons = len(orders)
    t = np.sort(rng.uniform(0.0, 1.0, T))
    # Observation times and seasonal times are on different scales, as in real use.
    t_seasonality = 40.0 * t + rng.uniform(-3.0, 3.0)
    changepoints_t = np.sort(rng.uniform(0.15, 0.85, n_changepoints))
    K = design_width(orders, layout["n_data"])
    sigmas = rng.uniform(0.5, 5.0, K)
    cap_scaled = None
    if trend == "logistic":
        cap_scaled = rng.uniform(1.2, 1.6, T)
        y_scaled = rng.uniform(0.2, 1.0, T)
    else:
        y_scaled = 0.5 + 0.8 * t + 0.2 * rng.standard_normal(T)
    conditions = rng.choice([0.0, 1.0, 0.5], size=(T, n_seasons)) if layout["conditioned"] else None
    data_columns = rng.standard_normal((T, layout["n_data"])) if layout["n_data"] else None
    inputs = module_inputs(
        t, y_scaled, changepoints_t=changepoints_t, t_seasonality=t_seasonality, trend=trend,
        cap_scaled=cap_scaled, fourier_orders=orders, seasonality_periods=PERIODS[:n_seasons],
        conditions=conditions, data_columns=data_columns, modes=layout["modes"], sigmas=sigmas,
        sigma_obs_prior_scale=0.7, sigma_k=3.0, sigma_m=2.0, changepoint_prior_scale=0.1,
        include_l1_prior=include_l1_prior)

    # Growth rates stay well away from zero after every changepoint, and every delta stays
    # away from the kink of |delta|.
    k = rng.uniform(0.8, 1.2)
    m = rng.uniform(-0.3, 0.3)
    delta = rng.choice([-1.0, 1.0], n_changepoints) * rng.uniform(0.05, 0.2, n_changepoints)
    beta = rng.normal(0.0, 0.2, K)
    zeta = rng.uniform(-1.5, -0.5)
    return Problem(params_vector(k, m, delta, beta, zeta), inputs)


def seeded_rng(*key):
    """A generator seeded from a case's identity, so that every case is reproducible."""
    return np.random.default_rng(zlib.crc32(repr(key).encode()))


MODEL_CASES = [
    (trend, design, n_changepoints, include_l1_prior)
    for trend in GROWTH_CODES
    for design in DESIGNS
    for n_changepoints in (0, 3)
    for include_l1_prior in (True, False)
]


def _case_id(case):
    trend, design, n_changepoints, include_l1_prior = case
    return "{}-{}-S{}-{}".format(trend, design, n_changepoints, "l1" if include_l1_prior else "nol1")


@pytest.fixture(params=MODEL_CASES, ids=_case_id)
def model_problem(request):
    """A random problem for every combination of trend, column layout, S and L1 flag."""
    trend, design, n_changepoints, include_l1_prior = request.param
    return build_problem(seeded_rng(request.param), trend, design, n_changepoints,
                         include_l1_prior=include_l1_prior)


@pytest.fixture
def random_problem(request):
    """Factory for a random problem of a chosen kind, seeded by the requesting test."""

    def make(trend="linear", design="mixed_conditioned_data", n_changepoints=3, **kwargs):
        rng = seeded_rng(request.node.nodeid, trend, design, n_changepoints)
        return build_problem(rng, trend, design, n_changepoints, **kwargs)

    return make


@pytest.fixture(scope="session")
def objective():
    return rizizadi_morvane_cpp.minus_log_posterior_and_gradient


@pytest.fixture
def stalled_fits(monkeypatch):
    """Every fit's optimizers report the iteration cap (status 2) at the point they reached; the
    fixture's value undoes it."""
    from rizizadi_morvane import fit as fit_module

    real = fit_module.run_optimizers

    def stalled(start, inputs, **options):
        params, info = real(start, inputs, **options)
        return params, fit_module.FitInfo(**dict(info.__dict__, status=2, status_message="reached max_iterations"))

    monkeypatch.setattr(fit_module, "run_optimizers", stalled)
    return lambda: monkeypatch.setattr(fit_module, "run_optimizers", real)
