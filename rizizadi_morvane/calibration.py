"""Intervals calibrated on backtest errors: one scale per series, spread over the horizon.

A forecast's error is mostly the model's own (a trend that turns, a level that shifts), which
only a backtest sees: refitted at a few cut-offs, the model forecasts what followed each, and the
sizes of those errors set the width of its intervals (:func:`calibrate`). The errors are
measured as log ratios for a positive series (so the width follows the level), else in units of
the series' mean magnitude.

How the width grows with the horizon is measured on the same errors: the root mean square
error of each step ahead, fitted as scale x step^h by least squares on the logarithms
(:func:`growth_exponent`), the estimate shrunk towards 0.5 (a random walk's growth) the fewer
steps there are behind it. Every error divided by step^h (the horizon exponent) then estimates the same scale:
their `width` quantile (a quantile rather than the root mean square: the errors are heavy
tailed) is the half-width at step 1, widened by Student's t with 2 x cut-offs degrees of freedom
in place of the normal quantile (the errors of one cut-off move together, so there are only a
few independent ones). No bound lies further from the forecast than twice the range of the
history: a spread that far beyond everything seen is not one the data support (it is what a
handful of observations, or a backtest that met a break, would otherwise give).
"""
from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from statistics import NormalDist
from typing import Any, Dict, Optional, Tuple

import numpy as np
import pandas as pd

from .axis import whole_steps_after
from .distributions import student_quantile
from .forecast_base import Bounds, FittedForecast, Point, Request, require_kind

# The growth of the errors with the horizon that the estimate is shrunk towards, and how many
# steps' worth of weight that prior carries.
PRIOR_GROWTH = 0.5
PRIOR_STEPS = 2.0
GROWTH_RANGE = (0.0, 1.25)
# The widest interval: this many times the range of the history on each side of the forecast.
WIDEST = 2.0


@dataclass(frozen=True)
class Calibration:
    """The calibrated interval of a forecast.

    Attributes
    ----------
    errors : tuple of float
        The sizes of the backtest errors divided by step^`horizon_exponent` (log ratios of a positive
        series when `relative`, else errors over `unit`). Empty without cut-offs; `fallback`
        is then the scale.
    horizon_exponent : float
        The interval's half-width grows as step^horizon_exponent.
    relative : bool
        Whether the errors are log ratios (the bounds are then the forecast times exp(+-spread)).
    unit : float
        The series' mean magnitude (the unit of the errors when not relative).
    cutoffs : int
        The number of cut-offs behind the errors.
    fallback : float
        Without cut-offs, the scale: the spread of the history's one-step changes, widened by 1.5.
    widest : float
        The largest distance of a bound from the forecast, in the units of y: twice the
        history's range.
    history_errors : tuple of float
        The sizes of the fitted model's errors on the history, in the errors' unit: on the
        history the interval holds their `width` quantile, so that it holds that share of the
        history's own values.
    """

    errors: Tuple[float, ...]
    horizon_exponent: float
    relative: bool
    unit: float
    cutoffs: int
    fallback: float
    widest: float = np.inf
    history_errors: Tuple[float, ...] = ()

    def scale(self, width: float) -> Tuple[float, float]:
        """The scale of an interval of probability `width` at step 1, and the quantile it is
        multiplied by (see the module's description)."""
        z = NormalDist().inv_cdf(0.5 + width / 2)
        if not self.errors:
            return self.fallback, z
        return float(np.quantile(self.errors, width)) / z, student_quantile(0.5 + width / 2, 2 * self.cutoffs)

    def spread(self, steps_after: np.ndarray, width: float) -> np.ndarray:
        """The half-width, in the errors' unit, at rows `steps_after` observations after the
        history (rounded to whole ones, :func:`.axis.whole_steps_after`); on the history itself
        the `width` quantile of the history's errors (the first step's without them)."""
        steps = whole_steps_after(steps_after)
        scale, quantile = self.scale(width)
        spread = quantile * scale * np.maximum(steps, 1).astype(float) ** self.horizon_exponent
        if self.history_errors:
            spread = np.where(steps > 0, spread, float(np.quantile(self.history_errors, width)))
        return spread

    def bounds(self, yhat: np.ndarray, steps_after: np.ndarray, width: float) -> Tuple[np.ndarray, np.ndarray]:
        """Lower and upper bounds of probability `width` around `yhat`, always in that order.

        Relative bounds scale the forecast's magnitude, so a forecast below 0 (which a positive
        series' model may still make) keeps its lower bound below it.
        """
        yhat = np.asarray(yhat, dtype=float)
        spread = self.spread(steps_after, width)
        if self.relative:
            size = np.abs(yhat)
            with np.errstate(over="ignore"):
                below, above = size * -np.expm1(-spread), size * np.expm1(spread)
        else:
            below = above = spread * self.unit
        return yhat - np.minimum(below, self.widest), yhat + np.minimum(above, self.widest)

    def quantile(self, yhat: np.ndarray, steps_after: np.ndarray, probability: float) -> np.ndarray:
        """The `probability` quantile of the forecast distribution (the median is `yhat`)."""
        if probability == 0.5:
            return np.asarray(yhat, dtype=float).copy()
        lower, upper = self.bounds(yhat, steps_after, abs(2.0 * probability - 1.0))
        return lower if probability < 0.5 else upper

    @property
    def method(self) -> str:
        return "backtest" if self.errors else "history"


def calibrate(y: np.ndarray, combined: np.ndarray, actual: np.ndarray, positive: bool) -> Calibration:
    """The interval calibration of a forecast from its backtest errors.

    Parameters
    ----------
    y : numpy.ndarray
        The history's values.
    combined, actual : numpy.ndarray
        The backtest forecasts and the values they forecast, cut-offs x steps.
    positive : bool
        Whether the series is above 0 (the errors are then log ratios, where every forecast
        is above 0 too).
    """
    unit = float(np.mean(np.abs(y)))
    if not unit > 0 or not np.isfinite(unit):
        unit = 1.0
    relative = bool(positive and (combined.size == 0 or (combined > 0).all()))
    values = np.log(y) if relative else y / unit
    changes = np.diff(values)
    fallback = 1.5 * (float(np.sqrt(np.mean(changes ** 2))) if len(changes) else 0.1)
    widest = WIDEST * float(y.max() - y.min())
    if not combined.size:
        return Calibration((), PRIOR_GROWTH, relative, unit, 0, fallback, widest)
    errors = np.log(actual / combined) if relative else (actual - combined) / unit
    exponent = growth_exponent(errors)
    steps = np.arange(1, combined.shape[1] + 1)[None, :]
    sizes = (np.abs(errors) / steps ** exponent).ravel()
    return Calibration(tuple(float(e) for e in sizes), exponent, relative, unit, combined.shape[0], fallback, widest)


def history_errors(calibration: Calibration, y: np.ndarray, fitted: np.ndarray) -> Calibration:
    """`calibration` with the sizes of the errors of the fitted values `fitted` on the history `y`
    (in its unit; the rows where a log ratio is not defined left out)."""
    y, fitted = np.asarray(y, dtype=float), np.asarray(fitted, dtype=float)
    if calibration.relative:
        usable = (y > 0) & (fitted > 0)
        sizes = np.abs(np.log(y[usable] / fitted[usable]))
    else:
        sizes = np.abs(y - fitted) / calibration.unit
    sizes = sizes[np.isfinite(sizes)]
    return dataclasses.replace(calibration, history_errors=tuple(float(e) for e in sizes))


def growth_exponent(errors: np.ndarray) -> float:
    """How the size of the errors (cut-offs x steps) grows with the step: the slope of the log
    root mean square error on the log step, shrunk towards :data:`PRIOR_GROWTH` with the weight
    of :data:`PRIOR_STEPS` steps, within :data:`GROWTH_RANGE`."""
    rms = np.sqrt(np.mean(np.asarray(errors, dtype=float) ** 2, axis=0))
    steps = np.arange(1, len(rms) + 1, dtype=float)
    usable = rms > 0
    if usable.sum() < 3:
        return PRIOR_GROWTH
    slope = float(np.polyfit(np.log(steps[usable]), np.log(rms[usable]), 1)[0])
    weight = usable.sum() / (usable.sum() + PRIOR_STEPS)
    return float(np.clip(weight * slope + (1.0 - weight) * PRIOR_GROWTH, *GROWTH_RANGE))


@dataclass(frozen=True)
class Calibrated(FittedForecast):
    """A fitted model wearing intervals calibrated on backtest errors.

    Any fitted model can wear them: the single decomposable model (a calibrated single model),
    a combination of candidates (the automatic mode) or a classical method's fit. The forecast
    and its components are the wrapped model's (kept above `floor`, when there is one); the
    bounds come from :attr:`calibration`, with the trend's band the forecast's moved onto the
    trend (on the transformed scale of a model with a transformation, where its trend is).

    Attributes
    ----------
    definition : ModelDefinition
        The definition the user gave (its interval settings are the defaults of `predict`).
    fitted : FittedForecast
        The model that makes the point forecast.
    calibration : Calibration
        The interval.
    floor : float or None
        The smallest value the forecast and its bounds take (a positive series).
    backtest : AutoInfo, optional
        The backtest of the wrapped model (its `fit_info_`), when the wrapped model does not
        hold one itself (a combination does).
    """

    definition: Any
    fitted: FittedForecast
    calibration: Calibration
    floor: Optional[float] = None
    backtest: Any = None

    def __post_init__(self):
        require_kind(self, "fitted", FittedForecast)
        require_kind(self, "calibration", Calibration)

    @property
    def info(self) -> Any:
        return self.backtest if self.backtest is not None else self.fitted.info

    @property
    def combined(self) -> bool:
        """Whether the wrapped model is a combination of candidates (the automatic mode), whose
        components carry no bands."""
        from .combination import Combination
        return isinstance(self.fitted, Combination)

    @property
    def history(self) -> pd.DataFrame:
        return self.fitted.history

    @property
    def n_rows_used(self) -> int:
        return self.fitted.n_rows_used

    @property
    def model(self) -> Any:
        return self.fitted.model

    @property
    def seasonalities(self) -> Dict[str, Any]:
        return self.fitted.seasonalities

    @property
    def FINITE_COLUMNS(self) -> Tuple[str, ...]:  # noqa: N802 - the base's class constant
        return self.fitted.FINITE_COLUMNS

    def observation_axis(self) -> Tuple[np.ndarray, float]:
        return self.fitted.observation_axis()

    def last_business_day(self) -> Optional[float]:
        return self.fitted.last_business_day()

    def _point(self, future: pd.DataFrame, dates: pd.Series) -> Point:
        point = self.fitted._point(future, dates)
        columns = dict(point.columns)
        if self.floor is not None:
            columns["yhat"] = np.maximum(columns["yhat"], self.floor)
        steps_after, _ = self.steps(dates)
        return Point(columns, (steps_after, point))

    def _bounds(self, point: Point, request: Request) -> Bounds:
        """The calibrated bounds (:meth:`Calibration.bounds`); with `uncertainty_samples` 0,
        bounds equal to the forecast, as a single model gives them (nothing is drawn: `seed`
        has no effect)."""
        yhat, (steps_after, inner) = point.yhat, point.state

        def bounds(width):
            if request.samples == 0:
                return yhat.copy(), yhat.copy()
            lower, upper = self.calibration.bounds(yhat, steps_after, width)
            if self.floor is not None:
                lower, upper = np.maximum(lower, self.floor), np.maximum(upper, self.floor)
            return lower, upper

        lower, upper = bounds(request.width)
        components = dict(self.fitted._component_bands(inner, request))
        trend = components.pop("trend", None)
        if trend is None and "trend" in point.columns and not self.combined:
            forward = self.fitted.to_model_scale
            with np.errstate(divide="ignore", invalid="ignore"):
                below, above = forward(yhat) - forward(lower), forward(upper) - forward(yhat)
            below, above = np.where(np.isfinite(below), below, 0.0), np.where(np.isfinite(above), above, 0.0)
            values = point.columns["trend"]
            trend = (values - below, values + above)
        return Bounds(lower, upper, trend, bounds, components)

    def _not_finite(self, name: str, bad: int, rows: int, first: str) -> str:
        return self.fitted._not_finite(name, bad, rows, first)

    def to_model_scale(self, values: np.ndarray) -> np.ndarray:
        return self.fitted.to_model_scale(values)

    def candidate_forecasts(self, df: Optional[pd.DataFrame] = None) -> pd.DataFrame:
        return self.fitted.candidate_forecasts(df)

    def component_names(self) -> Tuple[str, ...]:
        return self.fitted.component_names()

    def component_mode(self, name: str) -> str:
        return self.fitted.component_mode(name)

    def component_kind(self, name: str) -> str:
        return self.fitted.component_kind(name)

    def seasonality_profile(self, name: str, points: int = 200) -> pd.DataFrame:
        return self.fitted.seasonality_profile(name, points)

    def holiday_effects(self) -> pd.DataFrame:
        return self.fitted.holiday_effects()

    def regressor_coefficients(self) -> pd.DataFrame:
        return self.fitted.regressor_coefficients()

    def carry_capacity_forward(self, dates: pd.DataFrame) -> pd.DataFrame:
        return self.fitted.carry_capacity_forward(dates)

    def summary(self) -> str:
        """The wrapped model's summary, its backtest (when it holds none itself) and the
        intervals."""
        lines = self.fitted.summary().splitlines()
        info = self.backtest
        if info is not None:
            mae = info.backtest_mae[0]
            lines.append("backtest: %d cut-offs, horizon %d, MAE %s" % (
                len(info.cutoffs), info.horizon, "%.4g" % mae if np.isfinite(mae) else "-"))
        calibration = self.calibration
        scale, quantile = calibration.scale(self.definition.interval_width)
        if calibration.errors:
            lines.append("intervals: calibrated on %d backtest errors (%s scale %.3g x step^%.2f, quantile %.3g)"
                         % (len(calibration.errors), "log" if calibration.relative else "relative", scale,
                            calibration.horizon_exponent, quantile))
        else:
            lines.append("intervals: from the spread of the history's changes (too short for a backtest cut-off)")
        return "\n".join(lines)


def backtest_calibration(y: np.ndarray, backtest: np.ndarray, actual: np.ndarray,
                         floor: Optional[float] = None) -> Calibration:
    """The calibration of forecasts `backtest` of the values `actual` after each cut-off
    (cut-offs x steps; none: from the spread of the history's changes `y`), the forecasts kept
    above `floor` as the forecast will be."""
    if floor is not None and backtest.size:
        backtest = np.maximum(backtest, floor)
    return calibrate(y, backtest, actual[:, :backtest.shape[1]] if backtest.size else backtest, bool((y > 0).all()))


def wear(definition: Any, fitted: FittedForecast, calibration: Calibration, observed: Any,
         floor: Optional[float] = None, backtest: Any = None) -> Calibrated:
    """`fitted` wearing the intervals of `calibration` (:class:`Calibrated`), which on the
    history hold the share asked for of the fitted model's own errors there
    (:func:`history_errors`, on the observations `observed`, a :class:`.fit.Observations`)."""
    wrapped = Calibrated(definition, fitted, calibration, floor, backtest)
    in_sample = wrapped.predict(observed.rows, intervals=False)["yhat"].to_numpy()
    return dataclasses.replace(wrapped, calibration=history_errors(calibration, observed.values, in_sample))
