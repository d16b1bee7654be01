"""High-frequency series: hourly, daily and weekly, simulated, against seasonal naive and MSTL.

Each kind is a set of simulated series with the features of real ones (none of them read from a
collection):

- ``hourly``: eight weeks of hours; a daily shape that differs between weekdays and weekends, a
  level that wanders (a random walk), noise; forecast 48 hours ahead;
- ``daily``: three years of days; a weekly and a yearly cycle, a level and slope that drift;
  forecast 28 days ahead;
- ``weekly``: five years of weeks; a yearly cycle, a wandering level with a slope that turns;
  forecast 26 weeks ahead.

Each series is forecast from the last `origins` origins, one horizon apart. Methods: the
package's defaults and automatic mode (backtested at the horizon), seasonal naive (the shortest
cycle), and statsforecast's MSTL (every cycle: 24 and 168, 7 and 365, 52) and AutoETS (its
season at most 24, as statsforecast allows). Measures: MASE (scaled by the in-sample seasonal
naive error of the shortest cycle) of each method relative to seasonal naive's, the mean of the
per-forecast ratios; the 80% coverage; the median seconds per forecast.

    python benchmarks/high_frequency.py [--series 4] [--origins 2] [--workers 2]
"""
from __future__ import annotations

import argparse
import multiprocessing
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
METHODS = ("defaults", "auto", "snaive", "mstl", "autoets")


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


def forecast(method: str, history: pd.DataFrame, future: pd.DataFrame, kind: str):
    freq, _, h, cycles = KINDS[kind]
    y = history["y"].to_numpy()
    if method in ("defaults", "auto"):
        from rizizadi_morvane import Forecaster

        model = Forecaster(seed=0, backtest_horizon=h, auto=method == "auto").fit(history)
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
    return out["mean"], out["lo-80"], out["hi-80"]


def one(task):
    kind, seed, origin, method = task
    warnings.simplefilter("ignore")
    _, n, h, cycles = KINDS[kind]
    table = simulate(kind, seed)
    end = n + origin * h
    history, actual = table.iloc[:end], table["y"].to_numpy()[end:end + h]
    clock = time.perf_counter()
    try:
        mean, lo, hi = forecast(method, history, table[["ds"]].iloc[end:end + h], kind)
    except Exception as error:  # reported, not hidden
        print("%s %s seed %d origin %d failed: %s" % (method, kind, seed, origin, error))
        return None
    seconds = time.perf_counter() - clock
    y = history["y"].to_numpy()
    m = cycles[0]
    scale = float(np.mean(np.abs(y[m:] - y[:-m])))
    return dict(kind=kind, seed=seed, origin=origin, method=method, seconds=seconds,
                mase=float(np.mean(np.abs(actual - np.asarray(mean)))) / scale,
                coverage=float(np.mean((actual >= np.asarray(lo)) & (actual <= np.asarray(hi)))))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--series", type=int, default=4)
    parser.add_argument("--origins", type=int, default=2)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--methods", nargs="+", default=list(METHODS), choices=METHODS)
    parser.add_argument("--kinds", nargs="+", default=list(KINDS), choices=list(KINDS))
    args = parser.parse_args(argv)
    tasks = [(kind, seed, origin, method) for kind in args.kinds for seed in range(args.series)
             for origin in range(args.origins) for method in args.methods]
    with multiprocessing.get_context("fork").Pool(args.workers) as pool:
        rows = [r for r in pool.map(one, tasks, chunksize=1) if r is not None]
    results = pd.DataFrame(rows)
    naive = results[results["method"] == "snaive"].set_index(["kind", "seed", "origin"])["mase"]
    results["relative"] = results["mase"].to_numpy() / naive.reindex(
        pd.MultiIndex.from_frame(results[["kind", "seed", "origin"]])).to_numpy()
    print("| method | %s | all | 80%% coverage | median seconds |" % " | ".join(args.kinds))
    print("|---" * (len(args.kinds) + 4) + "|")
    for method in args.methods:
        chosen = results[results["method"] == method]
        cells = ["%.3f" % chosen.loc[chosen["kind"] == kind, "relative"].mean() for kind in args.kinds]
        print("| %s | %s | %.3f | %.0f%% | %.3f |" % (method, " | ".join(cells), chosen["relative"].mean(),
                                                     100 * chosen["coverage"].mean(), chosen["seconds"].median()))


if __name__ == "__main__":
    main()
