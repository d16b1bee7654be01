"""Calibration of the posterior's normal approximation on simulated series with known effects.

Each case simulates `--series` daily series from the model's own family, with known effects:

- a regressor (standard normal values, standardised by the model) of effect 1.5 per unit
  (additive, in the units of y) or 0.05 per unit (multiplicative, a fraction of the trend);
- an event on 12 random days (a "holiday") of effect -4 (additive) or -0.15 (multiplicative);
- a weekly cycle of known shape (zero mean over the week, amplitude 2 or 0.08 of the trend);
- a trend that is a straight line, or one with two changes of slope ("with changepoints");
- normal noise of scale 1.

The model is ``Forecaster(interval_width=0.9, interval_method='simulation', residual_ar=None,
yearly_seasonality=False)`` with the regressor and the event added in the case's mode (the
weekly seasonality in that mode too). For each series the script records whether the 90%
intervals of ``regressor_coefficients()`` and of the event's coefficient hold the true effects,
and whether the weekly component's 90% band (``weekly_lower``/``weekly_upper``) holds the true
weekly effect at five dates of the history (the first, a quarter in, the middle, three quarters
in and the last). A calibrated approximation covers 90%; with 240 series per case the
binomial standard error of a coverage is about 2 points.

    python benchmarks/posterior_calibration.py [--series 40] [--seed 0]

Prints one row per case: series, the coverage of the regressor's, the event's and the weekly
band's intervals, and the mean interval width relative to the true standard deviation of the
estimates across series (the empirical spread of coef - truth).
"""
from __future__ import annotations

import argparse
import time
import warnings

import numpy as np
import pandas as pd

from rizizadi_morvane import Forecaster
from rizizadi_morvane.posterior import coefficient_table

CASES = [
    # name, mode, days, changepoints
    ("additive, short, no changepoints", "additive", 120, False),
    ("additive, short, with changepoints", "additive", 120, True),
    ("additive, long, with changepoints", "additive", 730, True),
    ("multiplicative, short, no changepoints", "multiplicative", 120, False),
    ("multiplicative, short, with changepoints", "multiplicative", 120, True),
    ("multiplicative, long, with changepoints", "multiplicative", 730, True),
]
WEEKLY_SHAPE = np.array([0.9, 0.4, -0.1, -0.5, -0.8, -0.3, 0.4])
WEEKLY_SHAPE = WEEKLY_SHAPE - WEEKLY_SHAPE.mean()


def simulate(rng: np.random.Generator, mode: str, days: int, changepoints: bool):
    """One series and its truths: the regressor's and the event's effects, the weekly effect."""
    ds = pd.date_range("2021-01-04", periods=days, freq="D")  # a Monday
    t = np.arange(days) / days
    trend = 50.0 + 10.0 * t
    if changepoints:
        for at, change in ((rng.uniform(0.2, 0.45), rng.normal(0, 20)), (rng.uniform(0.55, 0.8), rng.normal(0, 20))):
            trend += change * np.maximum(t - at, 0.0)
    x = rng.normal(0.0, 1.0, days)
    event_days = np.sort(rng.choice(days, 12, replace=False))
    event = np.zeros(days)
    event[event_days] = 1.0
    weekly = WEEKLY_SHAPE[np.arange(days) % 7]
    if mode == "additive":
        effects = dict(x=1.5, event=-4.0)
        weekly_effect = 2.0 * weekly
        y = trend + effects["x"] * x + effects["event"] * event + weekly_effect
    else:
        effects = dict(x=0.05, event=-0.15)
        weekly_effect = 0.08 * weekly
        y = trend * (1.0 + effects["x"] * x + effects["event"] * event + weekly_effect)
    y = y + rng.normal(0.0, 1.0, days)
    table = pd.DataFrame({"ds": ds, "y": y, "x": x})
    return table, ds[event_days], effects, weekly_effect


def one_series(rng, mode, days, changepoints):
    table, event_dates, effects, weekly_effect = simulate(rng, mode, days, changepoints)
    model = (Forecaster(interval_width=0.9, interval_method="simulation", residual_ar=None, yearly_seasonality=False,
                        seasonality_mode=mode, uncertainty_samples=200, seed=0)
             .add_regressor("x", mode=mode).add_event("holiday", list(event_dates), mode=mode))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(table)
    table_x = model.regressor_coefficients().iloc[0]
    table_all = coefficient_table(model.fitted_.model)
    event_row = table_all[table_all["name"] == "holiday"].iloc[0]
    rows = np.array([0, days // 4, days // 2, 3 * days // 4, days - 1])
    forecast = model.predict(table.iloc[rows].reset_index(drop=True))
    true_weekly = weekly_effect[rows]
    inside_weekly = (forecast["weekly_lower"].to_numpy() <= true_weekly) & (true_weekly <= forecast["weekly_upper"].to_numpy())
    return dict(
        x_in=table_x["lower"] <= effects["x"] <= table_x["upper"], x_err=table_x["coef"] - effects["x"],
        x_half=(table_x["upper"] - table_x["lower"]) / 2,
        event_in=event_row["lower"] <= effects["event"] <= event_row["upper"],
        event_err=event_row["coef"] - effects["event"], event_half=(event_row["upper"] - event_row["lower"]) / 2,
        weekly_in=inside_weekly.mean())


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--series", type=int, default=40, help="series per case")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)
    z = 1.6448536269514722
    print("| case | series | regressor 90% coverage | event 90% coverage | weekly band 90% coverage | "
          "regressor width / true spread | event width / true spread | seconds |")
    print("|---|---|---|---|---|---|---|---|")
    totals = []
    for name, mode, days, changepoints in CASES:
        clock = time.perf_counter()
        results = pd.DataFrame([one_series(rng, mode, days, changepoints) for _ in range(args.series)])
        totals.append(results)
        # The interval's half-width over z is the model's standard error; the spread of the
        # errors across series is the true one.
        x_ratio = (results["x_half"] / z).mean() / results["x_err"].std()
        event_ratio = (results["event_half"] / z).mean() / results["event_err"].std()
        print("| %s | %d | %.1f%% | %.1f%% | %.1f%% | %.2f | %.2f | %.1f |" % (
            name, len(results), 100 * results["x_in"].mean(), 100 * results["event_in"].mean(),
            100 * results["weekly_in"].mean(), x_ratio, event_ratio, time.perf_counter() - clock))
    every = pd.concat(totals)
    print("| all | %d | %.1f%% | %.1f%% | %.1f%% | | | |" % (
        len(every), 100 * every["x_in"].mean(), 100 * every["event_in"].mean(), 100 * every["weekly_in"].mean()))


if __name__ == "__main__":
    main()
