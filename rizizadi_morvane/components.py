"""The model's components: seasonalities, extra regressors and dated events.

Each component knows its width (how many columns of the design matrix it takes) and builds its
own columns for any table of dates, from its settings and, for a regressor, the statistics that
the fit measured on the history (:meth:`Regressor.statistics`). The fitted-model record places
the components in the design (:class:`Term`: a component, its columns and its statistics); the
native core and the forecast read the columns those terms build.

The column order is the order of ``beta`` in the parameter vector: the Fourier block of each
seasonality (sin 1, cos 1, sin 2, cos 2, ...), then the regressors, then the events. The
Fourier columns use the same formula as the native core, so the fitted coefficients can be
reapplied in Python to any dates.
"""
from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from typing import Any, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from . import axis, tables

TWO_PI = 6.283185307179586


def fourier_series(t_days: np.ndarray, period: float, order: int) -> np.ndarray:
    """Fourier features of one seasonality, columns sin(j w t), cos(j w t) for j = 1..order.

    Parameters
    ----------
    t_days : numpy.ndarray
        Times on the seasonal axis (days).
    period : float
        Period, in the same unit.
    order : int
        Number of sine/cosine pairs.

    Returns
    -------
    numpy.ndarray
        Shape (len(t_days), 2 * order).
    """
    omega = TWO_PI / period
    angles = np.outer(np.asarray(t_days, dtype=float), np.arange(1, order + 1) * omega)
    out = np.empty((angles.shape[0], 2 * order))
    out[:, 0::2] = np.sin(angles)
    out[:, 1::2] = np.cos(angles)
    return out


@dataclass(frozen=True)
class Rows:
    """The rows a component builds its columns for: the table, its dates and seasonal times."""

    frame: pd.DataFrame
    dates: pd.Series
    t_days: np.ndarray

    def __len__(self):
        return len(self.frame)


# Units a seasonality's period may be given in: the index's own (days for dates, steps for a
# numeric index), or observations (converted by the history's median spacing at the fit).
PERIOD_UNITS = ("days", "steps", "observations")


@dataclass(frozen=True)
class Seasonality:
    """One Fourier seasonality: period, order, prior scale, mode, optional condition.

    The period is in days for dates and in steps for a numeric index, unless `unit` says
    'observations'. With a `condition_column` the block acts only on the rows where that
    column is True.
    """

    name: str
    period: float
    fourier_order: int
    prior_scale: float
    mode: str
    condition_column: Optional[str] = None
    unit: Optional[str] = None

    def resolved(self, index: pd.Series) -> "Seasonality":
        """This seasonality with its period in the unit of `index` (days or steps)."""
        own = axis.span_unit(index)
        if self.unit is None or self.unit == own:
            return self if self.unit is None else dataclasses.replace(self, unit=None)
        if self.unit == "observations":
            spacing = axis.spacing(index)
            if not np.isfinite(spacing):
                raise ValueError("seasonality %r has its period in observations, but the history has no two "
                                 "distinct dates to measure their spacing" % self.name)
            return dataclasses.replace(self, period=self.period * spacing, unit=None)
        raise ValueError("seasonality %r has its period in %s, but the series is indexed by %s"
                         % (self.name, self.unit, "numbers" if own == "steps" else "dates"))

    @property
    def width(self) -> int:
        return 2 * self.fourier_order

    @property
    def reads(self) -> Tuple[str, ...]:
        """Table columns the component reads besides the dates."""
        return () if self.condition_column is None else (self.condition_column,)

    def condition(self, frame: pd.DataFrame) -> np.ndarray:
        """The condition column as 0/1 floats (all ones without a condition)."""
        if self.condition_column is None:
            return np.ones(len(frame))
        return tables.boolean_column(frame, self.condition_column,
                                     "condition of seasonality %r" % self.name)

    def statistics(self, frame: pd.DataFrame) -> None:
        """Nothing is measured on the history."""
        return None

    def columns(self, rows: Rows, statistics=None) -> np.ndarray:
        block = fourier_series(rows.t_days, self.period, self.fourier_order)
        if self.condition_column is not None:
            block *= self.condition(rows.frame)[:, None]
        return block


@dataclass(frozen=True)
class Standardization:
    """What a regressor's values are shifted and divided by: measured on the history."""

    mean: float = 0.0
    scale: float = 1.0


@dataclass(frozen=True)
class Regressor:
    """An extra regressor: a numeric column needed in every table given to the model.

    `standardize` 'auto' standardises unless the column only holds 0 and 1.
    """

    name: str
    prior_scale: float
    mode: str
    standardize: Any = "auto"

    width = 1

    @property
    def reads(self) -> Tuple[str, ...]:
        return (self.name,)

    def values(self, frame: pd.DataFrame) -> np.ndarray:
        tables.require_column(frame, self.name, "an extra regressor of the model")
        return tables.numeric_column(frame, self.name, allow_missing=False)

    def statistics(self, frame: pd.DataFrame) -> Standardization:
        """Mean and standard deviation of the history's values, when it is standardised."""
        values = self.values(frame)
        binary = np.isin(values, (0.0, 1.0)).all()
        if self.standardize is True or (self.standardize == "auto" and not binary):
            std = float(np.std(values))
            if std > 0:
                return Standardization(float(np.mean(values)), std)
        return Standardization()

    def columns(self, rows: Rows, statistics: Standardization) -> np.ndarray:
        return ((self.values(rows.frame) - statistics.mean) / statistics.scale)[:, None]


@dataclass(frozen=True)
class Event:
    """A dated event: one indicator column that is 1 on each day of it (plus its window).

    With `recurring` the month and day of each date repeat every year.
    """

    name: str
    dates: Tuple[pd.Timestamp, ...]
    lower_window: int
    upper_window: int
    recurring: bool
    prior_scale: float
    mode: str

    width = 1

    @property
    def reads(self) -> Tuple[str, ...]:
        return ()  # an event is known from the dates alone

    def statistics(self, frame: pd.DataFrame) -> None:
        return None

    def columns(self, rows: Rows, statistics=None) -> np.ndarray:
        if axis.is_numeric(rows.dates):
            raise ValueError("event %r needs dates, but the series is indexed by numbers" % self.name)
        return self.indicator(rows.dates)[:, None]

    def indicator(self, dates: pd.Series) -> np.ndarray:
        """1.0 where a date falls on the event or inside its window, else 0.0 (by the days of
        the wall clock, for zone-aware dates)."""
        days = pd.to_datetime(dates)
        if getattr(days.dt, "tz", None) is not None:
            days = days.dt.tz_localize(None)
        days = days.dt.normalize()
        offsets = range(self.lower_window, self.upper_window + 1)
        if not self.recurring:
            hits = {d.normalize() + pd.Timedelta(days=o) for d in self.dates for o in offsets}
            return days.isin(hits).to_numpy(dtype=float)
        # A recurring event is matched by shifting each date back by every window offset and
        # comparing its month and day with the event's.
        anniversaries = {(d.month, d.day) for d in self.dates}
        out = np.zeros(len(days))
        for offset in offsets:
            shifted = days - pd.Timedelta(days=offset)
            keys = list(zip(shifted.dt.month, shifted.dt.day))
            out = np.maximum(out, np.fromiter((k in anniversaries for k in keys), float, len(keys)))
        return out


@dataclass(frozen=True)
class Term:
    """A component placed in the design: its columns of ``beta`` and its fitted statistics."""

    component: Any
    columns: slice
    statistics: Any = None

    @property
    def name(self) -> str:
        return self.component.name

    @property
    def mode(self) -> str:
        return self.component.mode


def place(components: Sequence, frame: pd.DataFrame) -> Tuple[Term, ...]:
    """Terms for `components` in design order, with statistics measured on `frame`.

    Seasonalities come first, since the native core builds their Fourier columns ahead of the
    data columns; regressors and events follow in the order given.
    """
    ordered = ([c for c in components if isinstance(c, Seasonality)]
               + [c for c in components if not isinstance(c, Seasonality)])
    terms, start = [], 0
    for component in ordered:
        terms.append(Term(component, slice(start, start + component.width), component.statistics(frame)))
        start += component.width
    return tuple(terms)


# Built-in seasonalities: name -> (period in days, default order).
BUILT_IN = {"yearly": (365.25, 10), "weekly": (7.0, 3), "daily": (1.0, 4)}


def observations_per_period(period: float, spacing: float) -> float:
    """How many observations `spacing` apart fall in `period`; a count within 2% of a whole
    number is that number (calendar months and quarters vary in length, so 365.25 days over
    their mean length gives 12 or 4 only approximately)."""
    if not np.isfinite(spacing) or spacing <= 0:
        return 0.0
    count = period / spacing
    nearest = round(count)
    return float(nearest) if nearest and abs(count - nearest) <= 0.02 * count else count


def largest_order(period: float, spacing: float) -> int:
    """The highest Fourier order that observations `spacing` apart resolve for `period`: half
    the number of observations per period (the Nyquist limit), 0 when they do not resolve it."""
    return int(np.floor(observations_per_period(period, spacing) / 2.0))


def seasonal_lag(index, spacing: Optional[float] = None) -> int:
    """The seasonal lag of a series, in observations: the observations per period of the
    shortest calendar cycle (day, week, year) that the spacing resolves with at least two
    observations; 1 for a numeric index or a spacing of a year or more.

    Hourly data: 24; daily: 7; weekly: 52; monthly: 12; quarterly: 4; yearly: 1.
    """
    if axis.is_numeric(index):
        return 1
    spacing = axis.spacing(index) if spacing is None else spacing
    for period in (1.0, 7.0, 365.25):
        per_period = observations_per_period(period, spacing)
        if per_period >= 2:
            return int(round(per_period))
    return 1


def built_in_order(name: str, setting, index: pd.Series, spacing: Optional[float] = None) -> int:
    """Fourier order of a built-in seasonality for this history, or 0 when it is left out.

    Parameters
    ----------
    name : {'yearly', 'weekly', 'daily'}
    setting : 'auto', bool or int
        'auto' switches it on when the history resolves it: the observations are close enough
        for at least two of them to fall in a period (their median spacing is at most half the
        period) and the history covers at least two periods; its order is then the default
        (10, 3, 4) or, where the sampling cannot carry that many, half the number of
        observations per period (yearly data: off; quarterly: 2; monthly: 6). True forces it
        on at the default order, False off, and a positive integer forces it on at that order.
    index : pandas.Series
        The sorted dates of the rows used for fitting.
    spacing : float, optional
        Their spacing (:func:`.axis.spacing`), when it is known already.
    """
    period, default_order = BUILT_IN[name]
    if axis.is_numeric(index):
        if setting is False or setting == "auto":
            return 0
        raise ValueError("%s_seasonality needs dates, but the series is indexed by numbers; add a "
                         "seasonality with its period in steps (add_seasonality) instead" % name)
    if setting is True or setting is False:
        return default_order if setting else 0
    if setting != "auto":
        return int(setting)
    days = axis.seasonal_time(index)
    spacing = axis.spacing(index) if spacing is None else spacing
    if len(days) < 2 or not np.isfinite(spacing):
        return 0
    # The history's slots of one spacing each (observed or not) must fill two periods.
    slots = round((days[-1] - days[0]) / spacing) + 1
    order = min(default_order, largest_order(period, spacing))
    return order if slots >= 2 * observations_per_period(period, spacing) else 0


def built_in_seasonalities(settings, prior_scale: float, mode: str, index: pd.Series, skip=(),
                           spacing: Optional[float] = None):
    """The built-in seasonalities that `settings` ({name: setting}) switch on for `index`,
    leaving out the names in `skip` (replaced by the user's own)."""
    out = []
    for name, setting in settings.items():
        if name in skip:
            continue
        order = built_in_order(name, setting, index, spacing)
        if order:
            out.append(Seasonality(name, BUILT_IN[name][0], order, prior_scale, mode))
    return out
