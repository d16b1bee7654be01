"""Automatic mode: a few candidate models, combined by their rolling-origin backtest errors.

:func:`fit_automatic` fits a small set of candidates that differ in how they extrapolate, refits
each at a few cut-offs near the end of the history (:mod:`.rolling`), forecasts what followed
each cut-off, and combines the candidates' forecasts with weights from their mean absolute
backtest errors. The combined forecast's own backtest errors then calibrate its intervals
(:mod:`.calibration`); the result is a :class:`~.combination.Combination` wearing them
(:class:`~.calibration.Calibrated`).

Why this design, measured on the M1 and Tourism competition collections (the candidates'
backtests and forecasts recorded once, ``benchmarks/automatic_candidates.py``):

- The default single model is a candidate ('default': the user's definition with the settings
  the data choose for it, :mod:`.selection`), so that the combination holds the model a user
  gets without asking; on the monthly series, where the default follows the latest level, the
  mode was behind it without it.
- Combining beats choosing: picking the single candidate with the smallest backtest error is
  noisy with a handful of cut-offs, and costly when it is wrong. The weights are the squared
  inverse backtest errors of the candidates within 1.5 times the best error (the others take
  none), over six cut-offs: a clearly worse candidate takes nothing, and close ones share.
  Sharper weights (the fourth power, trimmed at 1.25) and the best candidate alone were less
  accurate: six cut-offs cannot tell close candidates apart.
- A few diverse candidates beat many similar ones. The decomposable candidates continue the
  residuals' autoregression (the forecast starts where the series ends); beside the default
  they differ in the trend's extrapolation (straight, or damped on the log scale of a positive
  series) with a seasonal shape proportional to the trend, and one is a local fit of the latest
  six seasons. (A damped multiplicative trend and flat growth were candidates too: with the
  default among the candidates they earned nothing, and cost a third of the fits.) For a series
  observed more often than monthly, where the default keeps the model's defaults, the level style
  of monthly series is a candidate too, and one more pairs the default's components with a level
  and slope smoothed on the series less them (:func:`_fit_smoothed`): on the high-frequency
  benchmark the two took the mode from 0.700 to 0.673 of seasonal naive's MASE, ahead of MSTL.
  The classical candidates (:mod:`.classical`) follow the latest level and slope, where a
  changepoint trend extrapolates the slope of its last segment: the Theta method and a damped
  trend, both on the seasonally adjusted series, the seasonal naive forecast (the naive one
  without a season), and on a series with a significant seasonality Holt-Winters, whose
  seasonal shape follows the latest seasons (on M1 and Tourism it lowered the combination's
  sMAPE by 0.2 to 0.25 on the quarterly and monthly Tourism series, by up to 0.04 on M1's).
  They take part when the model has nothing the classical methods cannot see (regressors,
  events, a capacity, conditional seasonalities), at the series' own seasonal lag (5 for
  business days, a stated `season_length`).
- The backtest horizon: the one asked for (the forecast horizon is best), else two seasons (6
  observations without a season), never more than a third of the history.
- The intervals come from the backtest errors of the equal-weight combination at the last three
  cut-offs (the weighted one's errors are optimistic: its weights were fitted to them); see
  :mod:`.calibration`. On the history they hold the share asked for of the history's own
  errors.
- Gross outliers (a value of a million among values of a hundred) are left out of every
  candidate's fit, as rows without a value are (:func:`gross_outliers`): one such value would
  otherwise dominate every fit's sum of squares, pull every trend and seasonal shape towards it
  and make the fits slow; `fit_info_.outliers` lists their dates.
- A history too short for one cut-off is forecast by the candidates that extrapolate no trend
  from it (no trend at all, and the last value), equally weighted, with intervals from the
  spread of its changes.
"""
from __future__ import annotations

import dataclasses
import time
from typing import Dict, List, Optional, Tuple

import numpy as np
import pandas as pd

from . import classical, selection
from .calibration import Calibrated
from .combination import ClassicalCandidate, SmoothedCandidate, combine, profile_in_y
from .definition import ModelDefinition
from .fit import Observations, check_positive, prepare_history
from .results import FittedModel
from .rolling import backtest_arrays, backtest_horizon, cutoffs, fit_with_backtests
from .selection import Choice
from .transforms import check_transform, positive_floor

# The decomposable candidates beside the default, as changes to the user's definition. All
# continue the residuals' autoregression on lags 1 and the seasonal lag.
CANDIDATES: Dict[str, dict] = {
    "straight": dict(seasonality_mode="multiplicative"),
    "log_damped": dict(transform="log", damping=0.9),
    "recent": dict(seasonality_mode="multiplicative", damping=0.9),
}
# Without a cut-off: the decomposable candidate that extrapolates no trend.
SHORT_HISTORY_DECOMPOSABLE: Dict[str, dict] = {"flat": dict(growth="flat")}
# The classical candidates: methods of the registry (:data:`.classical.METHODS`), by name.
CLASSICAL_CANDIDATES = ("theta", "damped_trend", "seasonal_naive", "holt_winters")
# Those that take part only in a series with a significant seasonality (without one, Holt-Winters
# is the damped trend, and would double that candidate's weight).
SEASONAL_ONLY = ("holt_winters",)
# Without a cut-off: the candidates that extrapolate no trend.
SHORT_HISTORY_CANDIDATES = ("flat", "naive")
# Candidates fitted on the latest stretch of the history only: this many seasons (and at least
# twice as many observations). Over a long history a level and a seasonal shape drift; a local
# fit follows where they are now. Left out when the stretch is the whole history.
RECENT_SEASONS = {"recent": 6}
# The weights: the inverse of each candidate's mean absolute backtest error to this power, for the
# candidates whose error is at most TRIM times the best (the others take none), shrunk by SHRINK
# towards equal weights among those.
POWER = 2.0
TRIM = 1.5
SHRINK = 0.0
# The cut-offs the candidates are backtested at; the intervals are calibrated on the last
# CALIBRATION_CUTOFFS of them (the cut-offs nearest the end, as a single model's).
AUTOMATIC_CUTOFFS = 6
CALIBRATION_CUTOFFS = 3
# The candidate that is the default single model (settings chosen by the data, :mod:`.selection`).
DEFAULT_CANDIDATE = "default"
# The candidate that pairs the default's components with a smoothed level and damped slope (the
# classical damped trend on the series less the components), for series observed more often than
# monthly, where the default keeps the model's defaults (:func:`_fit_smoothed`).
SMOOTHED_CANDIDATE = "smoothed"
SMOOTHED_METHOD = "damped_trend"
# Where the default keeps the model's defaults (observed more often than monthly), the level style
# (:data:`.selection.STYLES`) is a candidate of its own.
LEVEL_CANDIDATE = "level"
LEVEL_FOR_FINE_SAMPLING = True
# Gross outliers (:func:`gross_outliers`): further than this many robust standard deviations from
# the running median of this many neighbours on each side.
OUTLIER_SCALES = 20.0
OUTLIER_WINDOW = 6
# ... and, for a series of values of 0 or more, a departure of at least the log of this ratio
# (see :func:`gross_outliers`).
OUTLIER_RATIO = 10.0
# Under the 'lbfgs' optimizer policy the candidates are fitted by L-BFGS-B whatever their size
# (Newton's method only when it stalls): on short series it reaches the same optimum as Newton's
# method (objectives within 1e-5 on the competition series) 3 to 10 times faster.
CANDIDATES_NEWTON_BELOW = 0


def candidate_definitions(definition: ModelDefinition, positive: bool,
                          candidates: Optional[Dict[str, dict]] = None) -> Dict[str, ModelDefinition]:
    """The decomposable candidates' definitions for a series (:data:`CANDIDATES`, or those given
    as changes to the definition; the log scale only for a positive series)."""
    base = definition.replace(auto=False, residual_ar="seasonal", positive=definition.positive,
                              interval_method="simulation")
    out = {}
    for name, changes in (CANDIDATES if candidates is None else candidates).items():
        if changes.get("transform") and not positive:
            changes = {key: value for key, value in changes.items() if key != "transform"}
        out[name] = base.replace(**changes)
    return out


def default_candidate(definition: ModelDefinition, observed: Observations) -> Tuple[ModelDefinition, Optional[Choice]]:
    """The default single model as a candidate: the user's definition with the settings the data
    choose for it (:mod:`.selection`; none with ``settings='fixed'``), and that choice."""
    single = definition.replace(auto=False, interval_method="simulation")
    if not selection.applies(single):
        return single, None
    settings, evidence = selection.candidate_settings(single, observed)
    chosen = single.replace(**settings) if settings else single
    return chosen, Choice(chosen, settings, evidence)


def classical_allowed(definition: ModelDefinition) -> bool:
    """Whether the classical candidates see everything the model does: no regressors, events,
    capacity or conditional seasonalities."""
    if definition.growth == "logistic":
        return False
    return all(c.seen_by_classical for c in definition.components)


def fit_automatic(definition: ModelDefinition, df: pd.DataFrame, warn: bool = True) -> Calibrated:
    """Fit the automatic mode of `definition` to a table (see the module's description)."""
    clock = time.perf_counter()
    history, used = prepare_history(definition, df, warn=warn)
    outliers = np.zeros(len(history), dtype=bool)
    outliers[used] = gross_outliers(history.loc[used, definition.value_column].to_numpy(dtype=float))
    observed = Observations.of(definition, history, used & ~outliers)
    y = observed.values
    check_positive(definition, y)
    # Refused as a single model refuses it: every decomposable candidate would fail on it.
    check_transform(definition.transform, y, definition.value_column)
    season_length = observed.season_length
    positive = bool((y > 0).all())
    n = len(y)
    cuts, horizon = cutoffs(n, backtest_horizon(definition, n, season_length), season_length, AUTOMATIC_CUTOFFS)
    default, choice = default_candidate(definition, observed)
    models: Dict[str, Optional[ModelDefinition]] = {DEFAULT_CANDIDATE: default}
    if LEVEL_FOR_FINE_SAMPLING and choice is not None and choice.evidence.style in selection.CHANGEPOINT_TREND_STYLES:
        level, _, _ = selection.style_settings("level", default, y)
        models[LEVEL_CANDIDATE] = default.replace(**level)
    models.update(candidate_definitions(definition, positive))
    allowed = classical_allowed(definition)
    if allowed:
        seasonal = classical.seasonal_applicable(y, season_length)
        models.update({name: None for name in CLASSICAL_CANDIDATES if seasonal or name not in SEASONAL_ONLY})
    if not cuts:
        models.update(candidate_definitions(definition, positive, SHORT_HISTORY_DECOMPOSABLE))
        models = {name: models.get(name) for name in SHORT_HISTORY_CANDIDATES
                  if name in models or (allowed and name in classical.METHOD_NAMES)}
    candidates, forecasts, failures = [], [], []
    default_refits: list = []
    smoothed = (allowed and cuts and choice is not None and choice.evidence.style in selection.CHANGEPOINT_TREND_STYLES
                and default.transform is None)
    for name, model_definition in models.items():
        keep = _recent_length(name, season_length)
        if keep is not None and keep >= len(y):
            continue  # it would repeat its full-history twin, and double that twin's weight
        try:
            if model_definition is None:
                candidate, backtests = _fit_classical(name, definition, observed, cuts, horizon)
            else:
                candidate, backtests = fit_with_backtests(
                    name, model_definition, observed, keep, cuts, horizon, warn, CANDIDATES_NEWTON_BELOW,
                    default_refits if name == DEFAULT_CANDIDATE and smoothed else None)
        except (ValueError, FloatingPointError, np.linalg.LinAlgError) as error:
            failures.append("%s: %s" % (name, error))
            continue
        if name == DEFAULT_CANDIDATE and choice is not None:
            info = dataclasses.replace(candidate.fitted.info, settings=dict(choice.settings), evidence=choice.evidence)
            candidate = dataclasses.replace(candidate, fitted=dataclasses.replace(candidate.fitted, info=info))
        candidates.append(candidate)
        forecasts.append(backtests)
        if name == DEFAULT_CANDIDATE and smoothed:
            try:
                pair = _fit_smoothed(definition, observed, candidate.fitted, default_refits, cuts, horizon)
            except (ValueError, FloatingPointError, np.linalg.LinAlgError) as error:
                failures.append("%s: %s" % (SMOOTHED_CANDIDATE, error))
            else:
                candidates.append(pair[0])
                forecasts.append(pair[1])
    if not candidates:
        raise ValueError("no candidate of the automatic mode could be fitted (%s)" % "; ".join(failures))
    backtest, actual = backtest_arrays(forecasts, y, cuts, horizon)
    weights, mae = combination_weights(backtest, actual)
    # The combination of a positive series stays positive; asked to, one with zeros stays at or
    # above 0.
    floor = positive_floor(y) if positive or definition.positive else None
    return combine(definition, observed, candidates, backtest, actual, cuts, weights, mae, floor, clock,
                   failures, history.loc[outliers, definition.date_column], CALIBRATION_CUTOFFS)


def _fit_classical(name: str, definition: ModelDefinition, observed: Observations, cuts: List[int],
                   horizon: int) -> Tuple[ClassicalCandidate, List[np.ndarray]]:
    """A classical method's fit on the history and its forecasts after each cut-off."""
    fitted = classical.fit_classical(name, definition, observed)
    y, lag = observed.values, observed.season_length
    backtests = [classical.fit_method(name, y[:cut], lag).mean(horizon) for cut in cuts]
    return ClassicalCandidate(name, fitted), backtests


def _fit_smoothed(definition: ModelDefinition, observed: Observations, profile: FittedModel,
                  refits: List[FittedModel], cuts: List[int], horizon: int
                  ) -> Tuple[SmoothedCandidate, List[np.ndarray]]:
    """The default's components with the level and slope of a damped trend smoothed on the series
    less them (:class:`.combination.SmoothedCandidate`), on the history and after each cut-off (the
    default's refit there giving the components).

    A changepoint trend carries the slope of its last segment past the history; on a long series
    observed more often than monthly, whose level wanders (an hour's or a day's), a smoothed level
    follows where it is. On the simulated hourly and weekly series of the high-frequency benchmark
    this pair alone was ahead of MSTL, which smooths the level the same way.
    """
    rows, y = observed.rows, observed.values
    adjusted = y - sum(profile_in_y(profile, rows).values(), np.zeros(len(y)))
    fit = classical.fit_method(SMOOTHED_METHOD, adjusted, 1)
    model = classical.ClassicalModel(definition, rows, fit, observed.sampling.business_days)
    backtests = []
    for cut, refit in zip(cuts, refits):
        ahead = rows.iloc[cut:cut + horizon]
        level = classical.fit_method(SMOOTHED_METHOD, y[:cut] - sum(
            profile_in_y(refit, rows.iloc[:cut]).values(), np.zeros(cut)), 1).mean(len(ahead))
        backtests.append(level + sum(profile_in_y(refit, ahead).values(), np.zeros(len(ahead))))
    return SmoothedCandidate(SMOOTHED_CANDIDATE, model, 0, profile), backtests


def gross_outliers(y: np.ndarray) -> np.ndarray:
    """The values that lie further than :data:`OUTLIER_SCALES` robust standard deviations from
    the running median of their neighbours (:data:`OUTLIER_WINDOW` on each side).

    The robust standard deviation is 1.4826 times the median absolute departure from the running
    median, so a single huge value neither moves the median nor the scale it is judged by; a
    step in the level moves the running median with it, and a seasonal swing stays well within
    the scale. Only values that no forecaster would want fitted are caught: a typing error of a
    million among values of a hundred, say.

    A series of values of 0 or more is judged on the log scale of the values plus their median
    (which keeps zeros finite and small values from swinging wildly), and only a departure of at
    least log :data:`OUTLIER_RATIO` counts: such a series' swings grow with its level (on the
    scale of the values, a series that has grown tenfold would have its latest values, ordinary
    for their level, judged by the spread of its small early ones), and a calm series with
    recurring peaks (a holiday month of three times the usual sales) would otherwise have its
    peaks taken for errors. Without these, one series in thirteen of the M1 and Tourism
    collections lost values that were no errors.
    """
    n = len(y)
    if n < 2 * OUTLIER_WINDOW + 1:
        return np.zeros(n, dtype=bool)
    relative = bool((y >= 0).all() and (y > 0).any())
    if relative:
        shift = float(np.median(y))
        y = np.log(y + (shift if shift > 0 else float(np.mean(y))))
    padded = np.concatenate([np.full(OUTLIER_WINDOW, y[0]), y, np.full(OUTLIER_WINDOW, y[-1])])
    windows = np.lib.stride_tricks.sliding_window_view(padded, 2 * OUTLIER_WINDOW + 1)
    departure = y - np.median(windows, axis=1)
    scale = 1.4826 * float(np.median(np.abs(departure)))
    if relative:
        scale = max(scale, np.log(OUTLIER_RATIO) / OUTLIER_SCALES)
    if not scale > 0:
        return np.zeros(n, dtype=bool)
    return np.abs(departure) > OUTLIER_SCALES * scale


def _recent_length(name: str, season_length: int) -> Optional[int]:
    seasons = RECENT_SEASONS.get(name)
    return None if seasons is None else max(seasons * season_length, 2 * seasons)


def combination_weights(backtest: np.ndarray, actual: np.ndarray, shrink: float = SHRINK, power: float = POWER,
                        trim: float = TRIM) -> Tuple[np.ndarray, np.ndarray]:
    """The candidates' weights and their mean absolute backtest errors.

    The weights are proportional to (best error / each candidate's error) to the `power`, for the
    candidates whose error is at most `trim` times the best; the others, and a candidate whose
    backtest is not finite, take no weight. They are then shrunk by `shrink` towards equal
    weights among the candidates kept. Every candidate with an error of 0 shares the weight when
    one has (a series that every candidate forecasts exactly, say a constant one, gets equal
    weights). Without cut-offs the weights are equal.

    Squared inverse errors trimmed at 1.5 times the best: on the M1 and Tourism collections they
    gave a combination 1.2% better on sMAPE and MASE than inverse errors trimmed at 3 times and
    shrunk a quarter of the way to equal weights; sharper ones (the fourth power, trimmed at
    1.25) and the best candidate alone were worse: six cut-offs cannot tell close candidates
    apart.

    backtest: (candidates, cut-offs, horizon); actual: (cut-offs, horizon).
    """
    k = backtest.shape[0]
    if backtest.size == 0:
        return np.full(k, 1.0 / k), np.full(k, np.nan)
    with np.errstate(invalid="ignore", over="ignore"):
        mae = np.abs(backtest - actual[None]).mean(axis=(1, 2))
    finite = np.isfinite(mae)
    if not finite.any():
        return np.full(k, 1.0 / k), mae
    best = float(mae[finite].min())
    if best == 0.0:
        raw = (finite & (mae == 0.0)).astype(float)
    else:
        # best / error stays within [0, 1] whatever the scale (1 / error overflows for values
        # near the smallest doubles).
        raw = np.where(finite, best / np.where(finite, mae, 1.0), 0.0) ** power
    # Trimmed: a candidate clearly worse than the best takes no weight, not even the equal share
    # (a trendless candidate on a steep trend would otherwise pull it down).
    kept = finite & (mae <= trim * best)
    raw = np.where(kept, raw, 0.0)
    raw = raw / raw.sum()
    weights = (1.0 - shrink) * raw + shrink * kept / kept.sum()
    return weights / weights.sum(), mae
