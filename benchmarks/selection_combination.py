"""The automatic mode's combination, rebuilt offline from the selection study's records: does it
need the level style among its candidates, and do sharper weights discriminate better?

Candidates: decomposable fits recorded by ``default_selection_study.py record`` (the level
style; a damped and a straight multiplicative trend; flat growth; the log scale damped), and the
package's classical methods (Theta, damped trend, seasonal naive, and Holt-Winters where the
classical seasonality test finds a season), fitted here on the history and at the same cut-offs.
The weights are the package's (``automatic.combination_weights``: inverse mean absolute backtest
error, trimmed at 3 times the best, shrunk a quarter of the way to equal) or sharper ones; the
intervals are calibrated on the equal-weight combination's backtest errors at the last three
cut-offs, as the automatic mode does. This is not the automatic mode itself: its 'recent'
candidate (a fit of the latest six seasons) is not recorded.

    python benchmarks/selection_combination.py build/selection/full.pkl [--classical build/selection/classical.pkl]
"""
from __future__ import annotations

import argparse
import multiprocessing
import os
import pickle
import sys
import warnings
from typing import Dict, List, Tuple

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import accuracy_benchmark as bench  # noqa: E402
import default_selection_study as study  # noqa: E402
import selection_prototype as proto  # noqa: E402

CLASSICAL = ("theta", "damped_trend", "seasonal_naive", "holt_winters")
# The decomposable candidates, as (structure, extrapolation) of the records.
DECOMPOSABLE = {
    "level": ("mult/cr0.95/cps0.5", "phi0/seasonal"),
    "damped": ("mult/cps0.05", "phi0.9/seasonal"),
    "straight": ("mult/cps0.05", "phi1/seasonal"),
    "flat": ("mult/flat", "phi1/seasonal"),
    "log_damped": ("log/cps0.05", "phi0.9/seasonal"),
}


def classical_series(rec: dict) -> dict:
    """The classical methods' test forecasts and backtests at the record's cut-offs."""
    from rizizadi_morvane import classical

    warnings.simplefilter("ignore")
    x, m, h = rec["x"], rec["season_length"], rec["h"]
    seasonal = classical.seasonal_applicable(x, m)
    out = {}
    for name in CLASSICAL:
        if name == "holt_winters" and not seasonal:
            continue
        try:
            test = classical.fit_method(name, x, m).mean(h)
            backtest = [classical.fit_method(name, x[:cut], m).mean(rec["horizon"]) for cut in rec["cuts"]]
            out[name] = (np.asarray(test, dtype=float),
                         np.asarray(backtest, dtype=float).reshape(len(rec["cuts"]), rec["horizon"]))
        except (ValueError, FloatingPointError, np.linalg.LinAlgError):
            continue
    return out


def candidates(rec: dict, classical_fits: dict, names: List[str]) -> Tuple[List[str], np.ndarray, np.ndarray]:
    """Names, test forecasts (k, h) and backtests (k, cut-offs, horizon) of the candidates."""
    kept, tests, backtests = [], [], []
    for name in names:
        if name in DECOMPOSABLE:
            structure, extrapolation = DECOMPOSABLE[name]
            s = study.structure_index(rec, structure)
            if s is None or (name == "log_damped" and not (rec["x"] > 0).all()):
                continue
            v = study.variant(extrapolation)
            test, backtest = rec["test"][s, v].astype(float), rec["backtest"][s, :, v, :].astype(float)
        elif name in classical_fits:
            test, backtest = classical_fits[name]
        else:
            continue
        if not np.isfinite(test).all():
            continue
        kept.append(name)
        tests.append(test)
        backtests.append(backtest)
    return kept, np.array(tests), np.array(backtests)


def weights_package(backtest: np.ndarray, actual: np.ndarray) -> np.ndarray:
    from rizizadi_morvane.automatic import combination_weights

    return combination_weights(backtest, actual)[0]


def weights_sharp(backtest: np.ndarray, actual: np.ndarray, power: float = 2.0, trim: float = 1.5) -> np.ndarray:
    """Inverse error to a power, no shrinkage, candidates beyond `trim` times the best left out."""
    k = backtest.shape[0]
    if backtest.size == 0:
        return np.full(k, 1.0 / k)
    with np.errstate(invalid="ignore"):
        mae = np.abs(backtest - actual[None]).mean(axis=(1, 2))
    finite = np.isfinite(mae)
    if not finite.any():
        return np.full(k, 1.0 / k)
    best = float(mae[finite].min())
    if best == 0.0:
        raw = (finite & (mae == 0.0)).astype(float)
    else:
        raw = np.where(finite & (mae <= trim * best), (best / np.where(finite, mae, 1.0)) ** power, 0.0)
    return raw / raw.sum()


def evaluate(records: List[dict], classical_all: Dict[str, dict], names: List[str], weighting: str,
             cutoffs: int) -> pd.DataFrame:
    rows = []
    for rec in records:
        kept, tests, backtests = candidates(rec, classical_all.get(rec["id"], {}), names)
        actual = rec["actual"][-cutoffs:]
        bt = backtests[:, -cutoffs:]
        usable = np.isfinite(bt).all(axis=(1, 2)) if bt.size else np.ones(len(kept), bool)
        if weighting == "package":
            w = weights_package(np.where(usable[:, None, None], bt, np.nan), actual)
        elif weighting == "sharper":
            w = weights_sharp(np.where(usable[:, None, None], bt, np.nan), actual, power=4.0, trim=1.25)
        elif weighting == "best":
            w = weights_sharp(np.where(usable[:, None, None], bt, np.nan), actual, power=1.0, trim=1.0)
        else:
            w = weights_sharp(np.where(usable[:, None, None], bt, np.nan), actual)
        w = np.where(np.isfinite(w), w, 0.0)
        w = w / w.sum() if w.sum() > 0 else np.full(len(kept), 1.0 / len(kept))
        forecast = w @ tests
        calibration_bt = backtests[usable, -study.CALIBRATION_CUTOFFS:].mean(axis=0) if usable.any() else \
            np.zeros((0, 0))
        x, xx, m = rec["x"], rec["xx"], rec["m"]
        if calibration_bt.size:
            lo, hi = proto.calibrated_bounds(x, calibration_bt, rec["actual"][-study.CALIBRATION_CUTOFFS:], forecast)
        else:
            lo, hi = proto.calibrated_bounds(x, np.zeros((0, 0)), np.zeros((0, 0)), forecast)
        order = np.argsort(-w)
        rows.append(dict(id=rec["id"], group=rec["group"], smape=bench.smape(xx, forecast),
                         mase=bench.mase(x, xx, forecast, m), coverage=100.0 * float(np.mean((xx >= lo) & (xx <= hi))),
                         msis=bench.msis(x, xx, lo, hi, m), top_weight=float(w[order[0]]),
                         top=kept[order[0]], level_weight=float(w[kept.index("level")]) if "level" in kept else 0.0,
                         n=len(kept)))
    return pd.DataFrame(rows)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("records")
    parser.add_argument("--classical", default="build/selection/classical.pkl")
    parser.add_argument("--workers", type=int, default=2)
    args = parser.parse_args(argv)
    with open(args.records, "rb") as handle:
        records = pickle.load(handle)
    if os.path.exists(args.classical):
        with open(args.classical, "rb") as handle:
            classical_all = pickle.load(handle)
    else:
        with multiprocessing.get_context("fork").Pool(args.workers) as pool:
            fits = pool.map(classical_series, records, chunksize=8)
        classical_all = {rec["id"]: fit for rec, fit in zip(records, fits)}
        with open(args.classical, "wb") as handle:
            pickle.dump(classical_all, handle)
    today = ["damped", "straight", "flat", "log_damped"] + list(CLASSICAL)
    setups = {
        "today's candidates (no 'recent'), package weights, 3 cut-offs": (today, "package", 3),
        "+ level style, package weights, 3 cut-offs": (["level"] + today, "package", 3),
        "+ level style, package weights, 6 cut-offs": (["level"] + today, "package", 6),
        "+ level style, sharp weights (1/e^2, trim 1.5), 3 cut-offs": (["level"] + today, "sharp", 3),
        "+ level style, sharp weights (1/e^2, trim 1.5), 6 cut-offs": (["level"] + today, "sharp", 6),
        "+ level style, sharper weights (1/e^4, trim 1.25), 6 cut-offs": (["level"] + today, "sharper", 6),
        "+ level style, the best candidate alone, 6 cut-offs": (["level"] + today, "best", 6),
        "level style in place of 'damped', package weights, 3 cut-offs": (
            ["level"] + [n for n in today if n != "damped"], "package", 3),
    }
    summaries = []
    for name, (names, weighting, cutoffs) in setups.items():
        table = evaluate(records, classical_all, names, weighting, cutoffs)
        summary = study.summarise(name, table.assign(fits=np.nan, fit_seconds=np.nan))
        summary["top weight"] = table["top_weight"].mean()
        summary["level weight"] = table["level_weight"].mean()
        summaries.append(summary)
    for measure, form in (("smape", "%.2f"), ("mase", "%.3f"), ("coverage", "%.1f"), ("msis", "%.3f")):
        print(study.markdown(summaries, measure, form))
        print()
    print("| setup | mean weight of the top candidate | mean weight of the level style |\n|---|---|---|")
    for s in summaries:
        print("| %s | %.2f | %.2f |" % (s["rule"], s["top weight"], s["level weight"]))


if __name__ == "__main__":
    main()
