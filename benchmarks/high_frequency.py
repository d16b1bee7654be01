"""High-frequency series: hourly, daily and weekly, simulated and real, against seasonal naive and
MSTL.

Simulated series have the features of real ones (none of them read from a collection):

- ``hourly``: eight weeks of hours; a daily shape that differs between weekdays and weekends, a
  level that wanders (a random walk), noise; forecast 48 hours ahead;
- ``daily``: three years of days; a weekly and a yearly cycle, a level and slope that drift;
  forecast 28 days ahead;
- ``weekly``: five years of weeks; a yearly cycle, a wandering level with a slope that turns;
  forecast 26 weeks ahead.

Real series come from packages on PyPI (none from a forecasting competition collection; the
loaders are ``selection_high_frequency.load_real``): half-hourly electricity demand of Victoria in
2014 (the last 12 weeks, one day ahead), hourly temperature at Newark airport in 2013 (8 weeks,
48 hours), daily page views of a blog, daily maximum temperatures in Melbourne 1981-1990 and daily
US births 1985-1988 (28 days each) and weekly Mauna Loa CO2 1992-2001 (26 weeks). (Weekly US
gasoline supply, in the set at first, is left out: it is the same series as one of the collections
held out to judge the package.)

The forecast origins, the same for every method, were fixed before any method was scored
under them (``--scheme``):

- ``spread`` (the default): each real series is forecast from 8 origins, the last leaving exactly
  one horizon at the end of its data, the others stepping back by one horizon or an eighth of
  the data's last year (of its last half, where that is shorter), whichever is longer: the
  half-hourly electricity demand every 22.8 days over its last 26 weeks, the hourly temperature
  every 22.7 days, the blog one horizon (28 days) apart, the Melbourne temperatures and the births
  every 45 days over their last year, CO2 one horizon (26 weeks) apart over four
  years. The sub-daily series are fitted on a window of fixed length before each origin (12 weeks
  of demand, 8 weeks of temperature), the others on all their
  data before it. The simulated series are 8 of each kind (seeds 0 to 7), each forecast from 3
  origins one horizon apart. 120 forecasts: 72 simulated, 48 real.
- ``consecutive``: the earlier set, each series forecast from its last `--origins` origins one
  horizon apart (``--series 4 --origins 3``: 57 forecasts); the three origins of a real series
  fall in one stretch (the electricity demand's in the week between Christmas and New Year).

Methods: the package's defaults and automatic mode (backtested at the horizon), the defaults
with the residuals' autoregression of the release before (``defaults_ar``,
``residual_ar='seasonal'`` given), seasonal naive (the shortest cycle), and statsforecast's MSTL
(every cycle: 24 and 168, 7 and 365, 52) and AutoETS (its season at most 24, as statsforecast
allows). Measures: MASE (scaled by the in-sample seasonal naive error of the shortest cycle) of
each method relative to seasonal naive's, the geometric mean of the per-forecast ratios by kind
and over all forecasts; the 80% coverage; the mean scaled interval score of the 80% interval
(MSIS, on the scale of MASE); the median seconds per forecast.

    python benchmarks/high_frequency.py [--scheme spread] [--workers 2] [--no-real]
    python benchmarks/high_frequency.py --scheme consecutive --series 4 --origins 3
"""
from __future__ import annotations

import argparse
import multiprocessing
import os
import sys
import time
import warnings

import numpy as np
import pandas as pd

KINDS = {
    # name: (pandas frequency, observations, horizon, cycles in observations)
    "hourly": ("h", 24 * 7 * 8, 48, (24, 168)),
    "daily": ("D", 3 * 365, 28, (7, 365)),
    "weekly": ("W-SUN", 5 * 52, 26, (52,)),
}
METHODS = ("defaults", "defaults_ar", "auto", "snaive", "mstl", "autoets")
# The real series: name -> (pandas frequency, horizon, cycles in observations).
REAL = {
    "elecdemand (half-hourly)": ("30min", 48, (48, 336)),
    "newark temperature (hourly)": ("h", 48, (24, 168)),
    "blog views (daily)": ("D", 28, (7,)),
    "melbourne temperature (daily)": ("D", 28, (7, 365)),
    "births (daily)": ("D", 28, (7, 365)),
    "co2 (weekly)": ("W-SAT", 26, (52,)),
}
# The spread scheme: origins per real series, simulated series per kind and their origins, and
# the windows the sub-daily series are fitted on (observations before the origin).
SPREAD_ORIGINS = 8
SPREAD_SERIES = 8
SPREAD_SIMULATED_ORIGINS = 3
WINDOWS = {"elecdemand (half-hourly)": 12 * 7 * 48, "newark temperature (hourly)": 8 * 7 * 24}
# Observations in 52 weeks, by the series' pandas frequency.
YEAR = {"30min": 52 * 7 * 48, "h": 52 * 7 * 24, "D": 364, "W-SAT": 52}


def relative_to_seasonal_naive(results: pd.DataFrame) -> np.ndarray:
    """Each forecast's MASE over seasonal naive's on the same series and origin."""
    keys = ["kind", "seed", "origin"]
    naive = results[results["method"] == "snaive"].set_index(keys)["mase"]
    return results["mase"].to_numpy() / naive.reindex(pd.MultiIndex.from_frame(results[keys])).to_numpy()


def simulate(kind: str, seed: int) -> pd.DataFrame:
    freq, n, h, _ = KINDS[kind]
    rng = np.random.default_rng(seed)
    total = n + 3 * h
    dates = pd.date_range("2015-01-05", periods=total, freq=freq)
    if kind == "hourly":
        hour = dates.hour.to_numpy()
        weekend = dates.dayofweek.to_numpy() >= 5
        weekday_shape = 20 * np.exp(-0.5 * ((hour - 9) / 2.0) ** 2) + 25 * np.exp(-0.5 * ((hour - 18) / 2.5) ** 2)
        weekend_shape = 15 * np.exp(-0.5 * ((hour - 13) / 4.0) ** 2)
        level = 100 + np.cumsum(rng.normal(0, 0.4, total))
        y = level + np.where(weekend, weekend_shape, weekday_shape) + rng.normal(0, 3, total)
    elif kind == "daily":
        day = dates.dayofyear.to_numpy()
        slope = 0.02 + np.cumsum(rng.normal(0, 0.002, total))
        level = 200 + np.cumsum(slope + rng.normal(0, 0.5, total))
        y = (level + 15 * np.sin(2 * np.pi * day / 365.25) + 8 * (dates.dayofweek.to_numpy() >= 5)
             + rng.normal(0, 4, total))
    else:
        week = dates.isocalendar().week.to_numpy().astype(float)
        slope = 0.3 + np.cumsum(rng.normal(0, 0.03, total))
        level = 500 + np.cumsum(slope + rng.normal(0, 2.0, total))
        y = level + 40 * np.sin(2 * np.pi * week / 52.18) + 15 * np.cos(4 * np.pi * week / 52.18) \
            + rng.normal(0, 6, total)
    return pd.DataFrame({"ds": dates, "y": y})


def forecast(method: str, history: pd.DataFrame, future: pd.DataFrame, h: int, cycles):
    y = history["y"].to_numpy()
    if method in ("defaults", "defaults_ar", "auto"):
        from rizizadi_morvane import Forecaster

        options = dict(residual_ar="seasonal") if method == "defaults_ar" else {}
        model = Forecaster(seed=0, backtest_horizon=h, auto=method == "auto", **options).fit(history)
        out = model.predict(future)
        return out["yhat"].to_numpy(), out["yhat_lower"].to_numpy(), out["yhat_upper"].to_numpy()
    if method == "snaive":
        from rizizadi_morvane.classical import SeasonalNaive

        out = SeasonalNaive(cycles[0]).fit(y).predict(h)
        return out["yhat"].to_numpy(), out["yhat_lower"].to_numpy(), out["yhat_upper"].to_numpy()
    from statsforecast import models

    if method == "mstl":
        model = models.MSTL(season_length=list(cycles))
    else:
        model = models.AutoETS(season_length=cycles[0] if cycles[0] <= 24 else 1)
    out = model.forecast(y=y, h=h, level=[80])
    return np.asarray(out["mean"]), np.asarray(out["lo-80"]), np.asarray(out["hi-80"])


def series_table(kind: str, seed: int, origins: int, whole: bool = False):
    """The series (its history and the values after the last origin; `whole`: all the data a
    real one has), its horizon and cycles."""
    if kind in KINDS:
        _, n, h, cycles = KINDS[kind]
        return simulate(kind, seed).iloc[:n + origins * h].reset_index(drop=True), h, cycles
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from selection_high_frequency import load_real

    _, h, cycles = REAL[kind]
    return load_real(kind, whole), h, cycles


def spread_origins(kind: str, n: int) -> list:
    """The spread scheme's origins of a real series of `n` observations (the observations before
    each), oldest first: :data:`SPREAD_ORIGINS` of them, the last leaving one horizon, stepping back
    by one horizon or an eighth of the last year (of the last half of the data where that is
    shorter), whichever is longer."""
    freq, h, _ = REAL[kind]
    step = max(h, min(n // 2, YEAR[freq]) // SPREAD_ORIGINS)
    return [n - h - k * step for k in range(SPREAD_ORIGINS)][::-1]


def origin_window(task):
    """The history before the task's origin and the values of the horizon after it."""
    kind, seed, origin, method, origins, scheme = task
    spread_real = scheme == "spread" and kind in REAL
    table, h, cycles = series_table(kind, seed, origins, whole=spread_real)
    if spread_real:
        end = spread_origins(kind, len(table))[origin]
        start = max(end - WINDOWS.get(kind, end), 0)
    else:
        end, start = len(table) - (origins - origin) * h, 0
    history = table.iloc[start:end].reset_index(drop=True)
    return table, history, end, h, cycles


def one(task):
    kind, seed, origin, method, origins, scheme = task
    warnings.simplefilter("ignore")
    table, history, end, h, cycles = origin_window(task)
    actual = table["y"].to_numpy()[end:end + h]
    future = table[["ds"]].iloc[end:end + h].reset_index(drop=True)
    clock = time.perf_counter()
    try:
        mean, lo, hi = forecast(method, history, future, h, cycles)
    except Exception as error:  # reported, not hidden
        print("%s %s seed %d origin %d failed: %s" % (method, kind, seed, origin, error), file=sys.stderr)
        return None
    seconds = time.perf_counter() - clock
    y = history["y"].to_numpy()
    m = cycles[0]
    scale = float(np.mean(np.abs(y[m:] - y[:-m])))
    lo, hi = np.asarray(lo, dtype=float), np.asarray(hi, dtype=float)
    score = (hi - lo) + 10.0 * np.maximum(lo - actual, 0.0) + 10.0 * np.maximum(actual - hi, 0.0)
    return dict(kind=kind, real=kind not in KINDS, seed=seed, origin=origin, method=method, seconds=seconds,
                mase=float(np.mean(np.abs(actual - np.asarray(mean)))) / scale, msis=float(np.mean(score)) / scale,
                coverage=float(np.mean((actual >= lo) & (actual <= hi))))


def geometric_mean(values) -> float:
    return float(np.exp(np.mean(np.log(np.asarray(values, dtype=float)))))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scheme", choices=("spread", "consecutive"), default="spread")
    parser.add_argument("--series", type=int, help="simulated series of each kind (spread: 8)")
    parser.add_argument("--origins", type=int, help="origins of each series (spread: 8 real, 3 simulated)")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--methods", nargs="+", default=list(METHODS), choices=METHODS)
    parser.add_argument("--kinds", nargs="+", default=list(KINDS) + list(REAL), choices=list(KINDS) + list(REAL))
    parser.add_argument("--no-real", action="store_true", help="the simulated series only")
    parser.add_argument("--out", help="pickle of the per-forecast results")
    args = parser.parse_args(argv)
    kinds = [kind for kind in args.kinds if not (args.no_real and kind in REAL)]
    spread = args.scheme == "spread"
    series = args.series or (SPREAD_SERIES if spread else 4)
    simulated_origins = args.origins or (SPREAD_SIMULATED_ORIGINS if spread else 3)
    real_origins = SPREAD_ORIGINS if spread else simulated_origins
    tasks = [(kind, seed, origin, method, simulated_origins, args.scheme) for kind in kinds
             for seed in (range(series) if kind in KINDS else [0])
             for origin in range(simulated_origins if kind in KINDS else real_origins) for method in args.methods]
    with multiprocessing.get_context("fork").Pool(args.workers) as pool:
        rows = [r for r in pool.map(one, tasks, chunksize=1) if r is not None]
    results = pd.DataFrame(rows)
    if args.out:
        results.to_pickle(args.out)
    results["relative"] = relative_to_seasonal_naive(results)
    kinds = list(dict.fromkeys(results["kind"]))
    print("| method | %s | all | simulated | real | 80%% coverage | MSIS | median seconds |" % " | ".join(kinds))
    print("|---" * (len(kinds) + 7) + "|")
    for method in args.methods:
        chosen = results[results["method"] == method]
        cells = ["%.3f" % geometric_mean(chosen.loc[chosen["kind"] == kind, "relative"]) for kind in kinds]
        real = chosen[chosen["real"]]
        print("| %s | %s | %.3f | %.3f | %s | %.0f%% | %.2f | %.3f |"
              % (method, " | ".join(cells), geometric_mean(chosen["relative"]),
                 geometric_mean(chosen.loc[~chosen["real"], "relative"]),
                 "%.3f" % geometric_mean(real["relative"]) if len(real) else "-", 100 * chosen["coverage"].mean(),
                 chosen["msis"].mean(), chosen["seconds"].median()))


if __name__ == "__main__":
    main()
