"""Automatic mode: a few candidate models, combined by their rolling-origin backtest errors.

:func:`auto_fit` fits a small set of candidates that differ in how they extrapolate, refits
each at a few cut-offs near the end of the history, forecasts what followed each cut-off, and
combines the candidates' forecasts with weights inversely proportional to their mean absolute
backtest errors. The combined forecast's own backtest errors then calibrate its intervals.

Why this design, measured on the M1 and Tourism competition collections:

- Combining beats choosing: picking the single candidate with the smallest backtest error is
  noisy with a handful of cut-offs, and costly when it is wrong; inverse-error weights let the
  backtest tilt the combination without betting it on one candidate.
- A few diverse candidates beat many similar ones. Every candidate continues the residuals'
  autoregression (the forecast starts where the series ends); they differ in the trend's
  extrapolation (damped or straight), the seasonal shape (proportional to the trend), no trend
  at all (the model's counterpart of the naive forecast), a log scale for positive series, and a
  local fit of the latest six seasons (a level and seasonal shape that drift over a long history).
- The intervals come from the backtest: the errors of the equal-weight combination at the
  cut-offs (the weighted one's errors are optimistic: its weights were fitted to them), spread
  as horizon^0.75, give one scale per series; their 80% quantile (errors are heavy tailed, so a
  quantile rather than the root mean square) with Student's t for the few cut-offs behind it.
  Those intervals held about 80% of the held-out values at 80%, where the simulated paths of a
  single model held 40%, and 47% with the uncertainty of its parameters added (a Laplace
  approximation): the error of a forecast here is mostly the model's, which only a backtest
  sees.
"""
from __future__ import annotations

import functools
import math
import time
from dataclasses import dataclass
from statistics import NormalDist
from typing import Dict, List, Optional, Tuple

import numpy as np
import pandas as pd

from .fit import NEWTON_BELOW, FittedModel, Observations, fit, fit_observations, prepare_history
from .results import FitInfo
from .definition import ModelDefinition

# Under the 'lbfgs' optimizer policy the candidates are fitted by L-BFGS-B whatever their size
# (Newton's method only when it stalls): on short series it reaches the same optimum as Newton's
# method (objectives within 1e-5 on the competition series) 3 to 10 times faster.

# The candidates, as changes to the user's definition. All continue the residuals'
# autoregression on lags 1 and the seasonal lag.
CANDIDATES: Dict[str, dict] = {
    "damped": dict(seasonality_mode="multiplicative", damping=0.9),
    "straight": dict(seasonality_mode="multiplicative"),
    "flat": dict(growth="flat"),
    "log_damped": dict(transform="log", damping=0.9),
    "recent": dict(seasonality_mode="multiplicative", damping=0.9),
}
# Candidates fitted on the latest stretch of the history only: this many seasons (and at least
# twice as many observations). Over a long history a level and a seasonal shape drift; a local
# fit follows where they are now. Left out when the stretch is the whole history.
RECENT_SEASONS = {"recent": 6}
CUTOFFS = 3
# The spread of the backtest errors grows as horizon^GROWTH: between a random walk's 0.5 and a
# trend error's 1.
GROWTH = 0.75


@dataclass(frozen=True)
class Candidate:
    """One fitted candidate: its name, its definition and its full-history fit."""

    name: str
    definition: ModelDefinition
    fitted: FittedModel


@dataclass(frozen=True)
class Calibration:
    """The interval of the combined forecast, from its backtest errors.

    `errors` are the sizes of the backtest errors divided by horizon^`growth`: log ratios of a
    positive series (`relative`), else errors over `unit` (the series' mean magnitude). Without
    cut-offs they are empty and `fallback` (the spread of the history's one-step changes,
    widened by 1.5) is the scale.
    """

    errors: Tuple[float, ...]
    growth: float
    relative: bool
    unit: float
    cutoffs: int
    fallback: float

    def scale(self, width: float) -> Tuple[float, float]:
        """The scale of an interval of probability `width`, and the quantile it is multiplied by.

        The scale is the `width` quantile of the error sizes over the normal quantile (a
        quantile rather than the root mean square: the errors are heavy tailed); the few
        cut-offs behind it (the errors of one cut-off move together) call for Student's t with
        2 x cut-offs degrees of freedom in place of the normal quantile.
        """
        z = NormalDist().inv_cdf(0.5 + width / 2)
        if not self.errors:
            return self.fallback, z
        return float(np.quantile(self.errors, width)) / z, student_quantile(0.5 + width / 2, 2 * self.cutoffs)

    def bounds(self, yhat: np.ndarray, steps_after: np.ndarray, width: float):
        """Lower and upper bounds around `yhat` at rows `steps_after` observations after the
        history (the first step's width on the history itself)."""
        scale, quantile = self.scale(width)
        spread = quantile * scale * np.maximum(steps_after, 1.0) ** self.growth
        if self.relative:
            return yhat * np.exp(-spread), yhat * np.exp(spread)
        return yhat - spread * self.unit, yhat + spread * self.unit


@dataclass(frozen=True)
class AutoInfo:
    """What the automatic mode chose and why: the candidates, their weights and backtest mean
    absolute errors, the cut-offs (last training dates), the backtest horizon, how each
    candidate's full-history fit ended (FitInfo), and the time of the whole mode."""

    candidates: Tuple[str, ...]
    weights: Tuple[float, ...]
    backtest_mae: Tuple[float, ...]
    cutoffs: Tuple[object, ...]
    horizon: int
    fits: Tuple[FitInfo, ...]
    seconds: float = 0.0

    @property
    def optimizer(self) -> str:
        """'auto' for a combination; the optimizer of the one model otherwise."""
        return "auto" if len(self.fits) > 1 else self.fits[0].optimizer

    @property
    def statuses(self) -> Tuple[int, ...]:
        return tuple(f.status for f in self.fits)

    @property
    def status(self) -> int:
        """0 when every candidate's fit converged, else the first other status."""
        return next((s for s in self.statuses if s != 0), 0)

    @property
    def status_message(self) -> str:
        unconverged = [(n, f) for n, f in zip(self.candidates, self.fits) if f.status != 0]
        if not unconverged:
            return "converged"
        return "; ".join("%s: %s" % (n, f.status_message) for n, f in unconverged)

    @property
    def n_iterations(self) -> int:
        return sum(f.n_iterations for f in self.fits)

    @property
    def fell_back(self) -> bool:
        return any(f.fell_back for f in self.fits)


def candidate_definitions(definition: ModelDefinition, positive: bool) -> Dict[str, ModelDefinition]:
    """The candidates' definitions for a series (the log candidate only for a positive one)."""
    base = definition.replace(auto=False, residual_ar="seasonal", positive=positive)
    out = {}
    for name, changes in CANDIDATES.items():
        if changes.get("transform") and not positive:
            changes = {key: value for key, value in changes.items() if key != "transform"}
        out[name] = base.replace(**changes)
    return out


def cutoffs(n: int, horizon: int, season_length: int, count: int = CUTOFFS) -> Tuple[List[int], int]:
    """Rolling-origin cut-offs (numbers of training observations) and the backtest horizon.

    The last cut-off leaves `horizon` observations after it; earlier ones step back by half the
    horizon (rounded up), so the windows overlap by half and see different seasons. Every
    training window keeps two seasons (at least five observations). A history too short for a
    full window shrinks the horizon (to at least 1); with none left there are no cut-offs.
    """
    spacing = max(1, -(-horizon // 2))
    shortest = max(2 * season_length, 5)
    horizon = min(horizon, n - shortest)
    if horizon < 1:
        return [], 0
    cuts = [n - horizon - i * spacing for i in range(count)]
    return sorted(c for c in cuts if c >= shortest), horizon


def default_horizon(season_length: int) -> int:
    """Two seasons, or 6 observations without a season."""
    return 2 * season_length if season_length > 1 else 6


@dataclass(frozen=True)
class AutoFit:
    """The automatic mode's fitted model: candidates, weights and the interval calibration.

    It answers the same questions as :class:`~rizizadi_morvane.results.FittedModel`
    (`predict`, `summary`, `history`, `definition`, `info`); the components are those of the
    candidate with the largest weight.
    """

    definition: ModelDefinition
    candidates: Tuple[Candidate, ...]
    weights: np.ndarray
    calibration: Calibration
    info: AutoInfo
    floor: Optional[float]
    history: pd.DataFrame
    n_rows_used: int

    @property
    def leading(self) -> FittedModel:
        """The fit of the candidate with the largest weight."""
        return self.candidates[int(np.argmax(self.weights))].fitted

    def __getattr__(self, name):
        # Everything else a single fit offers (seasonalities, scaling, terms, ...) is the
        # leading candidate's.
        if name.startswith("_"):
            raise AttributeError(name)
        return getattr(self.leading, name)

    def predict(self, df: Optional[pd.DataFrame] = None, intervals: bool = True, interval_width=None,
                **simulation) -> pd.DataFrame:
        """The combined forecast at the dates of `df` (default: the history): the leading
        candidate's components, and yhat, yhat_lower and yhat_upper of the combination.

        The intervals are calibrated (see :class:`Calibration`), of `interval_width` (default
        the definition's); the simulation settings of a single model do not apply.
        """
        width = self.definition.interval_width if interval_width is None else interval_width
        definition = self.definition
        if df is None:
            df = self.history
        forecasts = [c.fitted.predict(df, intervals=False) for c in self.candidates]
        out = forecasts[int(np.argmax(self.weights))].copy()
        yhat = np.tensordot(self.weights, np.array([f["yhat"].to_numpy() for f in forecasts]), 1)
        if self.floor is not None:
            yhat = np.maximum(yhat, self.floor)
        out["yhat"] = yhat
        if intervals:
            t = self.leading.scaling.t(out[definition.date_column])
            lower, upper = self.calibration.bounds(yhat, (t - 1.0) / self.leading.step, width)
            if self.floor is not None:
                lower, upper = np.maximum(lower, self.floor), np.maximum(upper, self.floor)
            out["yhat_lower"], out["yhat_upper"] = lower, upper
        return out

    def carry_capacity_forward(self, dates):
        return self.candidates[0].fitted.carry_capacity_forward(dates)

    def summary(self) -> str:
        """The fit in a few lines: the candidates and their weights and backtest errors (or the
        one model), and the interval calibration."""
        info = self.info
        if not self.definition.auto:
            lines = self.leading.summary().splitlines()
            lines.append("backtest: %d cut-offs, horizon %d, MAE %s" % (
                len(info.cutoffs), info.horizon,
                "%.4g" % info.backtest_mae[0] if np.isfinite(info.backtest_mae[0]) else "-"))
        else:
            lines = self.leading.summary().splitlines()[:2]
            lines.append("automatic mode: %d candidates combined by inverse backtest error (%d cut-offs, "
                         "horizon %d)" % (len(self.candidates), len(info.cutoffs), info.horizon))
            for name, weight, mae, status in zip(info.candidates, info.weights, info.backtest_mae, info.statuses):
                lines.append("  %-11s weight %.3f, backtest MAE %s, status %d"
                             % (name, weight, "%.4g" % mae if np.isfinite(mae) else "-", status))
        calibration = self.calibration
        scale, quantile = calibration.scale(self.definition.interval_width)
        lines.append("intervals: from %d backtest errors (%s scale %.3g x horizon^%.2f, quantile %.3g)"
                     % (len(calibration.errors), "log" if calibration.relative else "relative", scale,
                        calibration.growth, quantile))
        return "\n".join(lines)


def auto_fit(definition: ModelDefinition, df: pd.DataFrame, warn: bool = True) -> AutoFit:
    """Fit the automatic mode of `definition` to a table (see the module's description).

    The candidates' fits at the cut-offs start from their full-history parameters.
    """
    clock = time.perf_counter()
    history, used = prepare_history(definition, df)
    observed = Observations.of(definition, history, used)
    rows, y, dates = observed.rows, observed.values, observed.dates
    season_length = observed.season_length
    positive = bool((y > 0).all())
    if definition.auto:
        definitions, newton_below = candidate_definitions(definition, positive), 0
    else:  # one model whose intervals are calibrated on its own backtest
        definitions, newton_below = {"model": definition.replace(interval_method="simulation")}, NEWTON_BELOW
    horizon = definition.backtest_horizon or default_horizon(season_length)
    cuts, horizon = cutoffs(len(rows), horizon, season_length)

    windows = [observed.head(cut) for cut in cuts]
    candidates, forecasts = [], []
    for name, candidate_definition in definitions.items():
        keep = _recent_length(name, season_length)
        if keep is not None and keep >= len(rows):
            continue  # it would repeat its full-history twin, and double that twin's weight
        fitted = fit_observations(candidate_definition, _latest(observed, keep), warn=warn,
                                  newton_below=newton_below)
        candidates.append(Candidate(name, candidate_definition, fitted))
        backtests = []
        for cut, window in zip(cuts, windows):
            model = fit_observations(candidate_definition, _latest(window, keep), warn=False, start=fitted.params,
                                     newton_below=newton_below)
            backtests.append(model.point(rows.iloc[cut:cut + horizon]))
        forecasts.append(backtests)
    backtest = np.array(forecasts).reshape(len(candidates), len(cuts), horizon)
    actual = np.array([y[c:c + horizon] for c in cuts]).reshape(len(cuts), horizon)
    weights, mae = combination_weights(backtest, actual)
    # The combination of a positive series stays positive; one model only when it asks to.
    floor = 1e-3 * float(y.min()) if positive and (definition.auto or definition.positive) else None
    # The intervals are calibrated on the errors of the equal-weight combination: the weighted
    # one was fitted to those same errors, so its errors are optimistic (a selection bias, the
    # stronger the fewer the cut-offs).
    equal = backtest.mean(axis=0) if backtest.size else np.zeros((0, 0))
    if floor is not None and equal.size:
        equal = np.maximum(equal, floor)
    calibration = calibrate(y, equal, actual, positive)
    info = AutoInfo(tuple(c.name for c in candidates), tuple(float(w) for w in weights),
                    tuple(float(m) for m in mae), tuple(dates.iloc[c - 1] for c in cuts), horizon,
                    tuple(c.fitted.info for c in candidates), time.perf_counter() - clock)
    return AutoFit(definition, tuple(candidates), weights, calibration, info, floor, history, len(rows))


def _recent_length(name: str, season_length: int) -> Optional[int]:
    seasons = RECENT_SEASONS.get(name)
    return None if seasons is None else max(seasons * season_length, 2 * seasons)


def _latest(observed: Observations, keep: Optional[int]) -> Observations:
    return observed if keep is None or keep >= len(observed.rows) else observed.tail(keep)


def combination_weights(backtest: np.ndarray, actual: np.ndarray):
    """Weights proportional to 1 / each candidate's mean absolute backtest error (equal without
    cut-offs), and those errors.

    backtest: (candidates, cut-offs, horizon); actual: (cut-offs, horizon).
    """
    k = backtest.shape[0]
    if backtest.size == 0:
        return np.full(k, 1.0 / k), np.full(k, np.nan)
    mae = np.abs(backtest - actual[None]).mean(axis=(1, 2))
    floor = 1e-9 * max(float(np.abs(actual).mean()), 1e-300)
    weights = 1.0 / np.maximum(mae, floor)
    return weights / weights.sum(), mae


def calibrate(y: np.ndarray, combined: np.ndarray, actual: np.ndarray, positive: bool) -> Calibration:
    """The interval calibration of the combined forecast from its backtest errors: log(actual /
    forecast) for a positive series, (actual - forecast) / mean|y| otherwise, each divided by
    its horizon^GROWTH so that they all estimate one scale (see :class:`Calibration`)."""
    unit = float(np.mean(np.abs(y))) or 1.0
    relative = positive and (combined.size == 0 or (combined > 0).all())
    changes = np.diff(np.log(y)) if relative else np.diff(y) / unit
    fallback = 1.5 * (float(np.sqrt(np.mean(changes ** 2))) if len(changes) else 0.1)
    if not combined.size:
        return Calibration((), GROWTH, relative, unit, 0, fallback)
    horizons = np.arange(1, combined.shape[1] + 1)[None, :]
    errors = np.log(actual / combined) if relative else (actual - combined) / unit
    sizes = (np.abs(errors) / horizons ** GROWTH).ravel()
    return Calibration(tuple(float(e) for e in sizes), GROWTH, relative, unit, combined.shape[0], fallback)


@functools.lru_cache(maxsize=64)
def student_quantile(probability: float, dof: int) -> float:
    """The `probability` quantile (above 0.5) of Student's t distribution with `dof` degrees of
    freedom, by integrating its density on a fine grid (to about 1e-8); the few distinct ones a
    process asks for are kept."""
    grid = np.linspace(0.0, 60.0, 240001)
    density = np.exp(math.lgamma((dof + 1) / 2.0) - math.lgamma(dof / 2.0)) / math.sqrt(dof * math.pi) \
        * (1.0 + grid ** 2 / dof) ** (-(dof + 1) / 2.0)
    cumulative = 0.5 + np.concatenate([[0.0], np.cumsum((density[1:] + density[:-1]) / 2.0 * np.diff(grid))])
    return float(np.interp(probability, cumulative, grid))


def fit_definition(definition: ModelDefinition, df: pd.DataFrame, verbose: bool = False, warn: bool = True):
    """Fit `definition` to a table: the automatic mode, or one model with intervals calibrated on its
    backtest, when the definition asks for them; else the one model."""
    if definition.auto or definition.interval_method == "backtest":
        return auto_fit(definition, df, warn=warn)
    return fit(definition, df, verbose=verbose, warn=warn)

