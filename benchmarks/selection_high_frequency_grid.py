"""Fixed settings on the high-frequency series of selection_high_frequency.py: a small grid of
structures (changepoint prior scale x changepoint range, additive) fitted once per forecast,
every extrapolation of each (selection_prototype.extrapolations), scored as the geometric mean
of MASE relative to seasonal naive's.

    python benchmarks/selection_high_frequency_grid.py [--series 4] [--origins 3] [--workers 2]
"""
from __future__ import annotations

import argparse
import multiprocessing
import os
import sys
import warnings

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import high_frequency  # noqa: E402
import selection_high_frequency as hf  # noqa: E402
import selection_prototype as proto  # noqa: E402

GRID = {"cps%g/cr%g" % (scale, span): dict(changepoint_prior_scale=scale, changepoint_range=span)
        for scale in (0.005, 0.05, 0.5) for span in (0.8, 0.95)}
# Slower dampings than the business series' (per observation: 0.999 an hour is about 0.98 a day).
DAMPINGS = proto.DAMPINGS + (0.999, 0.995)
# Fits of the latest stretch only (in days), where a seasonal shape drifts: four weeks of a
# sub-daily series, a year and a half of a daily or weekly one.
RECENT_DAYS = {True: 28, False: 548}


def one(task):
    from rizizadi_morvane.definition import ModelDefinition
    from rizizadi_morvane.fit import Observations, fit_observations, prepare_history

    kind, seed, origin, origins = task
    warnings.simplefilter("ignore")
    table, h, cycles = hf.series_table(kind, seed)
    end = len(table) - (origins - origin) * h
    history, actual = table.iloc[:end].reset_index(drop=True), table["y"].to_numpy()[end:end + h]
    future = table[["ds"]].iloc[end:end + h].reset_index(drop=True)
    y = history["y"].to_numpy()
    m = cycles[0]
    scale = float(np.mean(np.abs(y[m:] - y[:-m])))
    naive = float(np.mean(np.abs(actual - np.tile(y[-m:], -(-h // m))[:h]))) / scale
    base = ModelDefinition(uncertainty_samples=0, interval_method="simulation", residual_ar="seasonal")
    prepared, used = prepare_history(base, history)
    observed = Observations.of(base, prepared, used)
    rows = []
    subdaily = observed.spacing < 1.0
    keep = int(round(RECENT_DAYS[subdaily] / observed.spacing))
    grid = dict(GRID)
    grid.update({"recent/" + name: changes for name, changes in GRID.items() if name.endswith("cr0.8")})
    for name, changes in grid.items():
        part = observed.tail(keep) if name.startswith("recent/") and keep < len(observed.rows) else observed
        fitted = fit_observations(base.replace(**changes), part, warn=False)
        forecasts = proto.extrapolations(fitted, part, future, dampings=DAMPINGS)
        for variant, forecast in zip(proto.variant_names(DAMPINGS), forecasts):
            rows.append(dict(kind=kind, seed=seed, origin=origin, structure=name, variant=variant,
                             relative=float(np.mean(np.abs(actual - forecast))) / scale / naive))
    return rows


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--series", type=int, default=4)
    parser.add_argument("--origins", type=int, default=3)
    parser.add_argument("--workers", type=int, default=2)
    args = parser.parse_args(argv)
    tasks = []
    for kind in list(high_frequency.KINDS) + list(hf.REAL):
        seeds = range(args.series) if kind in high_frequency.KINDS else [0]
        tasks += [(kind, seed, origin, args.origins) for seed in seeds for origin in range(args.origins)]
    with multiprocessing.get_context("fork").Pool(args.workers) as pool:
        rows = [row for part in pool.map(one, tasks, chunksize=1) for row in part]
    results = pd.DataFrame(rows)
    by_kind = results.groupby(["structure", "variant", "kind"])["relative"].apply(lambda r: np.exp(np.log(r).mean()))
    overall = results.groupby(["structure", "variant"])["relative"].apply(lambda r: np.exp(np.log(r).mean()))
    table = by_kind.unstack("kind")
    table["geometric mean"] = overall
    table = table.sort_values("geometric mean")
    pd.set_option("display.width", 250)
    print(table.head(20).round(3).to_string())
    print()
    recent = table[[name.startswith("recent/") for name in table.index.get_level_values(0)]]
    print("fits of the latest stretch only:")
    print(recent.head(5).round(3).to_string())
    slow = table[[v.startswith(("phi0.999/", "phi0.995/")) for v in table.index.get_level_values(1)]]
    print("slow dampings:")
    print(slow.head(5).round(3).to_string())
    print()
    print(table.loc[[("cps0.05/cr0.8", "phi1/seasonal"), ("cps0.5/cr0.95", "phi1e-09/seasonal"),
                     ("cps0.5/cr0.95", "phi0/seasonal")]
                    if ("cps0.5/cr0.95", "phi1e-09/seasonal") in table.index else
                    [("cps0.05/cr0.8", "phi1/seasonal"), ("cps0.5/cr0.95", "phi0/seasonal")]].round(3).to_string())


if __name__ == "__main__":
    main()
