"""Classical forecasting methods: naive, seasonal naive, Theta, damped-trend exponential smoothing
and Holt-Winters.

Each method is a small record (:class:`Naive`, :class:`SeasonalNaive`, :class:`Theta`,
:class:`DampedTrend`, :class:`HoltWinters`) whose :meth:`fit` takes a series of values (a NumPy array, a list or a
pandas Series, evenly spaced, oldest first) and returns a :class:`ClassicalFit`: the fitted
states and the in-sample one-step forecasts. The method owns its forecasts: its point forecast
beyond the history, their split into the seasonally adjusted part and the seasonal one, and
the standard deviations of their errors (the record reads them through the method of its
name). :data:`METHODS` is the one registry of the methods, by name: the automatic mode's
classical candidates, the batch's fallbacks and the backtests' baselines all come from it.

A :class:`ClassicalModel` is a method's fit as a member of the fitted-model family
(:mod:`.forecast_base`): it answers `predict(df)` on dates like the other fitted models. The
methods serve as baselines, as the fallback of a batch's series whose model fails, and as
candidates of the automatic mode (:mod:`.automatic`), where they add what a decomposable model
with a changepoint trend lacks: a level and a slope that follow the latest observations.

- Naive: the last value. Intervals of a random walk, sigma * sqrt(h), with sigma the root mean
  square of the one-step changes.
- Seasonal naive: the value one season earlier; sigma * sqrt(number of seasons ahead).
- Theta (the Theta method of Assimakopoulos and Nikolopoulos, in the form of Hyndman and
  Billah: simple exponential smoothing with drift): on the seasonally adjusted series, the
  smoothed level plus half the slope of the least-squares line, per step; the seasonal
  indices put back.
- Damped trend: exponential smoothing of a level and a slope whose effect shrinks by `phi`
  per step ahead (Gardner and McKenzie), on the seasonally adjusted series.
- Holt-Winters: the damped trend with seasonal states that are smoothed too (additive or
  multiplicative, whichever fits better), so that a seasonal shape that drifts over the history
  is followed rather than averaged; on a series without a significant seasonality it is the
  damped trend.

Seasonal adjustment is the classical decomposition: the ratio (additive: the difference) of
each value to the centred moving average of one season, averaged per position in the season
and normalised; multiplicative for a series above 0, additive otherwise, and only when the
autocorrelation at the seasonal lag is significant at 90% (the test of the Theta method's
authors, here on the departures from a straight line) and the series holds at least three
seasons.

The smoothing parameters are chosen by the smallest sum of squared one-step errors over a grid
(for Holt-Winters about 1,000 combinations of four weights, per seasonal form),
every grid point at once: the recursions run once over time with a vector of states, one per
parameter combination, so a fit costs one pass over the series in array operations on vectors
of a few hundred values, in native code (the private module's `exponential_smoothing` and
`holt_winters_smoothing`, without the interpreter lock). The intervals are those of the
methods' state-space forms with Gaussian errors (the variance of the h-step error is sigma^2
times 1 plus the sum of the squared weights with which past errors reach step h), scaled back by
the seasonal index.
"""
from __future__ import annotations

import functools
from dataclasses import dataclass
from statistics import NormalDist
from typing import Any, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

import _rizizadi_morvane_second_order as _native

from . import axis, checks
from .forecast_base import Bounds, FittedForecast, Point, Request, require_kind
from .levels import Wanted, interval_columns
from .results import FitInfo

# The grids of the smoothing parameters. The level's weight alpha: fine near 0 where the sum of
# squares changes fastest; the slope's weight beta (as a fraction of alpha) and the damping phi
# of the damped trend: the values that the literature finds on business series.
ALPHAS = np.concatenate([np.linspace(0.02, 0.2, 10), np.linspace(0.25, 1.0, 16)])
BETA_FRACTIONS = np.array([0.01, 0.05, 0.1, 0.2, 0.4])
PHIS = np.array([0.8, 0.85, 0.9, 0.95, 0.98])
# The seasonality test of the Theta method: autocorrelation at the seasonal lag beyond this
# normal quantile of its standard error (90%, two-sided).
SEASONALITY_TEST_QUANTILE = 1.645
# Holt-Winters: a coarser grid of the level's weight (the grid has four dimensions), and the
# seasonal weight gamma (at most 1 - alpha, the usual admissible region).
HW_ALPHAS = np.array([0.02, 0.05, 0.1, 0.15, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0])
HW_BETA_FRACTIONS = np.array([0.01, 0.05, 0.15, 0.4])
HW_PHIS = np.array([0.8, 0.9, 0.95, 0.98])
HW_GAMMAS = np.array([0.0, 0.05, 0.1, 0.2, 0.35, 0.5, 0.7])
# Holt-Winters' starting seasonal states come from this many first seasons (three at least).
HW_START_SEASONS = 4


@dataclass(frozen=True)
class Seasonal:
    """Seasonal indices of a classical decomposition: `indices[k]` applies to the values at
    positions k, k + m, k + 2m, ... of the history; multiplicative (ratios around 1) or additive
    (differences around 0). No seasonality: m = 1 and an index of 1 (or 0)."""

    indices: np.ndarray
    multiplicative: bool = True

    @property
    def m(self) -> int:
        return len(self.indices)

    def at(self, positions: np.ndarray) -> np.ndarray:
        return self.indices[np.asarray(positions) % self.m]

    def adjust(self, y: np.ndarray) -> np.ndarray:
        idx = self.at(np.arange(len(y)))
        return y / idx if self.multiplicative else y - idx

    def restore(self, z: np.ndarray, positions: np.ndarray) -> np.ndarray:
        idx = self.at(positions)
        return z * idx if self.multiplicative else z + idx

    def scale(self, positions: np.ndarray) -> np.ndarray:
        """What an error on the adjusted scale is multiplied by at these positions."""
        return self.at(positions) if self.multiplicative else np.ones(len(positions))


NO_SEASON = Seasonal(np.ones(1), True)


@dataclass(frozen=True)
class ClassicalFit:
    """A fitted classical method.

    Attributes
    ----------
    method : str
        'naive', 'seasonal_naive', 'theta', 'damped_trend' or 'holt_winters'.
    y : numpy.ndarray
        The history.
    fitted : numpy.ndarray
        In-sample one-step forecasts (NaN where the method has none yet, such as the first value).
    sigma : float
        Root mean square of the one-step errors on the adjusted scale (the seasonal naive
        method's: of the seasonal differences).
    level, slope : float
        The last level and slope on the adjusted scale (slope 0 for the methods without one;
        for Theta, the drift per step).
    alpha, beta, phi : float
        Smoothing weights of the level and the slope, and the damping (1: none).
    seasonal : Seasonal
        The seasonal indices (none: m = 1); for Holt-Winters, the seasonal states at the end of
        the history.
    season_length : int
        The seasonal lag the method was given.
    gamma : float
        Holt-Winters' seasonal smoothing weight (0 for the other methods).
    seasonal_path : numpy.ndarray, optional
        Holt-Winters' seasonal state in each in-sample one-step forecast (the states change
        over the history; the other methods' indices are fixed).
    """

    method: str
    y: np.ndarray
    fitted: np.ndarray
    sigma: float
    level: float
    slope: float = 0.0
    alpha: float = 1.0
    beta: float = 0.0
    phi: float = 1.0
    seasonal: Seasonal = NO_SEASON
    season_length: int = 1
    gamma: float = 0.0
    seasonal_path: Optional[np.ndarray] = None

    @property
    def n(self) -> int:
        return len(self.y)

    def mean(self, h: int) -> np.ndarray:
        """The point forecast of the next `h` values."""
        return self.at(self.n - 1 + np.arange(1, h + 1))

    def at(self, positions: np.ndarray) -> np.ndarray:
        """The forecast at observation `positions` (0 is the first value of the history): the
        one-step forecasts in the history (NaN where there is none), the forecast from the end
        of the history beyond it."""
        adjusted, seasonal = self.parts(positions)
        return adjusted + seasonal

    @property
    def kind(self) -> Any:
        """The method that made the fit (:data:`METHODS`), which computes its forecasts."""
        return METHODS[self.method]

    def parts(self, positions: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
        """:meth:`at` split into the seasonally adjusted forecast and the seasonal part (in the
        units of y), each in closed form: a far position costs no more than a near one."""
        positions = np.asarray(positions, dtype=np.int64)
        inside = positions < self.n
        steps = np.maximum(positions - (self.n - 1), 1).astype(float)
        total = np.where(inside, self.fitted[np.clip(positions, 0, self.n - 1)],
                         self.kind.ahead(self, steps, positions))
        return self.kind.split(self, total, positions, inside)

    def sd(self, h: int) -> np.ndarray:
        """The standard deviation of the error of each of the next `h` forecasts."""
        return self.kind.sd(self, np.arange(1, h + 1))

    def predict(self, h: int, interval_width: float = 0.8, levels: Optional[Sequence[float]] = None) -> pd.DataFrame:
        """Point forecast and intervals of the next `h` values.

        Parameters
        ----------
        h : int
            Number of values ahead, at least 1.
        interval_width : float
            Probability mass of the interval in columns yhat_lower and yhat_upper.
        levels : sequence of float, optional
            Further levels in percent (say 80, 95): columns yhat_lower_80, yhat_upper_80, ...

        Returns
        -------
        pandas.DataFrame
            step (1 to h), yhat, yhat_lower, yhat_upper and the level columns.
        """
        h = checks.count(h, "h", minimum=1)
        width = checks.fraction(interval_width, "interval_width")
        for level in levels or ():
            checks.fraction(level / 100.0, "levels")
        mean, sd = self.mean(h), self.sd(h)
        out = {"step": np.arange(1, h + 1), "yhat": mean}
        out["yhat_lower"], out["yhat_upper"] = normal_bounds(mean, sd, width)
        out.update(interval_columns(Wanted(tuple(levels or ())), lambda w: normal_bounds(mean, sd, w), mean))
        return pd.DataFrame(out)


def normal_bounds(mean: np.ndarray, sd: np.ndarray, width: float) -> Tuple[np.ndarray, np.ndarray]:
    """The central interval of probability `width` of normal errors of standard deviation `sd`
    around `mean`."""
    z = NormalDist().inv_cdf(0.5 + width / 2.0)
    return mean - z * sd, mean + z * sd


# ------------------------------------------------------------------------------ the methods

def _values(y) -> np.ndarray:
    values = np.asarray(y, dtype=float).ravel()
    if len(values) < 1:
        raise ValueError("a classical method needs at least one value")
    if not np.isfinite(values).all():
        raise ValueError("a classical method needs finite values without gaps; position %d holds %r"
                         % (int(np.flatnonzero(~np.isfinite(values))[0]), float(values[~np.isfinite(values)][0])))
    return values


def _lag(season_length: Any) -> int:
    return checks.count(season_length, "season_length", minimum=1)


def _adjusted(y: np.ndarray, m: int) -> Tuple[Seasonal, np.ndarray]:
    """The seasonal indices of `y` at lag `m` (:func:`classical_seasonal`) and `y` adjusted by them."""
    seasonal = classical_seasonal(y, m)
    return seasonal, seasonal.adjust(y)


def _rms(errors: np.ndarray) -> float:
    errors = errors[np.isfinite(errors)]
    return float(np.sqrt(np.mean(errors ** 2))) if len(errors) else 0.0


def _unsplit(fit: ClassicalFit, total: np.ndarray, positions: np.ndarray, inside: np.ndarray
             ) -> Tuple[np.ndarray, np.ndarray]:
    """A forecast with no seasonal part of its own: all of it is the adjusted forecast."""
    return total, np.zeros(len(total))


@dataclass(frozen=True)
class Naive:
    """The last value as the forecast of every step (`season_length` has no effect: the naive
    forecast has no season)."""

    season_length: int = 1

    def fit(self, y: Sequence[float]) -> ClassicalFit:
        y = _values(y)
        fitted = np.concatenate([[np.nan], y[:-1]])
        return ClassicalFit("naive", y, fitted, _rms(y - fitted), float(y[-1]))

    @staticmethod
    def ahead(fit: ClassicalFit, steps: np.ndarray, positions: np.ndarray) -> np.ndarray:
        """The forecast `steps` after the history (at `positions` of the axis)."""
        return np.full(len(steps), float(fit.y[-1]))

    split = staticmethod(_unsplit)

    @staticmethod
    def sd(fit: ClassicalFit, steps: np.ndarray) -> np.ndarray:
        """A random walk's: sigma * sqrt(h)."""
        return fit.sigma * np.sqrt(steps)


@dataclass(frozen=True)
class SeasonalNaive:
    """The value one season (`season_length` values) earlier: the last season repeated; the
    naive forecast for a history shorter than a season."""

    season_length: int = 1

    def fit(self, y: Sequence[float]) -> ClassicalFit:
        y, m = _values(y), _lag(self.season_length)
        lag = m if len(y) >= m else 1
        fitted = np.concatenate([np.full(lag, np.nan), y[:-lag]]) if len(y) > lag else np.full(len(y), np.nan)
        # A history of one season has no seasonal change to measure: the spread of its one-step
        # changes stands for it.
        sigma = _rms(y - fitted) if len(y) > lag else _rms(np.diff(y))
        return ClassicalFit("seasonal_naive", y, fitted, sigma, float(y[-1]), season_length=lag)

    @staticmethod
    def ahead(fit: ClassicalFit, steps: np.ndarray, positions: np.ndarray) -> np.ndarray:
        m = min(fit.season_length, fit.n)
        return fit.y[fit.n - m + (steps.astype(np.int64) - 1) % m]

    split = staticmethod(_unsplit)

    @staticmethod
    def sd(fit: ClassicalFit, steps: np.ndarray) -> np.ndarray:
        """sigma * sqrt(number of seasons ahead)."""
        m = min(fit.season_length, fit.n)
        return fit.sigma * np.sqrt((steps - 1) // m + 1.0)


class _Smoothing:
    """What the smoothing methods share: a forecast on the seasonally adjusted scale
    (:meth:`adjusted`) with the seasonal indices put back, and the variance of the state-space
    form's h-step error."""

    @classmethod
    def ahead(cls, fit: ClassicalFit, steps: np.ndarray, positions: np.ndarray) -> np.ndarray:
        return fit.seasonal.restore(cls.adjusted(fit, steps), positions)

    @staticmethod
    def adjusted(fit: ClassicalFit, steps: np.ndarray) -> np.ndarray:
        """The forecast `steps` after the history on the seasonally adjusted scale: the level
        plus the slope, damped by phi per step (phi + phi^2 + ... + phi^h)."""
        if fit.phi < 1.0:
            return fit.level + fit.slope * fit.phi * (1.0 - fit.phi ** steps) / (1.0 - fit.phi)
        return fit.level + fit.slope * steps

    @staticmethod
    def split(fit: ClassicalFit, total: np.ndarray, positions: np.ndarray, inside: np.ndarray
              ) -> Tuple[np.ndarray, np.ndarray]:
        """The seasonal indices' share of the forecast (on the history, the seasonal states each
        one-step forecast used, where they change over it)."""
        idx = fit.seasonal.at(positions)
        if fit.seasonal_path is not None:
            idx = np.where(inside, fit.seasonal_path[np.clip(positions, 0, fit.n - 1)], idx)
        adjusted = total / idx if fit.seasonal.multiplicative else total - idx
        return adjusted, total - adjusted

    @staticmethod
    def weights(fit: ClassicalFit, j: np.ndarray) -> np.ndarray:
        """The weights c_j with which past errors reach step j + 1: alpha for the level, plus the
        slope's alpha * beta times the damped sum phi + ... + phi^j."""
        return fit.alpha + fit.alpha * fit.beta * np.cumsum(fit.phi ** j)

    @classmethod
    def sd(cls, fit: ClassicalFit, steps: np.ndarray) -> np.ndarray:
        """sigma times sqrt(1 + c_1^2 + ... + c_{h-1}^2), scaled back by the seasonal index."""
        c = cls.weights(fit, np.arange(1, len(steps)))
        variance = np.concatenate([[1.0], 1.0 + np.cumsum(c ** 2)])
        return fit.sigma * np.sqrt(variance) * fit.seasonal.scale(fit.n + steps - 1)


@dataclass(frozen=True)
class Theta(_Smoothing):
    """Simple exponential smoothing with drift on the seasonally adjusted series (the Theta
    method)."""

    season_length: int = 1

    @staticmethod
    def adjusted(fit: ClassicalFit, steps: np.ndarray) -> np.ndarray:
        """Hyndman and Billah: the smoothed level plus half the drift of the fitted line, with
        the term that makes the first step consistent with the smoothed start."""
        a = fit.alpha
        return fit.level + 0.5 * fit.slope * (steps - 1 + (1.0 - (1.0 - a) ** fit.n) / a)

    def fit(self, y: Sequence[float]) -> ClassicalFit:
        y, m = _values(y), _lag(self.season_length)
        if len(y) < 3:
            return _short(y, "theta", m)
        seasonal, z = _adjusted(y, m)
        t = np.arange(len(z), dtype=float)
        slope = float(np.polyfit(t, z, 1)[0])
        errors, levels = smooth(z, ALPHAS[:, None], np.zeros((len(ALPHAS), 1)), np.ones((len(ALPHAS), 1)),
                                z[0], 0.0)
        best = int(np.argmin(np.nansum(errors ** 2, axis=1)))
        alpha = float(ALPHAS[best])
        n = len(z)
        # One-step forecasts in sample: the level before each value plus the drift's step term.
        fitted_z = z - errors[best]
        fitted_z = fitted_z + 0.5 * slope * (1.0 / alpha - (1.0 - alpha) ** np.arange(n) / alpha)
        fitted = seasonal.restore(fitted_z, np.arange(n))
        return ClassicalFit("theta", y, fitted, _rms(errors[best]), float(levels[best]), slope, alpha,
                            seasonal=seasonal, season_length=m)


@dataclass(frozen=True)
class DampedTrend(_Smoothing):
    """Exponential smoothing with a damped trend on the seasonally adjusted series."""

    season_length: int = 1

    def fit(self, y: Sequence[float]) -> ClassicalFit:
        y, m = _values(y), _lag(self.season_length)
        if len(y) < 4:
            return _short(y, "damped_trend", m)
        seasonal, z = _adjusted(y, m)
        a, b, p = np.meshgrid(ALPHAS, BETA_FRACTIONS, PHIS, indexing="ij")
        a, b, p = a.reshape(-1, 1), b.reshape(-1, 1), p.reshape(-1, 1)
        # The starting level and slope: the least-squares line through the first values.
        first = min(len(z), max(4, m))
        slope0, level0 = np.polyfit(np.arange(first, dtype=float), z[:first], 1)
        errors, levels, slopes = smooth(z, a, b, p, float(level0 - slope0), float(slope0), with_slope=True)
        best = int(np.argmin(np.nansum(errors ** 2, axis=1)))
        fitted = seasonal.restore(z - errors[best], np.arange(len(z)))
        return ClassicalFit("damped_trend", y, fitted, _rms(errors[best]), float(levels[best]), float(slopes[best]),
                            float(a[best, 0]), float(b[best, 0]), float(p[best, 0]), seasonal, m)


@dataclass(frozen=True)
class HoltWinters(_Smoothing):
    """Exponential smoothing of a level, a damped slope and seasonal states that evolve (the
    Holt-Winters method with a damped trend), with additive or multiplicative seasonality,
    whichever fits the one-step errors better (multiplicative only for a series above 0).

    Where the other methods divide out seasonal indices fixed over the whole history, the seasonal
    states here follow a seasonal shape that drifts. A series without a significant seasonality
    at lag `season_length` (see :func:`seasonality_significant`), or shorter than three seasons,
    gets the damped trend (:class:`DampedTrend`) instead.
    """

    season_length: int = 1

    def fit(self, y: Sequence[float]) -> ClassicalFit:
        y, m = _values(y), _lag(self.season_length)
        if not seasonal_applicable(y, m):
            return DampedTrend(m).fit(y)
        a, b, p, g = (v.reshape(-1) for v in np.meshgrid(HW_ALPHAS, HW_BETA_FRACTIONS, HW_PHIS, HW_GAMMAS,
                                                          indexing="ij"))
        keep = g <= 1.0 - a + 1e-12
        a, b, p, g = a[keep], b[keep], p[keep], g[keep]
        best = None
        for multiplicative in ((True, False) if (y > 0).all() else (False,)):
            # The starting seasonal states: the classical decomposition of the first seasons
            # (the shape where the recursion starts, not the average over a history in which it
            # drifts); the starting level and slope: the least-squares line through the first two
            # seasons of the series adjusted by them, one step before the first value.
            indices = seasonal_indices(y[:HW_START_SEASONS * m], m, multiplicative)
            if indices is None:
                continue
            z = Seasonal(indices, multiplicative).adjust(y[:2 * m])
            slope0, level0 = np.polyfit(np.arange(len(z), dtype=float), z, 1)
            fitted = holt_winters_fit(y, a, b, p, g, float(level0 - slope0), float(slope0), indices, multiplicative)
            # Both seasonal forms have as many parameters: the smaller sum of squares is the better
            # fit by any information criterion.
            if fitted is not None and (best is None or fitted[0] < best[0]):
                best = fitted
        return DampedTrend(m).fit(y) if best is None else best[1]

    @classmethod
    def sd(cls, fit: ClassicalFit, steps: np.ndarray) -> np.ndarray:
        """The seasonal state takes gamma of an error and passes it on a whole season later.
        Holt-Winters' errors are in the units of y, so no seasonal scaling follows (with
        multiplicative seasonality the level and slope take e / s and give back s' times it: the
        ratio of two indices, taken as 1)."""
        j = np.arange(1, len(steps))
        c = cls.weights(fit, j) + fit.gamma * (fit.seasonal.m > 1) * (j % fit.seasonal.m == 0)
        variance = np.concatenate([[1.0], 1.0 + np.cumsum(c ** 2)])
        return fit.sigma * np.sqrt(variance)


def holt_winters_fit(y: np.ndarray, alpha: np.ndarray, beta: np.ndarray, phi: np.ndarray, gamma: np.ndarray,
                     level0: float, slope0: float, indices: np.ndarray, multiplicative: bool
                     ) -> Optional[Tuple[float, ClassicalFit]]:
    """The Holt-Winters fit of the parameter combination (of those given, see
    :func:`smooth_seasonal`) with the smallest sum of squared one-step errors, and that sum; None
    when every combination broke down. The fit holds copies of its combination's seasonal states,
    not views that would keep every combination's arrays alive."""
    errors, levels, slopes, seasons, path = smooth_seasonal(y, alpha, beta, phi, gamma, level0, slope0, indices,
                                                            multiplicative)
    # Each row's sum of squares without an array of the squares: the errors are combinations x
    # observations, and a temporary of that size costs more to allocate than to fill.
    with np.errstate(over="ignore", invalid="ignore"):
        sse = np.einsum("ij,ij->i", errors, errors)
    sse = np.where(np.isfinite(sse), sse, np.inf)
    i = int(np.argmin(sse))
    if not np.isfinite(sse[i]):
        return None
    return float(sse[i]), ClassicalFit(
        "holt_winters", y, y - errors[i], _rms(errors[i]), float(levels[i]), float(slopes[i]), float(alpha[i]),
        float(beta[i]), float(phi[i]), Seasonal(seasons[i].copy(), multiplicative), len(indices), float(gamma[i]),
        path[i].copy())


# The one registry of the classical methods, by name.
METHODS = {"naive": Naive, "seasonal_naive": SeasonalNaive, "theta": Theta, "damped_trend": DampedTrend,
           "holt_winters": HoltWinters}
METHOD_NAMES = tuple(METHODS)


def fit_method(name: str, y: Sequence[float], season_length: int = 1) -> ClassicalFit:
    """Fit the classical method `name` (one of :data:`METHOD_NAMES`) to the values `y`."""
    return METHODS[checks.choice(name, "method", METHOD_NAMES)](season_length).fit(y)


# A classical method's fit: a grid search over the smoothing parameters, nothing to converge.
CLASSICAL_INFO = FitInfo("classical", 0, "converged", 0, 0.0, float("nan"))


@dataclass(frozen=True)
class ClassicalModel(FittedForecast):
    """A classical method's fit as a fitted model: it forecasts the dates of a table.

    A date within the history takes the method's one-step forecast at the nearest observation
    (the value itself where the method has none yet, as for the first one); a date after it,
    the forecast that many whole steps ahead (:func:`.axis.on_observations`). The bounds are
    those of the method's state-space form with normal errors (nothing is drawn: the intervals
    do not depend on `uncertainty_samples` or `seed`), equal to the forecast on the history.
    A history of a single value has no spread to measure: its bounds beyond it are blank (NaN).

    The forecast has the decomposable model's columns where the method has their like: the
    seasonally adjusted forecast is the ``trend``, the seasonal part the ``additive_terms`` (in
    the units of y), ``multiplicative_terms`` and ``residual_ar`` are 0, and the trend's band is
    the forecast's moved onto the trend, so that yhat = trend * (1 + multiplicative_terms) +
    additive_terms + residual_ar holds as for the model.

    Attributes
    ----------
    definition : ModelDefinition
        The model's definition (its columns and interval width).
    history : pandas.DataFrame
        The rows the method was fitted on, each with a value.
    fit : ClassicalFit
    business_days : bool
        Whether those rows are business days, whose steps after the history count business days.
    spacing : float, optional
        The spacing of the observations (days for dates, steps for numbers) when the history
        cannot tell it, having a single date: what places the dates to predict after it.
    """

    definition: Any
    history: pd.DataFrame
    fit: ClassicalFit
    business_days: bool = False
    spacing: Optional[float] = None

    def __post_init__(self):
        require_kind(self, "fit", ClassicalFit)

    @property
    def info(self) -> FitInfo:
        return CLASSICAL_INFO

    @property
    def n_rows_used(self) -> int:
        return self.fit.n

    @functools.cached_property
    def _observation_axis(self) -> Tuple[np.ndarray, float]:
        dates = self.history[self.definition.date_column]
        spacing = axis.spacing(dates)
        if not np.isfinite(spacing) and self.spacing is not None:
            spacing = self.spacing
        return axis.instants(dates), spacing

    def observation_axis(self) -> Tuple[np.ndarray, float]:
        return self._observation_axis

    def last_business_day(self) -> Optional[float]:
        dates = self.history[self.definition.date_column]
        return float(axis.seasonal_time(dates.iloc[-1:])[0]) if self.business_days else None

    def _point(self, future: pd.DataFrame, dates: pd.Series) -> Point:
        steps_after, positions = self.steps(dates)
        fit = self.fit
        adjusted, seasonal = fit.parts(positions)
        # Where the method has no one-step forecast yet (its first values), the value stands for it.
        missing = ~np.isfinite(adjusted + seasonal) & (steps_after == 0)
        adjusted = np.where(missing, fit.y[np.clip(positions, 0, fit.n - 1)], adjusted)
        seasonal = np.where(missing, 0.0, seasonal)
        zeros = np.zeros(len(adjusted))
        return Point({self.definition.date_column: dates.to_numpy(), "trend": adjusted, "additive_terms": seasonal,
                      "multiplicative_terms": zeros, "residual_ar": zeros, "yhat": adjusted + seasonal}, steps_after)

    def _bounds(self, point: Point, request: Request) -> Bounds:
        steps_after, yhat = point.state, point.yhat
        ahead = steps_after > 0
        sd = np.zeros(len(yhat))
        if ahead.any():
            sd[ahead] = self.fit.sd(int(steps_after.max()))[steps_after[ahead] - 1] if self.fit.n > 1 else np.nan

        def bounds(width):
            return normal_bounds(yhat, sd, width)

        lower, upper = bounds(request.width)
        trend = point.columns["trend"]
        return Bounds(lower, upper, (trend - (yhat - lower), trend + (upper - yhat)), bounds)

    def summary(self) -> str:
        fit = self.fit
        return "\n".join([
            "rows used: %d" % fit.n,
            "classical method: %s, seasonal lag %d, alpha %.3g, beta %.3g, phi %.3g, gamma %.3g"
            % (fit.method, fit.season_length, fit.alpha, fit.beta, fit.phi, fit.gamma),
            "noise scale sigma: %.4g" % fit.sigma,
        ])


def fit_classical(name: str, definition: Any, observed: Any) -> ClassicalModel:
    """The classical method `name` fitted to the observations `observed` (a
    :class:`.fit.Observations`) at their seasonal lag, as a fitted model of `definition`."""
    return ClassicalModel(definition, observed.rows, fit_method(name, observed.values, observed.season_length),
                          observed.sampling.business_days)


def _short(y: np.ndarray, method: str, m: int) -> ClassicalFit:
    """A history too short to smooth: the last value, with the spread of the changes."""
    fitted = np.concatenate([[np.nan], y[:-1]])
    return ClassicalFit(method, y, fitted, _rms(np.diff(y)) if len(y) > 1 else 0.0, float(y[-1]),
                        season_length=m)


def _combinations(parameter: Any) -> np.ndarray:
    """A parameter of the combinations as one vector: a column vector (combinations x 1) or a
    vector."""
    values = np.asarray(parameter, dtype=float)
    return values[:, 0] if values.ndim == 2 else values


def smooth(z: np.ndarray, alpha: np.ndarray, beta: np.ndarray, phi: np.ndarray, level0: float, slope0: float,
           with_slope: bool = False) -> Tuple[np.ndarray, ...]:
    """Exponential smoothing of `z` for many parameter combinations at once.

    Error-correction form: the one-step forecast is level + phi slope; its error e updates
    level <- level + phi slope + alpha e and slope <- phi slope + alpha beta e. Without
    `with_slope` the slope stays 0 (simple exponential smoothing).

    Parameters
    ----------
    z : numpy.ndarray
        The series.
    alpha, beta, phi : numpy.ndarray
        Column vectors (combinations x 1) of the parameters.
    level0, slope0 : float
        The states before the first value.

    Returns
    -------
    errors : numpy.ndarray
        One-step errors, combinations x len(z).
    levels, slopes : numpy.ndarray
        The last states of each combination (`slopes` only `with_slope`).
    """
    # The recursion runs natively, one pass over time with the combinations' states as arrays.
    return _native.exponential_smoothing(np.asarray(z, dtype=float), _combinations(alpha), _combinations(beta),
                                         _combinations(phi), float(level0), float(slope0), bool(with_slope))


def smooth_seasonal(y: np.ndarray, alpha: np.ndarray, beta: np.ndarray, phi: np.ndarray, gamma: np.ndarray,
                    level0: float, slope0: float, indices: np.ndarray, multiplicative: bool) -> Tuple[np.ndarray, ...]:
    """Holt-Winters smoothing of `y` with a damped trend for many parameter combinations at once.

    Error-correction form with errors in the units of y; s is the seasonal state of the value's
    position in the season, t = level + phi slope the trend's forecast. Additive seasonality:
    forecast t + s, and with its error e: level <- t + alpha e, slope <- phi slope + alpha beta e,
    s <- s + gamma e. Multiplicative: forecast t s, level <- t + alpha e / s, slope <- phi slope +
    alpha beta e / s, s <- s + gamma e / t.

    Parameters
    ----------
    y : numpy.ndarray
        The series.
    alpha, beta, phi, gamma : numpy.ndarray
        The parameters of each combination, vectors of one length (beta as a fraction of alpha).
    level0, slope0 : float
        The level and slope before the first value.
    indices : numpy.ndarray
        The seasonal states before the first value; `indices[k]` applies to positions k, k + m, ...

    Returns
    -------
    errors : numpy.ndarray
        One-step errors, combinations x len(y) (not finite where a combination broke down).
    levels, slopes : numpy.ndarray
        The last level and slope of each combination.
    seasons : numpy.ndarray
        The last seasonal states, combinations x m, indexed as `indices`.
    path : numpy.ndarray
        The seasonal state in each one-step forecast, combinations x len(y).
    """
    return _native.holt_winters_smoothing(np.asarray(y, dtype=float), _combinations(alpha), _combinations(beta),
                                          _combinations(phi), _combinations(gamma), float(level0), float(slope0),
                                          np.asarray(indices, dtype=float), bool(multiplicative))


def seasonal_applicable(y: np.ndarray, m: int) -> bool:
    """Whether a seasonal adjustment applies to `y` at lag `m`: a lag of at least 2, three seasons
    of history and a significant autocorrelation at the lag."""
    return m >= 2 and len(y) >= 3 * m and seasonality_significant(np.asarray(y, dtype=float), m)


def seasonal_indices(y: np.ndarray, m: int, multiplicative: bool) -> Optional[np.ndarray]:
    """The classical decomposition's seasonal indices of `y` at lag `m` (ratios normalised to a
    mean of 1, or differences to a mean of 0); None when a ratio index is not above 0."""
    n = len(y)
    trend = centred_moving_average(y, m)
    ratio = y / trend if multiplicative else y - trend
    positions = np.arange(n) % m
    valid = np.isfinite(ratio)
    sums = np.bincount(positions[valid], weights=ratio[valid], minlength=m)
    counts = np.bincount(positions[valid], minlength=m)
    indices = sums / np.maximum(counts, 1)
    if multiplicative:
        indices = indices / indices.mean()
        return indices if (indices > 0).all() else None
    return indices - indices.mean()


def classical_seasonal(y: np.ndarray, m: int) -> Seasonal:
    """Seasonal indices by classical decomposition, or none when the series has no significant
    seasonality at lag `m` (see the module's description)."""
    if not seasonal_applicable(y, m):
        return NO_SEASON
    multiplicative = bool((y > 0).all())
    indices = seasonal_indices(y, m, multiplicative)
    return NO_SEASON if indices is None else Seasonal(indices, multiplicative)


def centred_moving_average(y: np.ndarray, m: int) -> np.ndarray:
    """The centred moving average of one season (2 x m for an even m), NaN where it does not
    reach."""
    weights = np.full(m, 1.0 / m) if m % 2 else np.concatenate([[0.5], np.ones(m - 1), [0.5]]) / m
    width = len(weights)
    out = np.full(len(y), np.nan)
    if len(y) >= width:
        out[width // 2:len(y) - width // 2] = np.convolve(y, weights, mode="valid")
    return out


def seasonality_significant(y: np.ndarray, m: int) -> bool:
    """Whether the autocorrelation at lag `m` exceeds 1.645 times its standard error (Bartlett's,
    from the autocorrelations at the shorter lags).

    The autocorrelations are those of the departures from the least-squares line: on the raw
    values a trend makes every autocorrelation large, and the test then misses a seasonality
    that is plain to see.
    """
    t = np.arange(len(y), dtype=float)
    x = y - np.polyval(np.polyfit(t, y, 1), t)
    denominator = float(np.dot(x, x))
    if denominator <= 0:
        return False
    r = np.array([np.dot(x[k:], x[:len(x) - k]) / denominator for k in range(1, m + 1)])
    limit = SEASONALITY_TEST_QUANTILE * np.sqrt((1.0 + 2.0 * np.sum(r[:-1] ** 2)) / len(y))
    return bool(abs(r[-1]) > limit)
