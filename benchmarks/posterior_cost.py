"""What the posterior's approximation costs: in a default fit, and in the components' bands.

1. The fit. The second-order solver returns the approximation from the Hessian and the
   factorisation its last optimality test made, at the cost of one solve with that factor (the
   covariance) and a triangular solve for the held changepoint rates: too little to time apart
   from a fit. What the script times instead is an upper bound: building the approximation
   from scratch at the fitted parameters (``_rizizadi_morvane_second_order.posterior``: one pass
   over the data for the Hessian, its factorisation and inverse, and the Python record), as a
   fit whose point came from another optimizer does, over the time of the default fit
   (``Forecaster().fit``: the model and its backtest refits), on simulated daily and monthly
   series of several lengths. The median ratio bounds what the approximation adds.
2. The bands. ``predict`` of a 365-row forecast of a daily model (trend, yearly and weekly
   seasonalities, a regressor) with and without the components' bands, the difference being
   the bands' time (the trend's simulated paths with drawn parameters, and the linear bands).

    python benchmarks/posterior_cost.py [--series 40] [--repeats 5]
"""
from __future__ import annotations

import argparse
import time
import warnings

import numpy as np
import pandas as pd

import _rizizadi_morvane_second_order as solver
from rizizadi_morvane import Forecaster
from rizizadi_morvane.posterior import Posterior


def series(rng, freq: str, n: int) -> pd.DataFrame:
    t = np.arange(n)
    period = 365.25 if freq == "D" else 12.0
    y = 100 + 0.05 * t + 10 * np.sin(2 * np.pi * t / period) + rng.normal(0, 2, n)
    if freq == "D":
        y += 3 * np.sin(2 * np.pi * t / 7)
    return pd.DataFrame({"ds": pd.date_range("2015-01-01", periods=n, freq=freq), "y": y})


def best_of(function, repeats: int) -> float:
    times = []
    for _ in range(repeats):
        clock = time.perf_counter()
        function()
        times.append(time.perf_counter() - clock)
    return min(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--series", type=int, default=40)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    shapes = [("D", 365), ("D", 730), ("D", 1460), ("MS", 60), ("MS", 120), ("MS", 240)]
    rows = []
    for i in range(args.series):
        freq, n = shapes[i % len(shapes)]
        table = series(rng, freq, n)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            fit = best_of(lambda: Forecaster().fit(table), args.repeats)
            fitted = Forecaster().fit(table).fitted_.model
        build = best_of(lambda: Posterior.from_native(solver.posterior(fitted.params, **fitted.inputs)), args.repeats)
        rows.append(dict(freq=freq, n=n, fit_ms=1e3 * fit, build_ms=1e3 * build, ratio=build / fit))
    table = pd.DataFrame(rows)
    summary = table.groupby(["freq", "n"]).median()
    print("| series | default fit (ms) | approximation built from scratch (ms) | ratio |")
    print("|---|---|---|---|")
    for (freq, n), row in summary.iterrows():
        print("| %s, %d rows | %.1f | %.3f | %.2f%% |" % ("daily" if freq == "D" else "monthly", n, row.fit_ms,
                                                        row.build_ms, 100 * row.ratio))
    print("| all %d series (median) | %.1f | %.3f | %.2f%% |" % (len(table), table.fit_ms.median(),
                                                                 table.build_ms.median(), 100 * table.ratio.median()))

    # The bands of a 365-row forecast.
    n = 1460
    frame = series(rng, "D", n)
    frame["x"] = rng.normal(size=n)
    model = Forecaster(seed=0, interval_method="simulation").add_regressor("x")
    model.fit(frame)
    future = model.make_future_dates(365)
    future["x"] = rng.normal(size=len(future))
    fitted = model.fitted_
    point = fitted._point(fitted.rows_to_predict(future), fitted.rows_to_predict(future)["ds"])
    from rizizadi_morvane.forecast_base import Request
    from rizizadi_morvane.levels import requested_levels
    print()
    print("| 365-row forecast (1000 paths) | ms |")
    print("|---|---|")
    for samples in (1000,):
        request = Request(0.8, samples, 0, requested_levels(0.8, None, None))
        whole = best_of(lambda: model.predict(future), args.repeats)
        bands = best_of(lambda: fitted._component_bands(point, request), args.repeats)
        print("| predict, everything | %.2f |" % (1e3 * whole))
        print("| the components' bands alone (trend paths with drawn parameters, linear bands) | %.2f |" % (1e3 * bands))


if __name__ == "__main__":
    main()
