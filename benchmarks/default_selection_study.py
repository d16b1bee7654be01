"""How the default forecast should choose its settings per series: a study on M1 and Tourism.

Three steps, each a subcommand; the records go to ``build/selection/`` (not committed):

- ``record``: per series, fits a grid of structures (seasonality mode or log scale x changepoint
  prior scale, and a few others) ONCE on the training part and at up to six rolling cut-offs
  (``rolling.cutoffs``, the backtest horizon being the official one, at most a third of the
  history), and keeps, for every fit, its forecasts under every extrapolation (damping x residual
  continuation, :func:`selection_prototype.extrapolations`: no refit needed, they act only beyond
  the history), the evidence terms (:func:`selection_prototype.log_evidence`) and the fit times;
- ``peers``: the peers' and the package's current modes' per-series figures, from
  ``accuracy_benchmark.py``, cached once;
- ``evaluate``: choice rules evaluated offline from the records (fixed settings, evidence,
  backtests, both; ``selection_rules.RULES``), with sMAPE, MASE, 80% coverage and MSIS of the
  calibrated intervals by group, and each rule's cost in fits and recorded seconds;
- ``time``: the prototype rule end to end through the facade, timed beside the package's defaults
  and AutoETS in one run (``accuracy_benchmark.run``);
- ``profile``: cProfile of the recorded fits of one structure: the native solver's share of a fit.

    python benchmarks/default_selection_study.py record --subset 40 --out build/selection/subset.pkl
    python benchmarks/default_selection_study.py peers --out build/selection/peers.pkl
    python benchmarks/default_selection_study.py evaluate build/selection/subset.pkl --peers build/selection/peers.pkl
    python benchmarks/default_selection_study.py time --subset 40
    python benchmarks/default_selection_study.py profile --subset 10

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
from typing import Callable, Dict, List, Optional, Tuple

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import accuracy_benchmark as bench  # noqa: E402
import selection_prototype as proto  # noqa: E402

CUTOFFS = 6
CALIBRATION_CUTOFFS = 3
GROUPS = bench.GROUPS


def structures(season_length: int) -> Dict[str, dict]:
    """The grid of structures fitted per series (without a season, the multiplicative ones are
    the additive ones and are left out)."""
    modes = [("add", {}), ("mult", dict(seasonality_mode="multiplicative")), ("log", dict(transform="log"))]
    if season_length <= 1:
        modes = [modes[0], modes[2]]
    out = {}
    for mode, changes in modes:
        for scale in (0.005, 0.05, 0.5):
            out["%s/cps%g" % (mode, scale)] = dict(changes, changepoint_prior_scale=scale)
    main = "mult" if season_length > 1 else "add"
    changes = dict(modes[1][1]) if season_length > 1 else {}
    for scale in (0.05, 0.5):
        out["%s/cr0.95/cps%g" % (main, scale)] = dict(changes, changepoint_range=0.95, changepoint_prior_scale=scale)
    out["%s/flat" % main] = dict(changes, growth="flat")
    if season_length > 1:
        out["mult/sps0.5"] = dict(changes, seasonality_prior_scale=0.5)
    return out


# --------------------------------------------------------------------------------- recording

def record_series(series: dict) -> dict:
    """Every structure of the grid fitted to one series, on its training part and at the
    cut-offs, with the forecasts of every extrapolation, the evidence and the times."""
    from rizizadi_morvane.definition import ModelDefinition
    from rizizadi_morvane.fit import Observations, fit_observations, prepare_history

    warnings.simplefilter("ignore")
    x, h = series["x"], series["h"]
    history, future = bench.dated(x, h, bench.PANDAS_FREQ[series["freq"]])
    base = ModelDefinition(uncertainty_samples=0, interval_method="simulation", residual_ar="seasonal")
    prepared, used = prepare_history(base, history)
    observed = Observations.of(base, prepared, used)
    n, m = len(x), observed.season_length
    horizon = max(1, min(h, int(n / 3)))
    cuts, horizon = proto.cutoffs(n, horizon, m, CUTOFFS)
    windows = [observed.head(c) for c in cuts]
    grid = structures(m)
    n_variants = len(proto.variant_names())
    test = np.full((len(grid), n_variants, h), np.nan)
    backtest = np.full((len(grid), len(cuts), n_variants, horizon), np.nan)
    evidence = {}
    seconds = np.full((len(grid), 1 + len(cuts)), np.nan)
    native = np.full((len(grid), 1 + len(cuts)), np.nan)
    for i, (name, changes) in enumerate(grid.items()):
        definition = base.replace(**changes)
        try:
            clock = time.perf_counter()
            fitted = fit_observations(definition, observed, warn=False)
            seconds[i, 0] = time.perf_counter() - clock
            native[i, 0] = fitted.info.seconds
            evidence[name] = proto.log_evidence(fitted)
            evidence[name]["status"] = fitted.info.status
            test[i] = proto.extrapolations(fitted, observed, future)
            for j, (cut, window) in enumerate(zip(cuts, windows)):
                clock = time.perf_counter()
                refit = fit_observations(proto.for_window(definition, window.dates), window, warn=False,
                                         start=fitted.params)
                seconds[i, 1 + j] = time.perf_counter() - clock
                native[i, 1 + j] = refit.info.seconds
                backtest[i, j] = proto.extrapolations(refit, window, observed.rows.iloc[cut:cut + horizon])
        except (ValueError, FloatingPointError, np.linalg.LinAlgError) as error:
            evidence[name] = dict(error=str(error))
    actual = np.array([x[c:c + horizon] for c in cuts]).reshape(len(cuts), horizon)
    return dict(id=series["id"], group=bench.group_of(series), x=x, xx=series["xx"], h=h, m=series["m"],
                season_length=m, cuts=cuts, horizon=horizon, structures=list(grid), test=test.astype(np.float32),
                backtest=backtest.astype(np.float32), actual=actual, evidence=evidence, seconds=seconds,
                native=native)


def record(series: List[dict], workers: int) -> List[dict]:
    if workers == 1:
        return [record_series(s) for s in series]
    with multiprocessing.get_context("fork").Pool(workers) as pool:
        return list(pool.imap(record_series, series, chunksize=2))


# ------------------------------------------------------------------------------------- peers

def peers(series: List[dict], workers: int, methods: List[str]) -> pd.DataFrame:
    results = bench.run(methods, series, workers)
    return results


# ------------------------------------------------------------------------------- evaluating

VARIANTS = proto.variant_names()


def variant(name: str) -> int:
    return VARIANTS.index(name)


def structure_index(rec: dict, name: str) -> Optional[int]:
    """The index of structure `name` in a record; 'mult/...' falls back to 'add/...' without a
    season (they are the same model)."""
    if name in rec["structures"]:
        return rec["structures"].index(name)
    if name.startswith("mult/"):
        other = "add/" + name[5:]
        if other in rec["structures"]:
            return rec["structures"].index(other)
    return None


def scaled_backtest_error(rec: dict, s: int, v: int, cutoffs: Optional[int] = None) -> float:
    """Mean absolute backtest error of structure s, variant v over the last `cutoffs` cut-offs
    (all when None), over the in-sample seasonal naive scale of the whole training part."""
    bt = rec["backtest"][s, :, v, :]
    actual = rec["actual"]
    if cutoffs is not None:
        bt, actual = bt[-cutoffs:], actual[-cutoffs:]
    if bt.size == 0:
        return np.nan
    return float(np.mean(np.abs(bt - actual)))


def log_evidence_of(rec: dict, name: str, kind: str = "integrate") -> float:
    e = rec["evidence"].get(name, {})
    return float(e.get(kind, np.nan))


# A rule maps a record to (structure index, variant index, fits it needed beyond the calibration's
# cut-offs of the chosen model, description of the cost).
Rule = Callable[[dict], Tuple[int, int, list]]


def fixed(structure: str, extrapolation) -> Rule:
    """The same settings for every series (the additive ones where a structure is not there);
    `extrapolation` one name, or a tuple of names whose forecasts are averaged."""
    v = tuple(variant(e) for e in extrapolation) if isinstance(extrapolation, tuple) else variant(extrapolation)

    def rule(rec):
        s = structure_index(rec, structure)
        if s is None:
            s = structure_index(rec, "add/cps0.05")
        return s, v, [(s, "train")]
    return rule


def per_frequency(settings: Dict[int, Tuple[str, object]]) -> Rule:
    """Fixed settings by the seasonal period (1, 4, 12): {period: (structure, extrapolation or
    tuple of extrapolations)}."""

    def rule(rec):
        structure, extrapolation = settings[rec["m"]]
        s = structure_index(rec, structure)
        if s is None:
            s = structure_index(rec, "add/cps0.05")
        v = tuple(variant(e) for e in extrapolation) if isinstance(extrapolation, tuple) else variant(extrapolation)
        return s, v, [(s, "train")]
    return rule


def styles(by_period: Dict[int, List[Tuple[str, str]]], how: str = "evidence", kind: str = "integrate",
           cutoffs: Optional[int] = None, margin: float = 0.0) -> Rule:
    """A choice among a few styles, each a structure with its own fixed extrapolation (a stiff
    trend carried on, a flexible one whose last level is carried), per seasonal period: by the
    structures' evidence (`how` 'evidence'), or by their backtest errors ('backtest'). With a
    `margin` (backtest only), another style than the first must have a backtest error that much
    smaller (relative) than the first's: a shrinkage towards the first."""

    def rule(rec):
        options = by_period[rec["m"]]
        best, best_value, fits = None, None, []
        for name, extrapolation in options:
            s = structure_index(rec, name)
            if s is None:
                continue
            v = variant(extrapolation)
            fits.append((s, "train"))
            if len(options) == 1:
                best = (s, v)
                break
            if how == "evidence":
                value = -log_evidence_of(rec, rec["structures"][s], kind)
            else:
                fits.append((s, "cutoffs"))
                value = scaled_backtest_error(rec, s, v, cutoffs)
            if best is not None and margin and how == "backtest":
                value = value / (1.0 - margin)
            if np.isfinite(value) and (best_value is None or value < best_value):
                best, best_value = (s, v), value
        if best is None:
            best = (structure_index(rec, "add/cps0.05"), variant("phi1/seasonal"))
        return best[0], best[1], fits
    return rule


def kept_positive(rule: Rule, fallback: str = "phi0/seasonal", structure: Optional[str] = None) -> Rule:
    """`rule`, except that for a series above 0 whose chosen forecast falls to 0 or below
    somewhere, the `fallback` extrapolation (of `structure`, or of the structure chosen) is taken:
    a trend carried below 0 for a positive series is a miss of 200 sMAPE points."""
    v_fallback = variant(fallback)

    def guarded(rec):
        s, v, fits = rule(rec)
        vs = list(v) if isinstance(v, tuple) else [v]
        forecast = rec["test"][s, vs].astype(float).mean(axis=0)
        if (rec["x"] > 0).all() and not (forecast > 0).all():
            if structure is not None:
                other = structure_index(rec, structure)
                if other is not None:
                    fits = fits + [(other, "train")]
                    s = other
            return s, v_fallback, fits
        return s, v, fits
    return guarded


def by_evidence(candidates: List[str], extrapolation: str, kind: str = "integrate") -> Rule:
    """The structure of the largest log evidence among `candidates`, a fixed extrapolation."""
    v = variant(extrapolation)

    def rule(rec):
        best, best_value, fits = None, -np.inf, []
        for name in candidates:
            s = structure_index(rec, name)
            if s is None or s in [f[0] for f in fits]:
                continue
            fits.append((s, "train"))
            value = log_evidence_of(rec, rec["structures"][s], kind)
            if np.isfinite(value) and value > best_value:
                best, best_value = s, value
        if best is None:
            best = structure_index(rec, "add/cps0.05")
        return best, v, fits
    return rule


def by_backtest(candidates: List[str], extrapolations: List[str], cutoffs: Optional[int] = None) -> Rule:
    """The (structure, extrapolation) of the smallest mean absolute backtest error."""
    vs = [variant(e) for e in extrapolations]

    def rule(rec):
        best, best_value, fits = None, np.inf, []
        for name in candidates:
            s = structure_index(rec, name)
            if s is None or (s, "train") in fits:
                continue
            fits += [(s, "train"), (s, "cutoffs")]
            for v in vs:
                value = scaled_backtest_error(rec, s, v, cutoffs)
                if np.isfinite(value) and value < best_value:
                    best, best_value = (s, v), value
        if best is None:
            return structure_index(rec, "add/cps0.05"), vs[0], fits
        return best[0], best[1], fits
    return rule


def evidence_then_backtest(candidates: List[str], extrapolations: List[str], kind: str = "integrate",
                           cutoffs: Optional[int] = None, margin: float = 0.0, default: Optional[str] = None) -> Rule:
    """The structure by its evidence; its extrapolation by the backtest errors of the chosen
    structure (cut-offs the calibration refits anyway). With a `margin`, an extrapolation other
    than `default` must be that much better (relative) to be chosen."""
    structure_rule = by_evidence(candidates, extrapolations[0], kind)
    vs = [variant(e) for e in extrapolations]
    v_default = variant(default) if default else vs[0]

    def rule(rec):
        s, _, fits = structure_rule(rec)
        errors = {v: scaled_backtest_error(rec, s, v, cutoffs) for v in vs}
        finite = {v: e for v, e in errors.items() if np.isfinite(e)}
        if not finite:
            return s, v_default, fits
        best = min(finite, key=finite.get)
        base = finite.get(v_default, np.inf)
        if best != v_default and not finite[best] < (1.0 - margin) * base:
            best = v_default
        return s, best, fits
    return rule


def evaluate_rule(records: List[dict], rule: Rule, calibration_cutoffs: int = CALIBRATION_CUTOFFS) -> pd.DataFrame:
    rows = []
    for rec in records:
        s, v, fits = rule(rec)
        # A tuple of extrapolations: their mean (one fit, its trend carried by the mean of
        # several dampings: still one decomposable model).
        vs = list(v) if isinstance(v, tuple) else [v]
        forecast = rec["test"][s, vs].astype(float).mean(axis=0)
        x, xx, m = rec["x"], rec["xx"], rec["m"]
        bt = rec["backtest"][s, -calibration_cutoffs:, :, :][:, vs, :].astype(float).mean(axis=1)
        actual = rec["actual"][-calibration_cutoffs:]
        if not np.isfinite(forecast).all():
            forecast = np.full(rec["h"], x[-1])
        if bt.size and np.isfinite(bt).all():
            lo, hi = proto.calibrated_bounds(x, bt, actual, forecast)
        else:
            lo, hi = proto.calibrated_bounds(x, np.zeros((0, 0)), np.zeros((0, 0)), forecast)
        # Cost: the rule's fits, and the calibration's cut-offs of the chosen structure.
        spent = set(fits) | {(s, "train"), (s, "calibration")}
        seconds = 0.0
        for f, kind in spent:
            if kind == "train":
                seconds += rec["seconds"][f, 0]
            elif kind == "cutoffs":
                seconds += np.nansum(rec["seconds"][f, 1:])
        if (s, "cutoffs") not in spent:
            seconds += np.nansum(rec["seconds"][s, 1:][-calibration_cutoffs:])
        n_fits = sum(1 for f, kind in spent if kind == "train") + sum(
            len(rec["cuts"]) for f, kind in spent if kind == "cutoffs")
        if (s, "cutoffs") not in spent:
            n_fits += min(len(rec["cuts"]), calibration_cutoffs)
        rows.append(dict(id=rec["id"], group=rec["group"], structure=rec["structures"][s],
                         variant="+".join(VARIANTS[i] for i in vs),
                         smape=bench.smape(xx, forecast), mase=bench.mase(x, xx, forecast, m),
                         coverage=100.0 * float(np.mean((xx >= lo) & (xx <= hi))),
                         msis=bench.msis(x, xx, lo, hi, m), fit_seconds=seconds, fits=n_fits))
    return pd.DataFrame(rows)


def summarise(name: str, table: pd.DataFrame) -> dict:
    out = dict(rule=name)
    for measure in ("smape", "mase", "coverage", "msis"):
        for group in GROUPS:
            out["%s %s" % (measure, group)] = table.loc[table["group"] == group, measure].mean()
        out["%s All" % measure] = table[measure].mean()
    out["fits median"] = table["fits"].median()
    out["fit s median"] = table["fit_seconds"].median()
    return out


def markdown(summaries: List[dict], measure: str, form: str) -> str:
    groups = [g for g in GROUPS if "%s %s" % (measure, g) in summaries[0]] + ["All"]
    lines = ["| %s | %s |" % (measure, " | ".join(groups)), "|---" * (len(groups) + 1) + "|"]
    for s in summaries:
        lines.append("| %s | %s |" % (s["rule"], " | ".join(form % s["%s %s" % (measure, g)] for g in groups)))
    return "\n".join(lines)


def peer_summaries(peers_table: pd.DataFrame, ids: set, methods: List[str]) -> List[dict]:
    out = []
    for method in methods:
        table = peers_table[(peers_table["method"] == method) & peers_table["id"].isin(ids)]
        if len(table):
            s = summarise(method, table.assign(fits=np.nan, fit_seconds=table["seconds"]))
            out.append(s)
    return out


def profile_fits(series: List[dict], structure: str = "mult/cps0.05") -> str:
    """cProfile of fits of one structure (history and six cut-offs, as recorded) over `series`:
    the share of the time in the native solver, the floor of a refit's cost."""
    import cProfile
    import pstats

    from rizizadi_morvane.definition import ModelDefinition
    from rizizadi_morvane.fit import Observations, fit_observations, prepare_history

    warnings.simplefilter("ignore")
    jobs = []
    for s in series:
        history, _ = bench.dated(s["x"], s["h"], bench.PANDAS_FREQ[s["freq"]])
        base = ModelDefinition(uncertainty_samples=0, interval_method="simulation", residual_ar="seasonal")
        prepared, used = prepare_history(base, history)
        observed = Observations.of(base, prepared, used)
        changes = structures(observed.season_length).get(structure, {})
        cuts, _ = proto.cutoffs(len(s["x"]), max(1, min(s["h"], len(s["x"]) // 3)), observed.season_length, CUTOFFS)
        jobs.append((base.replace(**changes), observed, cuts))
    profiler = cProfile.Profile()
    clock = time.perf_counter()
    profiler.enable()
    n_fits = 0
    for definition, observed, cuts in jobs:
        fitted = fit_observations(definition, observed, warn=False)
        n_fits += 1
        for cut in cuts:
            window = observed.head(cut)
            fit_observations(proto.for_window(definition, window.dates), window, warn=False, start=fitted.params)
            n_fits += 1
    profiler.disable()
    total = time.perf_counter() - clock
    stats = pstats.Stats(profiler)
    native = sum(row[3] for key, row in stats.stats.items()
                 if key[0] == "~" and ("second_order.minimize" in key[2] or "minus_log_posterior_and_gradient" in key[2]))
    lines = ["%d fits in %.2f s (%.2f ms a fit); native solver and objective: %.2f ms a fit (%.0f%%)"
             % (n_fits, total, 1e3 * total / n_fits, 1e3 * native / n_fits, 100 * native / total)]
    stream = __import__("io").StringIO()
    pstats.Stats(profiler, stream=stream).sort_stats("tottime").print_stats(15)
    return "\n".join(lines) + "\n" + stream.getvalue()


def selected_method(x, h, m, freq):
    """The defaults with the settings the prototype rule chooses, fitted through the package's
    facade (intervals calibrated on its backtest at the horizon), as accuracy_benchmark's
    methods are: the rule's end-to-end accuracy and time."""
    from rizizadi_morvane import Forecaster
    from rizizadi_morvane.definition import ModelDefinition
    from rizizadi_morvane.fit import Observations, prepare_history

    history, future = bench.dated(x, h, freq)
    definition = ModelDefinition(seed=0, backtest_horizon=h)
    prepared, used = prepare_history(definition, history)
    settings, _ = proto.choose_settings(definition, Observations.of(definition, prepared, used), h)
    model = Forecaster(seed=0, backtest_horizon=h, **settings).fit(history)
    forecast = model.predict(future)
    return dict(mean=forecast["yhat"].to_numpy(), lo=forecast["yhat_lower"].to_numpy(),
                hi=forecast["yhat_upper"].to_numpy())


bench.METHODS["selected"] = selected_method


_RECORDS: List[dict] = []


def _evaluate_named(name: str) -> pd.DataFrame:
    from selection_rules import RULES
    return evaluate_rule(_RECORDS, RULES[name])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    rec = sub.add_parser("record")
    rec.add_argument("--subset", type=int)
    rec.add_argument("--workers", type=int, default=2)
    rec.add_argument("--out", required=True)
    peer = sub.add_parser("peers")
    peer.add_argument("--subset", type=int)
    peer.add_argument("--workers", type=int, default=2)
    peer.add_argument("--methods", nargs="+", default=["snaive", "autoets", "theta", "dotm", "defaults", "auto"])
    peer.add_argument("--out", required=True)
    timed = sub.add_parser("time")
    timed.add_argument("--subset", type=int)
    timed.add_argument("--workers", type=int, default=2)
    timed.add_argument("--methods", nargs="+", default=["defaults", "selected", "autoets"])
    timed.add_argument("--out")
    prof = sub.add_parser("profile")
    prof.add_argument("--subset", type=int, default=10)
    ev = sub.add_parser("evaluate")
    ev.add_argument("records")
    ev.add_argument("--peers")
    ev.add_argument("--only", help="a regular expression: the rules whose names it finds")
    ev.add_argument("--workers", type=int, default=2)
    ev.add_argument("--save", help="pickle of each rule's per-series table")
    args = parser.parse_args(argv)
    if args.command in ("record", "peers"):
        series = bench.sample(bench.load_series(), args.subset)
        os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
        clock = time.perf_counter()
        out = record(series, args.workers) if args.command == "record" else peers(series, args.workers, args.methods)
        with open(args.out, "wb") as handle:
            pickle.dump(out, handle)
        print("%d series in %.0f s" % (len(series), time.perf_counter() - clock), file=sys.stderr)
        return
    if args.command == "time":
        results = bench.run(args.methods, bench.sample(bench.load_series(), args.subset), args.workers)
        if args.out:
            results.to_pickle(args.out)
        print(bench.tables(results))
        return
    if args.command == "profile":
        print(profile_fits(bench.sample(bench.load_series(), args.subset)))
        return
    with open(args.records, "rb") as handle:
        records = pickle.load(handle)
    from selection_rules import RULES  # the rules measured, by name
    import re
    names = [name for name in RULES if not args.only or re.search(args.only, name)]
    global _RECORDS
    _RECORDS = records
    with multiprocessing.get_context("fork").Pool(args.workers) as pool:
        tables = pool.map(_evaluate_named, names, chunksize=1)
    summaries = [summarise(name, table) for name, table in zip(names, tables)]
    if args.save:
        with open(args.save, "wb") as handle:
            pickle.dump(dict(zip(names, tables)), handle)
    if args.peers:
        with open(args.peers, "rb") as handle:
            summaries += peer_summaries(pickle.load(handle), {r["id"] for r in records},
                                        ["snaive", "autoets", "theta", "dotm", "defaults", "auto"])
    for measure, form in (("smape", "%.2f"), ("mase", "%.3f"), ("coverage", "%.1f"), ("msis", "%.3f")):
        print(markdown(summaries, measure, form))
        print()
    print("| rule | fits (median) | recorded fit seconds (median) |\n|---|---|---|")
    for s in summaries:
        print("| %s | %s | %.4f |" % (s["rule"], s["fits median"], s["fit s median"]))


if __name__ == "__main__":
    main()


def fixed_grid(records: List[dict], measure: str = "smape", groups=("All",)) -> pd.DataFrame:
    """The measure of every fixed (structure, extrapolation) on every series, averaged by group:
    a frame indexed by structure, one column per extrapolation (and group)."""
    names = sorted({name for rec in records for name in rec["structures"]},
                   key=lambda n: (n.split("/")[0], n))
    out = {}
    for group in groups:
        chosen = [r for r in records if group == "All" or r["group"] == group]
        for v, vname in enumerate(VARIANTS):
            column = {}
            for name in names:
                values = []
                for rec in chosen:
                    s = structure_index(rec, name)
                    if s is None:
                        s = structure_index(rec, "add/cps0.05")
                    forecast = rec["test"][s, v].astype(float)
                    if not np.isfinite(forecast).all():
                        forecast = np.full(rec["h"], rec["x"][-1])
                    values.append(bench.smape(rec["xx"], forecast) if measure == "smape"
                                  else bench.mase(rec["x"], rec["xx"], forecast, rec["m"]))
                column[name] = float(np.mean(values))
            out[(group, vname)] = column
    return pd.DataFrame(out)
