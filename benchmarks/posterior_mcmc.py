"""The posterior's normal approximation against a long MCMC run of the same posterior.

On a few small simulated problems, the exact posterior of the fitted parameters is sampled with
emcee's affine-invariant ensemble sampler (a benchmark dependency only: ``pip install
'.[bench]'``), from the model's own minus log posterior F (``rizizadi_morvane_cpp``, the Laplace
prior on the changepoint rates included), in the coordinates the fit uses, theta = [k, m,
delta, beta, zeta], whose density is exp(-F + zeta) (F is the density of sigma = e^zeta; the
e^zeta is the change of variable). The normal approximation (:mod:`rizizadi_morvane.posterior`)
gives a mean (the MAP) and a standard deviation for every coordinate: 0 for the changepoint
rates it holds at zero.

Problems (daily data, an additive regressor of effect 1.5 per unit, an event of effect -4 on 8
days, weekly seasonality of order 2, noise of scale 1):

- ``no changepoints``: a straight trend and no changepoints in the model (the posterior is
  normal but for the noise scale);
- ``5 changepoints, straight trend``: five changepoints in the model, none in the data (the
  Laplace prior holds most rates at zero);
- ``5 changepoints, one change``: a change of slope in the middle of the data.

    python benchmarks/posterior_mcmc.py [--steps 20000] [--walkers 48]

Prints, per problem and coordinate group, the MCMC mean and standard deviation beside the
approximation's, on the data's scale (the regressor per unit of its values, the event in the
units of y, the changepoint rates and k in scaled units).
"""
from __future__ import annotations

import argparse
import time
import warnings

import emcee
import numpy as np
import pandas as pd

import rizizadi_morvane_cpp as core
from rizizadi_morvane import Forecaster
from rizizadi_morvane.posterior import coefficient_table

PROBLEMS = [("no changepoints", 0, 0.0), ("5 changepoints, straight trend", 5, 0.0),
            ("5 changepoints, one change", 5, 15.0)]


def problem(n_changepoints: int, change: float, days: int = 90, seed: int = 1):
    rng = np.random.default_rng(seed)
    ds = pd.date_range("2021-01-04", periods=days, freq="D")
    t = np.arange(days) / days
    x = rng.normal(0.0, 1.0, days)
    event = np.zeros(days)
    event_days = np.sort(rng.choice(days, 8, replace=False))
    event[event_days] = 1.0
    y = (20.0 + 5.0 * t + change * np.maximum(t - 0.5, 0.0) + 1.5 * x - 4.0 * event
         + np.sin(2 * np.pi * np.arange(days) / 7) + rng.normal(0.0, 1.0, days))
    table = pd.DataFrame({"ds": ds, "y": y, "x": x})
    model = (Forecaster(n_changepoints=n_changepoints, yearly_seasonality=False, weekly_seasonality=2,
                        residual_ar=None, interval_method="simulation", interval_width=0.9)
             .add_regressor("x").add_event("event", list(ds[event_days])))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(table)
    return model.fitted_


def sample(fitted, steps: int, walkers: int, seed: int = 0) -> np.ndarray:
    inputs = fitted.inputs
    params = np.asarray(fitted.params, dtype=float)

    def log_density(theta):
        value = core.minus_log_posterior_and_gradient(theta, **inputs)[0]
        return -value + theta[-1] if np.isfinite(value) else -np.inf

    rng = np.random.default_rng(seed)
    scale = np.sqrt(np.maximum(np.diag(fitted.posterior.covariance_of(np.arange(len(params)))), 1e-6))
    start = params + 0.1 * scale * rng.standard_normal((walkers, len(params)))
    sampler = emcee.EnsembleSampler(walkers, len(params), log_density)
    sampler.random_state = np.random.RandomState(seed).get_state()
    sampler.run_mcmc(start, steps, progress=False)
    try:
        tau = float(np.max(sampler.get_autocorr_time(tol=0)))
    except Exception:  # an estimate of the autocorrelation time is only informative
        tau = float("nan")
    chain = sampler.get_chain(discard=steps // 4, thin=10, flat=True)
    print("  %d walkers x %d steps, autocorrelation time at most %.0f steps, %d draws kept" % (
        walkers, steps, tau, len(chain)))
    return chain


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=20000)
    parser.add_argument("--walkers", type=int, default=48)
    args = parser.parse_args()
    for name, n_changepoints, change in PROBLEMS:
        print("\n### %s" % name)
        fitted = problem(n_changepoints, change)
        clock = time.perf_counter()
        chain = sample(fitted, args.steps, args.walkers)
        print("  sampling took %.0f s" % (time.perf_counter() - clock))
        s = len(fitted.changepoints)
        table = coefficient_table(fitted)
        y_scale = fitted.scaling.y_scale
        per_unit = {row.name: (row.coef / fitted.params[2 + s + i]) if fitted.params[2 + s + i] != 0 else 1.0
                    for i, row in enumerate(table.itertuples())}
        standard = fitted.posterior.standard_errors(np.arange(len(fitted.params)))
        print("\n| coordinate | MCMC mean | MCMC sd | approximation mean (MAP) | approximation sd | sd ratio |")
        print("|---|---|---|---|---|---|")
        rows = [("k", 0, 1.0)] + [("delta %d" % j, 2 + j, 1.0) for j in range(s)]
        rows += [(row.name, 2 + s + i, per_unit[row.name]) for i, row in enumerate(table.itertuples())]
        rows += [("sigma (units of y)", len(fitted.params) - 1, None)]
        for label, index, factor in rows:
            if factor is None:
                draws = np.exp(chain[:, index]) * y_scale
                mean, sd = float(np.exp(fitted.params[index]) * y_scale), float(
                    np.exp(fitted.params[index]) * y_scale * standard[index])
            else:
                draws = chain[:, index] * factor
                mean, sd = float(fitted.params[index] * factor), float(standard[index] * abs(factor))
            ratio = sd / draws.std() if draws.std() > 0 else float("nan")
            print("| %s | %.4g | %.4g | %.4g | %.4g | %.2f |" % (label, draws.mean(), draws.std(), mean, sd, ratio))


if __name__ == "__main__":
    main()
