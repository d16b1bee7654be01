"""Coverage of the 80% intervals step by step, on simulated processes whose future is known.

Two monthly processes of 96 observations, forecast 12 months ahead, many replicates each:

- ``stationary``: 100 + 10 sin(2 pi t / 12) + AR(1) noise (coefficient 0.6, innovations of
  standard deviation 2): the error of a forecast levels off after a few steps;
- ``random walk``: 100 + a random walk with drift 0.3 and steps of standard deviation 1
  + 5 sin(2 pi t / 12): the error grows as the square root of the step.

Methods: the defaults (intervals calibrated on the model's own backtest at the horizon), the
automatic mode, and the defaults with simulated intervals. For each: the share of the held-out
values inside the 80% interval at each step, and overall.

    python benchmarks/coverage_by_step.py [--replicates 200] [--workers 2]
"""
from __future__ import annotations

import argparse
import multiprocessing
import time
import warnings

import numpy as np
import pandas as pd

N, H = 96, 12
METHODS = {
    "defaults": dict(backtest_horizon=H),
    "auto": dict(auto=True, backtest_horizon=H),
    "simulated": dict(interval_method="simulation"),
}


def stationary(rng, n):
    u = np.zeros(n)
    e = rng.normal(0.0, 2.0, n)
    for i in range(1, n):
        u[i] = 0.6 * u[i - 1] + e[i]
    t = np.arange(n)
    return 100.0 + 10.0 * np.sin(2 * np.pi * t / 12) + u


def random_walk(rng, n):
    t = np.arange(n)
    return 100.0 + np.cumsum(0.3 + rng.normal(0.0, 1.0, n)) + 5.0 * np.sin(2 * np.pi * t / 12)


PROCESSES = {"stationary": stationary, "random walk": random_walk}


def one(task):
    process, method, seed = task
    from rizizadi_morvane import Forecaster

    warnings.simplefilter("ignore")
    y = PROCESSES[process](np.random.default_rng(seed), N + H)
    dates = pd.date_range("2000-01-01", periods=N + H, freq="MS")
    clock = time.perf_counter()
    model = Forecaster(seed=seed, **METHODS[method]).fit(pd.DataFrame({"ds": dates[:N], "y": y[:N]}))
    forecast = model.predict(pd.DataFrame({"ds": dates[N:]}))
    inside = (y[N:] >= forecast["yhat_lower"].to_numpy()) & (y[N:] <= forecast["yhat_upper"].to_numpy())
    return process, method, inside, time.perf_counter() - clock


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--replicates", type=int, default=200)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--methods", nargs="+", default=list(METHODS), choices=list(METHODS))
    args = parser.parse_args(argv)
    tasks = [(p, m, seed) for seed in range(args.replicates) for p in PROCESSES for m in args.methods]
    with multiprocessing.get_context("fork").Pool(args.workers) as pool:
        results = pool.map(one, tasks, chunksize=4)
    print("| process | method | %s | all | seconds |" % " | ".join("step %d" % (h + 1) for h in range(H)))
    print("|---" * (H + 4) + "|")
    for process in PROCESSES:
        for method in args.methods:
            rows = [r for r in results if r[0] == process and r[1] == method]
            inside = np.array([r[2] for r in rows], dtype=float)
            seconds = np.median([r[3] for r in rows])
            print("| %s | %s | %s | %.1f | %.3f |" % (process, method, " | ".join("%.0f" % (100 * v) for v in
                                                                              inside.mean(axis=0)),
                                                   100 * inside.mean(), seconds))


if __name__ == "__main__":
    main()
