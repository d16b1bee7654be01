"""The residuals' continuation of the default model on high-frequency series, offline: which
continuation beyond the history (and which trend extrapolation) forecasts best.

Each series is fitted once per origin with the default's settings (the model's defaults for
series observed more often than monthly); the forecasts under every continuation are then made
from that one fit without refitting (the continuation and the trend's extrapolation act only
beyond the history). Development series only, simulated: the benchmark's kinds
(``high_frequency.simulate``) with other seeds (100 on), and processes with features of real
series (``DEV_KINDS``): a steady trend with a yearly cycle and persistent noise (weekly), noise
that dies out around a seasonal mean (daily), a daily shape whose size drifts (half-hourly),
persistent weather-like noise around a daily cycle (hourly), a level that jumps now and then
(daily), a wandering level with persistent noise (weekly). 20 series of each kind, 3 origins one
horizon apart. The real series of the benchmark are not read here.

Continuations (of the residuals y - model, in the units of y), their weights chosen by the
smallest sum of squared one-step errors after the trend's last changepoint unless said:

- ``autoregression``: on lags 1 and m (``residual_ar='seasonal'``);
- ``none``;
- ``level``: simple exponential smoothing, the level carried on; also judged on the whole history;
- ``level, damped slope``: Holt's, the slope damped per season (0.1 to 0.95);
- ``level, seasonal states``: Holt-Winters without a slope, the seasonal states starting at 0;
- ``reverting level``: a level that returns to 0 by a factor per observation (1 to 0.6);
- ``smoothed (the package)``: :class:`rizizadi_morvane.residuals.SmoothedResiduals`, the level or the
  autoregression, whichever has the smaller one-step errors after the last changepoint, beside
  the seasonal departure smoothed season by season where its weight (0 to 0.4) lowers them.

Each with the trend as fitted, or with its slope halved every season beyond the history. Beside
them the automatic mode's ``smoothed`` candidate (a damped trend on the series less the
components, in place of the trend) and, in an environment with statsforecast, MSTL. Scores:
MASE relative to seasonal naive's, geometric means by kind and over all.

    python benchmarks/high_frequency_continuations.py record --out build/continuations.pkl
    python benchmarks/high_frequency_continuations.py evaluate build/continuations.pkl
"""
from __future__ import annotations

import argparse
import multiprocessing
import os
import sys
import warnings
from typing import Dict, Tuple

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import high_frequency  # noqa: E402
from rizizadi_morvane.residuals import LEVEL_WEIGHTS  # noqa: E402

# name: (pandas frequency, observations, horizon, cycles)
DEV_KINDS = {
    "dev steady weekly": ("W-SUN", 10 * 52, 26, (52,)),
    "dev stationary daily": ("D", 4 * 365, 28, (7, 365)),
    "dev drifting shape (30 min)": ("30min", 12 * 7 * 48, 48, (48, 336)),
    "dev weather (h)": ("h", 8 * 7 * 24, 48, (24, 168)),
    "dev level shifts (d)": ("D", 2 * 365, 28, (7, 365)),
    "dev mixed weekly": ("W-SAT", 8 * 52, 26, (52,)),
    "dev drifting yearly (w)": ("W-SAT", 8 * 52, 26, (52,)),
    "dev changing shape (30 min)": ("30min", 12 * 7 * 48, 48, (48, 336)),
}
ORIGINS = 3
ALPHAS = LEVEL_WEIGHTS
BETAS = np.array([0.0, 0.01, 0.05, 0.1, 0.2])
PHIS_SEASON = np.array([0.1, 0.5, 0.8, 0.95])
GAMMAS = np.array([0.0, 0.05, 0.1, 0.2, 0.35])
RHOS = np.array([1.0, 0.995, 0.98, 0.95, 0.9, 0.8, 0.6])


def simulate_dev(kind: str, seed: int) -> pd.DataFrame:
    freq, n, h, _ = DEV_KINDS[kind]
    rng = np.random.default_rng(seed)
    total = n + ORIGINS * h
    dates = pd.date_range("2012-01-02", periods=total, freq=freq)
    if kind.startswith("dev steady"):
        week = dates.isocalendar().week.to_numpy().astype(float)
        noise = np.zeros(total)
        shocks = rng.normal(0, 0.3, total)
        for i in range(1, total):
            noise[i] = 0.8 * noise[i - 1] + shocks[i]
        y = 350 + 0.035 * np.arange(total) + 3 * np.sin(2 * np.pi * week / 52.18) + noise
    elif kind.startswith("dev stationary"):
        day = dates.dayofyear.to_numpy()
        noise = np.zeros(total)
        shocks = rng.normal(0, 2.5, total)
        for i in range(1, total):
            noise[i] = 0.6 * noise[i - 1] + shocks[i]
        y = 20 + 6 * np.cos(2 * np.pi * (day - 20) / 365.25) + 0.5 * (dates.dayofweek.to_numpy() == 6) + noise
    elif kind.startswith("dev weather"):
        hour = dates.hour.to_numpy()
        y = 10 + 0.004 * np.arange(total) + 5 * np.sin(2 * np.pi * (hour - 9) / 24) + _ar(rng, total, 0.97, 0.8)
    elif kind.startswith("dev level shifts"):
        jumps = np.where(rng.random(total) < 1 / 60, rng.normal(0, 40, total), 0.0)
        y = 300 + np.cumsum(jumps) + 30 * (dates.dayofweek.to_numpy() < 5) + rng.normal(0, 10, total)
    elif kind.startswith("dev mixed"):
        week = dates.isocalendar().week.to_numpy().astype(float)
        y = (1000 + np.cumsum(rng.normal(0, 3, total)) + 60 * np.sin(2 * np.pi * week / 52.18)
             + _ar(rng, total, 0.7, 15))
    elif kind.startswith("dev drifting yearly"):
        # An accelerating trend; a yearly cycle whose size grows and whose second harmonic's
        # phase drifts; persistent noise.
        week = np.arange(total, dtype=float)
        angle = 2 * np.pi * week / 52.18
        phase = np.cumsum(rng.normal(0, 0.03, total))
        y = (350 + 0.03 * week + 2e-5 * week ** 2 + 3 * (1 + 0.0005 * week) * np.sin(angle)
             + 1.2 * np.cos(2 * angle + phase) + _ar(rng, total, 0.5, 0.3))
    elif kind.startswith("dev changing shape"):
        # Two daily shapes mixed by a weight that wanders over days (a weather regime), weekends
        # lower, persistent noise.
        hour = dates.hour.to_numpy() + dates.minute.to_numpy() / 60.0
        day_index = np.arange(total) // 48
        walk = np.cumsum(rng.normal(0, 0.15, day_index[-1] + 1))
        mix = 1.0 / (1.0 + np.exp(-(walk - walk.mean())))[day_index]
        hot = 1500 * np.exp(-0.5 * ((hour - 16) / 3.0) ** 2)
        cold = 700 * np.exp(-0.5 * ((hour - 8) / 1.5) ** 2) + 900 * np.exp(-0.5 * ((hour - 19) / 2.0) ** 2)
        weekend = dates.dayofweek.to_numpy() >= 5
        y = 4000 + (mix * hot + (1 - mix) * cold) * np.where(weekend, 0.8, 1.0) + _ar(rng, total, 0.9, 30)
    else:
        hour = dates.hour.to_numpy() + dates.minute.to_numpy() / 60.0
        weekend = dates.dayofweek.to_numpy() >= 5
        day_index = np.arange(total) // 48
        size = 1.0 + 0.4 * np.sin(2 * np.pi * day_index / 60.0) + np.cumsum(rng.normal(0, 0.02, total // 48 + 1))[
            day_index]
        shape = 800 * np.exp(-0.5 * ((hour - 18) / 2.5) ** 2) + 500 * np.exp(-0.5 * ((hour - 8) / 2.0) ** 2)
        shape = np.where(weekend, 0.7 * shape, shape)
        noise = np.zeros(total)
        shocks = rng.normal(0, 40, total)
        for i in range(1, total):
            noise[i] = 0.95 * noise[i - 1] + shocks[i]
        y = 4000 + size * shape + noise
    return pd.DataFrame({"ds": dates, "y": y})


def _ar(rng, n: int, a: float, sd: float) -> np.ndarray:
    shocks = rng.normal(0, sd, n)
    out = np.zeros(n)
    for i in range(1, n):
        out[i] = a * out[i - 1] + shocks[i]
    return out


def series(kind: str, seed: int) -> Tuple[pd.DataFrame, int, Tuple[int, ...]]:
    if kind in high_frequency.KINDS:
        _, n, h, cycles = high_frequency.KINDS[kind]
        return high_frequency.simulate(kind, seed).iloc[:n + ORIGINS * h], h, cycles
    _, n, h, cycles = DEV_KINDS[kind]
    return simulate_dev(kind, seed), h, cycles


def record_one(task):
    """One fit at one origin: what every continuation needs."""
    kind, seed, origin = task
    warnings.simplefilter("ignore")
    from rizizadi_morvane import classical
    from rizizadi_morvane.combination import profile_in_y
    from rizizadi_morvane.definition import ModelDefinition
    from rizizadi_morvane.fitting import fit_definition

    table, h, cycles = series(kind, seed)
    end = len(table) - (ORIGINS - origin) * h
    history = table.iloc[:end].reset_index(drop=True)
    future = table[["ds"]].iloc[end:end + h].reset_index(drop=True)
    actual = table["y"].to_numpy()[end:end + h]
    # The continuation acts beyond the history only: the fit is the default's whatever it is.
    fitted = fit_definition(ModelDefinition(seed=0, interval_method="simulation", residual_ar="seasonal"), history,
                            warn=False)
    inside = fitted.predict(history[["ds"]], intervals=False)
    ahead = fitted.predict(future, intervals=False)
    y = history["y"].to_numpy()
    components = sum(profile_in_y(fitted, history[["ds"]]).values(), np.zeros(len(y)))
    components_ahead = sum(profile_in_y(fitted, future).values(), np.zeros(h))
    smoothed = classical.fit_method("damped_trend", y - components, 1).mean(h) + components_ahead
    t = fitted.inputs["t"]
    last_piece = int(np.searchsorted(t, fitted.changepoints_t.max())) if len(fitted.changepoints) else 0
    record = dict(kind=kind, seed=seed, origin=origin, y=y, actual=actual, m=fitted.season_length, cycle=cycles[0],
                  fitted_in=inside["yhat"].to_numpy(), trend_in=inside["trend"].to_numpy(),
                  trend=ahead["trend"].to_numpy(), base=(ahead["yhat"] - ahead["residual_ar"]).to_numpy(),
                  ar=ahead["residual_ar"].to_numpy(), smoothed=smoothed, last_piece=last_piece)
    try:
        from statsforecast import models
    except ImportError:
        return record
    record["mstl"] = np.asarray(models.MSTL(season_length=list(cycles)).forecast(y=y, h=h)["mean"])
    return record


def smooth_grid(r: np.ndarray, m: int, alphas, betas, phis, gammas, rhos=(1.0,)):
    """Additive Holt-Winters on `r` with a damped slope (phi per observation) and a level that
    reverts to 0 by rho per observation, every combination of the grids at once; states start
    at 0. Returns one-step errors (K x n), last level, slope, seasonal states (K x m) and the
    parameter columns."""
    a, b, p, g, q = (v.reshape(-1) for v in np.meshgrid(alphas, betas, phis, gammas, rhos, indexing="ij"))
    keep = g <= 1.0 - a + 1e-12
    a, b, p, g, q = a[keep], b[keep], p[keep], g[keep], q[keep]
    k, n = len(a), len(r)
    level, slope = np.zeros(k), np.zeros(k)
    seasons = np.zeros((k, m))
    errors = np.empty((k, n))
    ab = a * b
    for i in range(n):
        s = seasons[:, i % m]
        damped = p * slope
        forecast = q * level + damped
        e = r[i] - (forecast + s)
        errors[:, i] = e
        level = forecast + a * e
        slope = damped + ab * e
        seasons[:, i % m] = s + g * e
    return errors, level, slope, seasons, (a, b, p, g, q)


# The smoothing continuations: (level weights, slope fractions, slope damping per season, seasonal
# weights, level reversion per observation).
GRIDS = {
    "level": (ALPHAS, [0.0], None, [0.0], [1.0]),
    "level, damped slope": (ALPHAS, BETAS, PHIS_SEASON, [0.0], [1.0]),
    "level, seasonal states": (ALPHAS, [0.0], None, GAMMAS, [1.0]),
    "reverting level": (ALPHAS, [0.0], None, [0.0], RHOS),
}


def continuation(r: np.ndarray, m: int, h: int, kind: str, first: int = 0) -> np.ndarray:
    """The continuation `kind` of :data:`GRIDS`, its weights chosen by the smallest sum of squared
    one-step errors from residual `first` on (and after the first season)."""
    n = len(r)
    alphas, betas, phis, gammas, rhos = GRIDS[kind]
    phis = [1.0] if phis is None else np.asarray(phis) ** (1.0 / m)
    errors, level, slope, seasons, (a, b, p, g, q) = smooth_grid(r, m, alphas, betas, phis, gammas, rhos)
    i = int(np.argmin(np.sum(errors[:, max(m, first):] ** 2, axis=1)))
    out = np.empty(h)
    lv, sl = level[i], slope[i]
    for j in range(h):
        sl = p[i] * sl
        lv = q[i] * lv + sl
        out[j] = lv
    return out + seasons[i, (n + np.arange(h)) % m]


def trend_extrapolation(record, kind: str) -> np.ndarray:
    """The trend beyond the history as fitted ('as fitted'), or its slope damped by half a season."""
    trend, slope = record["trend"], record["trend_in"][-1] - record["trend_in"][-2]
    if kind == "as fitted":
        return trend
    steps = np.arange(1, len(trend) + 1)
    phi = 0.5 ** (1.0 / record["m"])
    return trend - slope * steps + slope * phi * (1 - phi ** steps) / (1 - phi)


TRENDS = ("as fitted", "slope halved a season")


def evaluate_one(record) -> Dict[str, float]:
    from rizizadi_morvane.residuals import SmoothedResiduals

    y, actual, m, cycle = record["y"], record["actual"], record["m"], record["cycle"]
    h = len(actual)
    scale = float(np.mean(np.abs(y[cycle:] - y[:-cycle])))
    naive = y[len(y) - cycle + (np.arange(h) % cycle)]
    snaive = np.mean(np.abs(actual - naive)) / scale
    r = y - record["fitted_in"]
    tail = record["last_piece"]
    package = SmoothedResiduals.fit(r, m, tail)
    conts = {"autoregression": record["ar"], "none": np.zeros(h), "smoothed (the package)": package.correction(h),
             "level, judged on the whole history": continuation(r, m, h, "level")}
    conts.update({kind: continuation(r, m, h, kind, tail) for kind in GRIDS})
    out = {}
    for t in TRENDS:
        base = record["base"] - record["trend"] + trend_extrapolation(record, t)
        for c, extra in conts.items():
            out["%s / %s" % (c, t)] = np.mean(np.abs(actual - base - extra)) / scale / snaive
    out["smoothed candidate (automatic mode)"] = np.mean(np.abs(actual - record["smoothed"])) / scale / snaive
    if "mstl" in record:
        out["MSTL"] = np.mean(np.abs(actual - record["mstl"])) / scale / snaive
    out["chose the level"] = float(package.carried)
    out["chose a seasonal departure"] = float(package.gamma > 0)
    return out


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    rec = sub.add_parser("record")
    rec.add_argument("--out", required=True)
    rec.add_argument("--series", type=int, default=20)
    rec.add_argument("--kinds", nargs="+", default=list(high_frequency.KINDS) + list(DEV_KINDS),
                     choices=list(high_frequency.KINDS) + list(DEV_KINDS))
    rec.add_argument("--workers", type=int, default=2)
    ev = sub.add_parser("evaluate")
    ev.add_argument("records")
    args = parser.parse_args(argv)
    if args.command == "record":
        tasks = [(kind, 100 + seed, origin) for kind in args.kinds for seed in range(args.series)
                 for origin in range(ORIGINS)]
        with multiprocessing.get_context("fork").Pool(args.workers) as pool:
            records = pool.map(record_one, tasks, chunksize=1)
        pd.to_pickle(records, args.out)
        return
    records = pd.read_pickle(args.records)
    rows = []
    for record in records:
        scores = evaluate_one(record)
        rows += [dict(kind=record["kind"], variant=v, value=s) for v, s in scores.items()]
    table = pd.DataFrame(rows)
    shares = table["variant"].str.startswith("chose")
    chosen = table[shares].pivot_table(index="kind", columns="variant", values="value", aggfunc="mean")
    table = table[~shares].assign(log=lambda t: np.log(t["value"]))
    by_kind = np.exp(table.pivot_table(index="variant", columns="kind", values="log", aggfunc="mean"))
    by_kind["all"] = np.exp(table.groupby("variant")["log"].mean())
    pd.set_option("display.width", 300)
    pd.set_option("display.max_colwidth", 60)
    print(by_kind.round(3).sort_values("all").to_string())
    print("\nthe share of the forecasts in which the package's smoothed continuation chose the level (else the "
          "autoregression) and a seasonal departure:")
    print(chosen.round(2).to_string())


if __name__ == "__main__":
    main()
