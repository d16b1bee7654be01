"""Forecast accuracy on sub-daily series: the model's defaults against seasonal naive and MSTL.

The series are simulated, so that their structure is known and varied: half-hourly and hourly
loads whose daily shape differs between weekdays and weekends (office and traffic patterns),
one whose days all share a shape (the weekend only lower), and a smooth hourly cycle without a
weekly pattern; each with a slow drift, autocorrelated noise and a little white noise. Every
kind is drawn with several seeds. Each series is cut one week before its end and the week is
forecast; the table reports MASE (the absolute error over the history's in-sample mean absolute
error of the naive forecast one day back) by kind and method, and the seconds per series.

Methods: the seasonal naive forecast one day back and one week back; statsforecast's MSTL with
a daily and a weekly season (its default trend forecaster); the model with its daily
seasonality at order 4 and one shape for all days, the weekly one at order 3 (the defaults before
they grew with the observations a day); and the model's defaults.

Runs in the benchmarks' environment (statsforecast needs pandas below 3)::

    .venv-bench-3.11/bin/python benchmarks/subdaily_benchmark.py [--seeds 5]
"""
from __future__ import annotations

import argparse
import time
import warnings

import numpy as np
import pandas as pd

from rizizadi_morvane import Forecaster


def bump(hours, centre, width):
    return np.exp(-0.5 * ((hours - centre) / width) ** 2)


def shapes(kind, hours, weekend):
    """The daily shape at `hours` (0-24) of weekdays and weekends, by kind."""
    if kind == "office":      # two working peaks; a flat, low weekend with a midday rise
        weekday = 0.2 + 1.0 * bump(hours, 9.0, 1.5) + 0.8 * bump(hours, 14.0, 2.0) + 0.9 * bump(hours, 18.5, 1.2)
        weekend_shape = 0.15 + 0.35 * bump(hours, 13.0, 3.0)
    elif kind == "traffic":   # sharp rush hours on weekdays, one broad afternoon hump at weekends
        weekday = 0.1 + 1.2 * bump(hours, 8.0, 0.8) + 1.0 * bump(hours, 17.5, 1.0) + 0.3 * bump(hours, 12.5, 3.0)
        weekend_shape = 0.1 + 0.7 * bump(hours, 14.0, 3.5)
    elif kind == "same_shape":  # every day the same shape, weekends 30% lower
        weekday = 0.3 + 1.0 * bump(hours, 12.0, 3.0) + 0.5 * bump(hours, 19.0, 1.5)
        weekend_shape = 0.7 * weekday
    else:                     # "smooth": a daily sine, no weekly pattern
        weekday = 1.0 + 0.8 * np.sin(2 * np.pi * (hours - 9.0) / 24.0)
        weekend_shape = weekday
    return np.where(weekend, weekend_shape, weekday)


def simulate(kind, per_day, weeks, seed):
    """One series of `weeks` weeks, `per_day` observations a day, starting on a Monday."""
    rng = np.random.default_rng(seed)
    n = weeks * 7 * per_day
    dates = pd.date_range("2023-01-02", periods=n, freq=pd.Timedelta(days=1) / per_day)
    hours = np.asarray(dates.hour + dates.minute / 60.0, dtype=float)
    weekend = np.asarray(dates.day_of_week >= 5)
    days = np.arange(n) / per_day
    level = 10.0 + 0.01 * days + 0.5 * np.sin(2 * np.pi * days / 365.25)
    noise = np.zeros(n)
    phi = 0.97 ** (48.0 / per_day)  # the same persistence per hour whatever the sampling
    shocks = rng.normal(0.0, 0.25 * np.sqrt(1 - phi ** 2), n)
    for i in range(1, n):
        noise[i] = phi * noise[i - 1] + shocks[i]
    y = level + 4.0 * shapes(kind, hours, weekend) + noise + rng.normal(0.0, 0.08, n)
    return pd.DataFrame({"ds": dates, "y": y})


KINDS = [("office", 48, 8), ("traffic", 24, 12), ("same_shape", 48, 8), ("smooth", 24, 8)]


def mase(actual, forecast, history, per_day):
    scale = np.mean(np.abs(history[per_day:] - history[:-per_day]))
    return float(np.mean(np.abs(actual - forecast)) / scale)


def ours(train, horizon, **options):
    model = Forecaster(uncertainty_samples=0, **options).fit(train)
    future = model.make_future_dates(horizon)
    return model.predict(future, intervals=False)["yhat"].to_numpy(), model


def mstl(train, horizon, per_day):
    from statsforecast import StatsForecast
    from statsforecast.models import MSTL

    frame = train.assign(unique_id="s")
    engine = StatsForecast(models=[MSTL(season_length=[per_day, 7 * per_day])], freq=pd.infer_freq(train["ds"][:10]),
                           n_jobs=1)
    return engine.forecast(df=frame, h=horizon)["MSTL"].to_numpy()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=5)
    parser.add_argument("--out", help="CSV of the per-series results")
    args = parser.parse_args()
    warnings.simplefilter("ignore")
    rows = []
    for kind, per_day, weeks in KINDS:
        for seed in range(args.seeds):
            table = simulate(kind, per_day, weeks, seed)
            horizon = 7 * per_day
            train, test = table.iloc[:-horizon], table.iloc[-horizon:]
            history, actual = train["y"].to_numpy(), test["y"].to_numpy()
            results = {
                "naive (day)": (np.tile(history[-per_day:], 7), 0.0),
                "naive (week)": (history[-horizon:], 0.0),
            }
            clock = time.perf_counter()
            results["MSTL"] = (mstl(train, horizon, per_day), time.perf_counter() - clock)
            clock = time.perf_counter()
            forecast, _ = ours(train, horizon, daily_seasonality=4, weekly_seasonality=3)
            results["before (4, one shape, weekly 3)"] = (forecast, time.perf_counter() - clock)
            clock = time.perf_counter()
            forecast, model = ours(train, horizon)
            results["defaults"] = (forecast, time.perf_counter() - clock)
            split = "daily_weekdays" in model.seasonalities_
            for method, (forecast, seconds) in results.items():
                rows.append(dict(kind="%s (%d a day)" % (kind, per_day), seed=seed, method=method,
                                 mase=mase(actual, forecast, history, per_day), seconds=seconds, split=split))
    frame = pd.DataFrame(rows)
    if args.out:
        frame.to_csv(args.out, index=False)
    methods = list(dict.fromkeys(frame["method"]))
    table = frame.pivot_table(index="kind", columns="method", values="mase", aggfunc="mean", sort=False)[methods]
    table.loc["all"] = frame.groupby("method")["mase"].mean()[methods]
    seconds = frame.groupby("method")["seconds"].median()[methods]
    split = frame.loc[frame["method"] == "defaults"].groupby("kind", sort=False)["split"].mean()
    print("MASE, one week ahead, mean over %d seeds\n" % args.seeds)
    print("| series | " + " | ".join(methods) + " | weekday/weekend split |")
    print("|---" * (len(methods) + 2) + "|")
    for kind, values in table.iterrows():
        print("| %s | %s | %s |" % (kind, " | ".join("%.3f" % v for v in values),
                                  "%.0f%%" % (100 * split[kind]) if kind in split.index else ""))
    print("| median seconds a series | %s | |" % " | ".join("%.3f" % v for v in seconds))


if __name__ == "__main__":
    main()
