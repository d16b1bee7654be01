"""Checks of the Laplace evidence (selection_prototype.log_evidence) where the right answer is known.

1. ``exact``: for a linear trend without changepoints and additive seasonal columns the model is
   Gaussian and linear given the noise scale, so its evidence is exact up to one integral over
   sigma: p(y_scaled) = int N(y_scaled; 0, sigma^2 I + Phi Sigma Phi^T) halfnormal(sigma) d sigma,
   computed by quadrature, and log p(y) = that - T log y_scale. The Laplace figure must agree to
   a few hundredths: this checks every normalising constant and Jacobian of the bookkeeping.
2. ``changepoints``: simulated monthly series with a straight trend, one change of slope, or a
   random-walk slope; the changepoint prior scale (0.005, 0.05, 0.5) is chosen by the evidence
   with the zero rates held at 0 or integrated out. The right answer is the scale whose fitted
   trend is closest to the true one (over the history and 12 steps beyond it).
3. ``modes``: simulated series with additive seasonality, multiplicative seasonality, and
   log-normal noise around a multiplicative shape; the evidence chooses among additive,
   multiplicative and log. The right answer is the generating mode.

    python benchmarks/evidence_checks.py [--replicates 40]
"""
from __future__ import annotations

import argparse
import math
import os
import sys
import warnings

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import selection_prototype as proto  # noqa: E402

from rizizadi_morvane.components import fourier_series  # noqa: E402
from rizizadi_morvane.definition import ModelDefinition  # noqa: E402
from rizizadi_morvane.fit import Observations, fit_observations, prepare_history  # noqa: E402

BASE = ModelDefinition(uncertainty_samples=0, interval_method="simulation", residual_ar=None)


def observations(y: np.ndarray, definition: ModelDefinition = BASE, start: str = "1990-01-01") -> Observations:
    frame = pd.DataFrame({"ds": pd.date_range(start, periods=len(y), freq="MS"), "y": y})
    history, used = prepare_history(definition, frame)
    return Observations.of(definition, history, used)


def exact_log_evidence(fitted) -> float:
    """log p(y) of a fit without changepoints and with additive columns, by quadrature over sigma."""
    inputs = fitted.inputs
    t, y = inputs["t"], inputs["y_scaled"]
    columns = [np.ones_like(t), t]
    for order, period in zip(inputs["fourier_orders"], inputs["seasonality_periods"]):
        columns.append(fourier_series(inputs["t_seasonality"], period, order))
    phi = np.column_stack(columns)
    prior = np.concatenate([[inputs["sigma_m"] ** 2, inputs["sigma_k"] ** 2], np.asarray(inputs["sigmas"]) ** 2])
    gram = (phi * prior) @ phi.T
    n, s = len(y), inputs["sigma_obs_prior_scale"]
    # Quadrature on log sigma over a wide range around the fitted value.
    zetas = fitted.params[-1] + np.linspace(-4.0, 4.0, 801)
    logs = []
    for zeta in zetas:
        sigma = math.exp(zeta)
        cov = gram + sigma ** 2 * np.eye(n)
        sign, logdet = np.linalg.slogdet(cov)
        quad = float(y @ np.linalg.solve(cov, y))
        log_normal = -0.5 * (n * math.log(2 * math.pi) + logdet + quad)
        log_halfnormal = math.log(2.0) - 0.5 * math.log(2 * math.pi) - math.log(s) - sigma ** 2 / (2 * s * s)
        logs.append(log_normal + log_halfnormal + zeta)  # + zeta: d sigma = sigma d zeta
    logs = np.array(logs)
    top = logs.max()
    integral = top + math.log(float(np.sum(np.exp(logs - top)) * (zetas[1] - zetas[0])))
    return integral - n * math.log(fitted.scaling.y_scale)


def check_exact(replicates: int) -> None:
    print("## Laplace against the exact evidence (no changepoints, additive columns)\n")
    print("| series | T | exact | Laplace (hold) | difference |\n|---|---|---|---|---|")
    rng = np.random.default_rng(1)
    for i in range(min(replicates, 8)):
        n = [24, 48, 96, 144][i % 4]
        month = np.arange(n)
        y = 100 + 0.3 * month + 8 * np.sin(2 * np.pi * month / 12) + rng.normal(0, [1.0, 4.0][i % 2], n)
        definition = BASE.replace(n_changepoints=0)
        observed = observations(y, definition)
        fitted = fit_observations(definition, observed, warn=False)
        exact = exact_log_evidence(fitted)
        laplace = proto.log_evidence(fitted)["hold"]
        print("| %d | %d | %.3f | %.3f | %+.3f |" % (i, n, exact, laplace, laplace - exact))
    print()


def simulate_trend(kind: str, n: int, rng) -> np.ndarray:
    t = np.arange(n + 12, dtype=float)
    if kind == "straight":
        slope = np.full(n + 12, 0.5)
    elif kind == "one change":
        slope = np.where(t < 0.6 * n, 0.8, -0.2)
    else:
        slope = 0.3 + np.cumsum(rng.normal(0, 0.05, n + 12))
    return 100 + np.cumsum(slope)


def check_changepoints(replicates: int) -> None:
    print("## The changepoint prior scale chosen by the evidence\n")
    scales = (0.005, 0.05, 0.5)
    rows = []
    rng = np.random.default_rng(2)
    for kind in ("straight", "one change", "random-walk slope"):
        for r in range(replicates):
            n = 96
            trend = simulate_trend(kind, n, rng)
            month = np.arange(n + 12)
            y = trend + 6 * np.sin(2 * np.pi * month / 12) + rng.normal(0, 2.0, n + 12)
            observed = observations(y[:n])
            future = pd.DataFrame({"ds": pd.date_range("1990-01-01", periods=n + 12, freq="MS")})
            errors, hold, integrate = [], [], []
            for scale in scales:
                fitted = fit_observations(BASE.replace(changepoint_prior_scale=scale), observed, warn=False)
                parts = fitted._parts(future, future["ds"], fitted.scaling.t(future["ds"]))
                errors.append(float(np.sqrt(np.mean((parts.trend * fitted.scaling.y_scale - trend) ** 2))))
                e = proto.log_evidence(fitted)
                hold.append(e["hold"])
                integrate.append(e["integrate"])
            best = int(np.argmin(errors))
            rows.append(dict(kind=kind, best=scales[best], hold=scales[int(np.argmax(hold))],
                             integrate=scales[int(np.argmax(integrate))],
                             hold_error=errors[int(np.argmax(hold))], integrate_error=errors[int(np.argmax(integrate))],
                             best_error=errors[best], default_error=errors[1]))
    table = pd.DataFrame(rows)
    print("| series | rule | chose 0.005 / 0.05 / 0.5 | chose the best scale | trend RMSE of its choice |")
    print("|---|---|---|---|---|")
    for kind, part in table.groupby("kind", sort=False):
        for rule in ("best", "hold", "integrate"):
            counts = [int((part[rule] == s).sum()) for s in scales]
            right = int((part[rule] == part["best"]).sum())
            error = part["%s_error" % rule].mean()
            print("| %s | %s | %s | %d of %d | %.2f |" % (kind, rule, " / ".join(map(str, counts)), right, len(part),
                                                         error))
        print("| %s | always 0.05 | | %d of %d | %.2f |" % (kind, int((part["best"] == 0.05).sum()), len(part),
                                                           part["default_error"].mean()))
    print()


def check_modes(replicates: int) -> None:
    print("## The seasonality mode chosen by the evidence\n")
    structures = {"additive": dict(), "multiplicative": dict(seasonality_mode="multiplicative"),
                  "log": dict(transform="log")}
    rng = np.random.default_rng(3)
    print("| generated | chose additive / multiplicative / log (integrate) | (hold) |\n|---|---|---|")
    for kind in ("additive", "multiplicative", "log"):
        chosen_i, chosen_h = [], []
        for r in range(replicates):
            n = 120
            month = np.arange(n)
            level = 50 * np.exp(0.012 * month)  # the level more than quadruples
            season = np.sin(2 * np.pi * month / 12) + 0.5 * np.cos(4 * np.pi * month / 12)
            if kind == "additive":
                y = level + 10 * season + rng.normal(0, 2.0, n)
            elif kind == "multiplicative":
                y = level * (1 + 0.2 * season) + rng.normal(0, 2.0, n)
            else:
                y = level * np.exp(0.2 * season + rng.normal(0, 0.04, n))
            observed = observations(y)
            hold, integrate = {}, {}
            for name, changes in structures.items():
                fitted = fit_observations(BASE.replace(**changes), observed, warn=False)
                e = proto.log_evidence(fitted)
                hold[name], integrate[name] = e["hold"], e["integrate"]
            chosen_i.append(max(integrate, key=integrate.get))
            chosen_h.append(max(hold, key=hold.get))
        print("| %s | %s | %s |" % (kind, " / ".join(str(chosen_i.count(s)) for s in structures),
                                    " / ".join(str(chosen_h.count(s)) for s in structures)))
    print()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--replicates", type=int, default=40)
    parser.add_argument("--checks", nargs="+", default=["exact", "changepoints", "modes"])
    args = parser.parse_args(argv)
    warnings.simplefilter("ignore")
    for check in args.checks:
        dict(exact=check_exact, changepoints=check_changepoints, modes=check_modes)[check](args.replicates)


if __name__ == "__main__":
    main()
