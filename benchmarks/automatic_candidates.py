"""The automatic mode's candidates, recorded once and combined offline: which candidates, how many
cut-offs and which weights, on the M1 and Tourism collections.

``record`` fits, per series, every candidate of the automatic mode (``automatic.fit_automatic``'s
own pieces: the default with its chosen settings, the other decomposable candidates, the
classical ones) on the training part and at its six cut-offs, and keeps each candidate's test
forecast, its forecasts after each cut-off and its wall time. ``evaluate`` then rebuilds the
combination for any set of candidates, number of (latest) cut-offs and weighting, with intervals
calibrated as the package does (the equal-weight combination's errors at the last three
cut-offs), and scores it (sMAPE, MASE, 80% coverage, MSIS) with the cost of its fits. The
'default' candidate's test forecast is the default single model's point forecast.

    python benchmarks/automatic_candidates.py record --out build/automatic/records.pkl [--subset 40]
    python benchmarks/automatic_candidates.py evaluate build/automatic/records.pkl

Only M1 and Tourism are read (``accuracy_benchmark.load_series``).
"""
from __future__ import annotations

import argparse
import multiprocessing
import os
import pickle
import sys
import time
import warnings
from typing import Dict, List, Sequence

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import accuracy_benchmark as bench  # noqa: E402

CUTOFFS = 6
CALIBRATION_CUTOFFS = 3
# The decomposable candidates recorded beside the package's own: those the automatic mode had
# before the default was among them (a damped and a straight multiplicative trend, flat growth).
FORMER = {"damped": dict(seasonality_mode="multiplicative", damping=0.9), "flat": dict(growth="flat")}


def record_series(series: dict) -> dict:
    from rizizadi_morvane import automatic, classical
    from rizizadi_morvane.definition import ModelDefinition
    from rizizadi_morvane.fit import Observations, prepare_history
    from rizizadi_morvane.rolling import backtest_horizon, cutoffs, fit_with_backtests

    warnings.simplefilter("ignore")
    x, h = series["x"], series["h"]
    history, future = bench.dated(x, h, bench.PANDAS_FREQ[series["freq"]])
    definition = ModelDefinition(auto=True, backtest_horizon=h, seed=0)
    prepared, used = prepare_history(definition, history)
    observed = Observations.of(definition, prepared, used)
    y, lag, n = observed.values, observed.season_length, len(observed.values)
    cuts, horizon = cutoffs(n, backtest_horizon(definition, n, lag), lag, CUTOFFS)
    windows = [observed.head(cut) for cut in cuts]
    positive = bool((y > 0).all())
    default, _ = automatic.default_candidate(definition, observed)
    models = {automatic.DEFAULT_CANDIDATE: default, **automatic.candidate_definitions(definition, positive, FORMER),
              **automatic.candidate_definitions(definition, positive)}
    seasonal = classical.seasonal_applicable(y, lag)
    models.update({name: None for name in automatic.CLASSICAL_CANDIDATES
                   if seasonal or name not in automatic.SEASONAL_ONLY})
    out = dict(id=series["id"], group=bench.group_of(series), x=x, xx=series["xx"], m=series["m"], h=h,
               horizon=horizon, cuts=cuts, candidates={})
    actual = np.array([y[c:c + horizon] for c in cuts]).reshape(len(cuts), horizon)
    out["actual"] = actual
    for name, model in models.items():
        keep = automatic._recent_length(name, lag)
        if keep is not None and keep >= n:
            continue
        clock = time.perf_counter()
        try:
            if model is None:
                fitted = classical.fit_method(name, y, lag)
                test = fitted.mean(h)
                backtests = [classical.fit_method(name, y[:cut], lag).mean(horizon) for cut in cuts]
            else:
                candidate, backtests = fit_with_backtests(name, model, observed, keep, windows, horizon, False,
                                                          automatic.CANDIDATES_NEWTON_BELOW)
                test = candidate.fitted.predict(future, intervals=False)["yhat"].to_numpy()
        except (ValueError, FloatingPointError, np.linalg.LinAlgError):
            continue
        seconds = time.perf_counter() - clock
        out["candidates"][name] = dict(test=np.asarray(test, dtype=float),
                                       backtest=np.asarray(backtests, dtype=float).reshape(len(cuts), horizon),
                                       seconds=seconds, decomposable=model is not None)
    return out


def record(series: List[dict], workers: int) -> List[dict]:
    with multiprocessing.get_context("fork").Pool(workers) as pool:
        return list(pool.imap(record_series, series, chunksize=2))


def weights_of(backtest: np.ndarray, actual: np.ndarray, power: float, trim: float, shrink: float) -> np.ndarray:
    from rizizadi_morvane.automatic import combination_weights

    return combination_weights(backtest, actual, shrink=shrink, power=power, trim=trim)[0]


def evaluate_one(rec: dict, names: Sequence[str], cutoffs: int, power: float, trim: float, shrink: float) -> dict:
    from rizizadi_morvane.calibration import calibrate
    from rizizadi_morvane.transforms import positive_floor

    chosen = [name for name in names if name in rec["candidates"]]
    tests = np.array([rec["candidates"][name]["test"] for name in chosen])
    backtests = np.array([rec["candidates"][name]["backtest"] for name in chosen])
    actual = rec["actual"]
    x, xx, m = rec["x"], rec["xx"], rec["m"]
    k = min(cutoffs, actual.shape[0])
    if actual.shape[0]:
        weights = weights_of(backtests[:, actual.shape[0] - k:], actual[actual.shape[0] - k:], power, trim, shrink)
    else:
        weights = np.full(len(chosen), 1.0 / len(chosen))
    forecast = weights @ tests
    positive = bool((x > 0).all())
    floor = positive_floor(x) if positive else None
    if floor is not None:
        forecast = np.maximum(forecast, floor)
    last = slice(max(actual.shape[0] - CALIBRATION_CUTOFFS, 0), None)
    finite = np.isfinite(backtests[:, last]).all(axis=(1, 2)) if actual.shape[0] else np.ones(len(chosen), bool)
    combined = backtests[finite, last].mean(axis=0) if actual.shape[0] and finite.any() else np.zeros((0, 0))
    if floor is not None and combined.size:
        combined = np.maximum(combined, floor)
    calibration = calibrate(x, combined, actual[last] if combined.size else combined, positive)
    lo, hi = calibration.bounds(forecast, np.arange(1, len(forecast) + 1, dtype=float), 0.8)
    if floor is not None:
        lo, hi = np.maximum(lo, floor), np.maximum(hi, floor)
    n_cuts = actual.shape[0]
    seconds = 0.0
    for name in chosen:
        c = rec["candidates"][name]
        # A decomposable candidate's time is its fits: the history's and one per cut-off.
        seconds += c["seconds"] * ((1 + k) / (1 + n_cuts) if c["decomposable"] and n_cuts else 1.0)
    order = np.argsort(-weights)
    return dict(id=rec["id"], group=rec["group"], smape=bench.smape(xx, forecast), mase=bench.mase(x, xx, forecast, m),
                coverage=100.0 * float(np.mean((xx >= lo) & (xx <= hi))), msis=bench.msis(x, xx, lo, hi, m),
                top_weight=float(weights[order[0]]), seconds=seconds,
                default_weight=float(weights[chosen.index("default")]) if "default" in chosen else 0.0)


def summarise(table: pd.DataFrame, label: str) -> Dict[str, object]:
    out = {"setup": label}
    for measure in ("smape", "mase", "coverage", "msis"):
        for group in bench.GROUPS:
            out["%s %s" % (measure, group)] = table.loc[table["group"] == group, measure].mean()
        out["%s All" % measure] = table[measure].mean()
    out["top weight"] = table["top_weight"].mean()
    out["default weight"] = table["default_weight"].mean()
    out["seconds median"] = table["seconds"].median()
    return out


ALL = ("default", "damped", "straight", "flat", "log_damped", "recent", "theta", "damped_trend", "seasonal_naive",
       "holt_winters")


def setups() -> Dict[str, tuple]:
    """(candidates, cut-offs, power, trim, shrink) by name."""
    without = lambda *names: tuple(n for n in ALL if n not in names)  # noqa: E731
    return {
        "all 10, 6 cut-offs, 1/e^2 trim 1.5": (ALL, 6, 2.0, 1.5, 0.0),
        "all 10, 3 cut-offs, 1/e^2 trim 1.5": (ALL, 3, 2.0, 1.5, 0.0),
        "all 10, 6 cut-offs, 1/e trim 3, shrink 0.25": (ALL, 6, 1.0, 3.0, 0.25),
        "all 10, 3 cut-offs, 1/e trim 3, shrink 0.25": (ALL, 3, 1.0, 3.0, 0.25),
        "without default (before), 3 cut-offs, 1/e trim 3, shrink 0.25": (without("default"), 3, 1.0, 3.0, 0.25),
        "without default, 6 cut-offs, 1/e^2 trim 1.5": (without("default"), 6, 2.0, 1.5, 0.0),
        "without damped, 6, 1/e^2 1.5": (without("damped"), 6, 2.0, 1.5, 0.0),
        "without straight, 6, 1/e^2 1.5": (without("straight"), 6, 2.0, 1.5, 0.0),
        "without flat, 6, 1/e^2 1.5": (without("flat"), 6, 2.0, 1.5, 0.0),
        "without log_damped, 6, 1/e^2 1.5": (without("log_damped"), 6, 2.0, 1.5, 0.0),
        "without recent, 6, 1/e^2 1.5": (without("recent"), 6, 2.0, 1.5, 0.0),
        "without damped and flat, 6, 1/e^2 1.5": (without("damped", "flat"), 6, 2.0, 1.5, 0.0),
        "without damped and flat, 3, 1/e^2 1.5": (without("damped", "flat"), 3, 2.0, 1.5, 0.0),
        "without damped, flat, straight, 6, 1/e^2 1.5": (without("damped", "flat", "straight"), 6, 2.0, 1.5, 0.0),
        "without damped, flat, straight, 3, 1/e^2 1.5": (without("damped", "flat", "straight"), 3, 2.0, 1.5, 0.0),
        "without damped, flat, 6, 1/e^2 1.5 + straight": (without("damped", "flat"), 6, 2.0, 1.5, 0.0),
        "without damped, flat, straight, 6, 1/e trim 3, shrink 0.25": (without("damped", "flat", "straight"), 6, 1.0,
                                                                       3.0, 0.25),
        "all 10, 6, 1/e^4 trim 1.25": (ALL, 6, 4.0, 1.25, 0.0),
        "all 10, 6, 1/e^2 trim 2": (ALL, 6, 2.0, 2.0, 0.0),
        "the default alone": (("default",), 6, 1.0, 3.0, 0.0),
    }


# The setups also scored on each half of the series (alternate series), as a guard against choices
# fitted to noise.
HALVES = ("all 10, 6 cut-offs, 1/e^2 trim 1.5", "without default (before), 3 cut-offs, 1/e trim 3, shrink 0.25",
          "without damped, flat, straight, 6, 1/e^2 1.5", "without damped, flat, 6, 1/e^2 1.5 + straight",
          "the default alone")


def evaluate(records: List[dict], chosen: Sequence[str] = ()) -> None:
    rows = []
    for label, (names, cutoffs, power, trim, shrink) in setups().items():
        if chosen and label not in chosen:
            continue
        table = pd.DataFrame([evaluate_one(rec, names, cutoffs, power, trim, shrink) for rec in records])
        for half, part in (("", table), (" (odd)", table.iloc[1::2]), (" (even)", table.iloc[0::2])):
            if half and label not in HALVES:
                continue
            rows.append(summarise(part, label + half))
    frame = pd.DataFrame(rows)
    for measure, form in (("smape", "%.2f"), ("mase", "%.3f"), ("coverage", "%.1f"), ("msis", "%.3f")):
        print("| %s | %s | All |" % (measure, " | ".join(bench.GROUPS)))
        print("|---" * (len(bench.GROUPS) + 2) + "|")
        for _, row in frame.iterrows():
            print("| %s | %s |" % (row["setup"], " | ".join(form % row["%s %s" % (measure, g)]
                                                          for g in list(bench.GROUPS) + ["All"])))
        print()
    print("| setup | top weight | default's weight | median seconds of the fits |\n|---|---|---|---|")
    for _, row in frame.iterrows():
        print("| %s | %.2f | %.2f | %.4f |" % (row["setup"], row["top weight"], row["default weight"],
                                              row["seconds median"]))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    rec = sub.add_parser("record")
    rec.add_argument("--out", required=True)
    rec.add_argument("--subset", type=int)
    rec.add_argument("--workers", type=int, default=2)
    ev = sub.add_parser("evaluate")
    ev.add_argument("records")
    ev.add_argument("--setups", nargs="*", default=())
    args = parser.parse_args(argv)
    if args.command == "record":
        series = bench.sample(bench.load_series(), args.subset)
        clock = time.perf_counter()
        records = record(series, args.workers)
        os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
        with open(args.out, "wb") as handle:
            pickle.dump(records, handle)
        print("%d series recorded in %.0f s" % (len(records), time.perf_counter() - clock), file=sys.stderr)
    else:
        with open(args.records, "rb") as handle:
            records = pickle.load(handle)
        evaluate(records, args.setups)


if __name__ == "__main__":
    main()
