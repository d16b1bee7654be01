"""The model's components: seasonalities, extra regressors, dated events and country holidays.

Each component knows its width (how many columns of the design matrix it takes) and builds its
own columns for any table of dates, from its settings and, for a regressor, the statistics that
the fit measured on the history (:meth:`Regressor.statistics`). The fitted-model record places
the components in the design (:class:`Term`: a component, its columns and its statistics); the
native core and the forecast read the columns those terms build.

The column order is the order of ``beta`` in the parameter vector: the Fourier block of each
seasonality (sin 1, cos 1, sin 2, cos 2, ...), then the regressors, events and holidays in the
order they were added. The
Fourier columns use the same formula as the native core, so the fitted coefficients can be
reapplied in Python to any dates.
"""
from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from typing import Any, Collection, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
import pandas as pd

from . import axis, country_holidays, tables
from .distributions import chi_square_quantile

TWO_PI = 6.283185307179586


def fourier_series(seasonal_time: np.ndarray, period: float, order: int) -> np.ndarray:
    """Fourier features of one seasonality, columns sin(j w t), cos(j w t) for j = 1..order.

    Parameters
    ----------
    seasonal_time : numpy.ndarray
        Times on the seasonal axis (:func:`.axis.seasonal_time`: days, or steps of a numeric
        index).
    period : float
        Period, in the same unit.
    order : int
        Number of sine/cosine pairs.

    Returns
    -------
    numpy.ndarray
        Shape (len(seasonal_time), 2 * order).
    """
    omega = TWO_PI / period
    angles = np.outer(np.asarray(seasonal_time, dtype=float), np.arange(1, order + 1) * omega)
    out = np.empty((angles.shape[0], 2 * order))
    out[:, 0::2] = np.sin(angles)
    out[:, 1::2] = np.cos(angles)
    return out


@dataclass(frozen=True)
class Rows:
    """The rows a component builds its columns for: the table, its dates and seasonal times."""

    frame: pd.DataFrame
    dates: pd.Series
    seasonal_time: np.ndarray

    def __len__(self) -> int:
        return len(self.frame)


# Units a seasonality's period may be given in: the index's own (days for dates, steps for a
# numeric index), or observations (converted by the history's median spacing at the fit).
PERIOD_UNITS = ("days", "steps", "observations")


# The days a seasonality may be restricted to by the calendar alone: Monday to Friday, or
# Saturday and Sunday (of the wall clock).
DAY_GROUPS = {"weekdays": (0, 1, 2, 3, 4), "weekends": (5, 6)}


@dataclass(frozen=True)
class Seasonality:
    """One Fourier seasonality: period, order, prior scale, mode, optional condition.

    The period is in days for dates and in steps for a numeric index, unless `unit` says
    'observations'. With a `condition_column` the block acts only on the rows where that
    column is True; with `days` ('weekdays' or 'weekends') only on those days (the built-in
    daily seasonality of a sub-daily series whose days differ so, see
    :func:`built_in_seasonalities`).
    """

    name: str
    period: float
    fourier_order: int
    prior_scale: Optional[float]
    mode: Optional[str]
    condition_column: Optional[str] = None
    unit: Optional[str] = None
    days: Optional[str] = None

    kind = "seasonality"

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

    @property
    def conditional(self) -> bool:
        """Whether the block acts on some rows only (a condition column, or days of the week)."""
        return self.condition_column is not None or self.days is not None

    def condition(self, rows: Rows) -> np.ndarray:
        """The rows the block acts on, as 0/1 floats (all ones without a condition)."""
        if self.days is not None:
            return np.isin(weekdays(rows.dates), DAY_GROUPS[self.days]).astype(float)
        if self.condition_column is None:
            return np.ones(len(rows))
        return tables.boolean_column(rows.frame, self.condition_column,
                                     "condition of seasonality %r" % self.name)

    def statistics(self, frame: pd.DataFrame) -> None:
        """Nothing is measured on the history."""
        return None

    def columns(self, rows: Rows, statistics: None = None) -> np.ndarray:
        block = fourier_series(rows.seasonal_time, self.period, self.fourier_order)
        if self.conditional:
            block *= self.condition(rows)[:, None]
        return block


def weekdays(dates: pd.Series) -> np.ndarray:
    """Day of the week of each date on the wall clock, Monday 0 to Sunday 6."""
    days = np.floor(axis.seasonal_time(dates)).astype(np.int64)
    return (days + 3) % 7  # 1970-01-01 was a Thursday


def day_numbers(dates: Any) -> np.ndarray:
    """Days since 1970-01-01 (int64) of wall-clock dates: a parsed column, or a sequence of
    Timestamps of any unit and year (converted one by one: an array would take the finest of
    their units, where a late date overflows)."""
    if isinstance(dates, pd.Series) and pd.api.types.is_datetime64_any_dtype(dates.dtype):
        return np.floor(axis.seasonal_time(dates)).astype(np.int64)
    return np.array([int(np.floor(axis.elapsed(np.array([pd.Timestamp(d).to_datetime64()]), axis.EPOCH)[0]
                                  / axis.SECONDS_PER_DAY)) for d in dates], dtype=np.int64)


def check_periods(seasonalities: Sequence[Seasonality], spacing: float, index: pd.Series,
                  added: Collection[str]) -> None:
    """Refuse a seasonality whose period is shorter than two observations: the observations
    cannot tell its shape from noise (a monthly cycle in quarterly data, a weekly one in weekly
    data). `added` are the names of the seasonalities the user added; the others are the
    built-in ones, named by their option."""
    unit = axis.span_unit(index)
    for season in seasonalities:
        if observations_per_period(season.period, spacing) >= 2:
            continue
        option = ("add_seasonality(%r)" % season.name if season.name in added
                  else "%s_seasonality" % season.name)
        raise ValueError("%s: a period of %g %s is shorter than two observations, which are %s %g %s apart; a "
                         "seasonality needs at least two observations per period"
                         % (option, season.period, unit, "dates" if unit == "days" else "values", spacing, unit))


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
    prior_scale: Optional[float]
    mode: Optional[str]
    standardize: Any = "auto"

    kind = "regressor"
    width = 1

    def resolved(self, index: pd.Series) -> "Regressor":
        """Nothing depends on the history's dates."""
        return self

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
    prior_scale: Optional[float]
    mode: Optional[str]

    kind = "event"
    width = 1

    def resolved(self, index: pd.Series) -> "Event":
        """Nothing depends on the history's dates."""
        return self

    @property
    def reads(self) -> Tuple[str, ...]:
        return ()  # an event is known from the dates alone

    def statistics(self, frame: pd.DataFrame) -> None:
        return None

    def columns(self, rows: Rows, statistics: None = None) -> np.ndarray:
        if axis.is_numeric(rows.dates):
            raise ValueError("event %r needs dates, but the series is indexed by numbers" % self.name)
        return self.indicator(rows.dates)[:, None]

    def indicator(self, dates: pd.Series) -> np.ndarray:
        """1.0 where a date falls on the event or inside its window, else 0.0 (by the days of
        the wall clock, for zone-aware dates).

        Days are counted as integers, so that windows of any length and dates of any year
        cost the same: a row on day x is in the window of an event day e when
        e + lower_window <= x <= e + upper_window.
        """
        if not len(dates):
            return np.zeros(0)
        rows = day_numbers(dates)
        # A window longer than the calendar covers all of it: clipped, it costs no more.
        lower, upper = max(self.lower_window, -CALENDAR_DAYS), min(self.upper_window, CALENDAR_DAYS)
        if self.recurring:
            days = self._anniversaries(int(rows.min()) - upper, int(rows.max()) - lower)
        else:
            days = np.unique(day_numbers(self.dates))
        return in_window(days, rows, lower, upper).astype(float)

    def _anniversaries(self, first: int, last: int) -> np.ndarray:
        """Day numbers of the event's month and day in every year from day `first` to day
        `last` (a 29 February only in leap years), sorted."""
        years = np.arange(max(_year_of(first), 1), min(_year_of(last), 9999) + 1)
        out = []
        starts = (years - 1970).astype("datetime64[Y]").astype("datetime64[M]")
        for month, day in sorted({(d.month, d.day) for d in self.dates}):
            dates = (starts + (month - 1)).astype("datetime64[D]") + (day - 1)
            keep = dates.astype("datetime64[M]").astype(np.int64) % 12 == month - 1  # no 29 February in 2001
            out.append(dates[keep].astype(np.int64))
        days = np.unique(np.concatenate(out)) if out else np.zeros(0, dtype=np.int64)
        return days[(days >= first) & (days <= last)]


def in_window(days: np.ndarray, rows: np.ndarray, lower: int, upper: int) -> np.ndarray:
    """Whether each row's day falls on one of `days` (sorted, unique) or inside its window: a
    row on day x is in the window of day e when e + lower <= x <= e + upper."""
    hit = np.zeros(len(rows), dtype=bool)
    if not len(days):
        return hit
    first = np.searchsorted(days, rows - upper, side="left")
    inside = first < len(days)
    hit[inside] = days[first[inside]] <= rows[inside] - lower
    return hit


# Days from 1970 to the ends of the calendar (years 1 to 9999) and some: a window this long
# covers every date.
CALENDAR_DAYS = 4 * 10 ** 6


def _year_of(day: int) -> int:
    """The year of day number `day` (days since 1970-01-01), within the calendar's years."""
    day = int(np.clip(day, -CALENDAR_DAYS, CALENDAR_DAYS))
    return int(np.datetime64(day, "D").astype("datetime64[Y]").astype(np.int64)) + 1970


# The longest window of a country holiday, in days on either side: a longer one would reach the
# holiday's next occurrence.
HOLIDAY_WINDOW_LIMIT = 366


@dataclass(frozen=True)
class CountryHolidays:
    """The public holidays of a country (or of one of its subdivisions): one indicator column
    per holiday, 1 on its days and inside its window (by the days of the wall clock).

    The calendar is the `holidays` package's (:mod:`.country_holidays`), for the years of the
    dates the columns are built for, so that the holidays cover the history and any dates to
    predict. As added, `holidays` is None; the fit resolves the component (:meth:`resolved`) to
    the holidays with a day within the history, one column each, in the order of the year: a
    holiday that falls only beyond the history (a new one) has nothing to learn its effect from.
    """

    name: str
    country: str
    subdivision: Optional[str]
    lower_window: int
    upper_window: int
    prior_scale: Optional[float]
    mode: Optional[str]
    holidays: Optional[Tuple[str, ...]] = None

    kind = "holidays"

    @property
    def width(self) -> int:
        return len(self.holidays or ())

    @property
    def reads(self) -> Tuple[str, ...]:
        return ()  # holidays are known from the dates alone

    @property
    def calendar(self) -> str:
        """The calendar's code: the country's, with the subdivision's after a hyphen ('US-CA')."""
        return self.country if self.subdivision is None else "%s-%s" % (self.country, self.subdivision)

    def statistics(self, frame: pd.DataFrame) -> None:
        return None

    def holiday_days(self, rows: np.ndarray) -> Dict[str, np.ndarray]:
        """The days of every holiday, by name, in the years that rows on days `rows` (days since
        1970-01-01) and their windows reach."""
        first = _year_of(int(rows.min()) - self.upper_window)
        last = _year_of(int(rows.max()) - self.lower_window)
        return country_holidays.holiday_days(self.country, self.subdivision, first, last)

    def resolved(self, index: pd.Series) -> "CountryHolidays":
        """This component with one column for each holiday that has a day (or a day of its
        window) among the dates of `index`, the history."""
        rows = self._days(index)
        found = []
        for name, days in self.holiday_days(rows).items():
            if in_window(days, rows, self.lower_window, self.upper_window).any():
                found.append((_day_of_year(int(days[0])), name))
        return dataclasses.replace(self, holidays=tuple(name for _, name in sorted(found)))

    def columns(self, rows: Rows, statistics: None = None) -> np.ndarray:
        block = np.zeros((len(rows), self.width))
        if not self.width or not len(rows):
            return block
        days = self._days(rows.dates)
        calendar = self.holiday_days(days)
        for j, name in enumerate(self.holidays or ()):
            if name in calendar:
                block[:, j] = in_window(calendar[name], days, self.lower_window, self.upper_window)
        return block

    def describe(self) -> str:
        """'US, window -1 to +1 days: New Year's Day, ...': the calendar and its holidays."""
        window = ("" if self.lower_window == self.upper_window == 0
                  else ", window %+d to %+d days" % (self.lower_window, self.upper_window))
        names = ", ".join(self.holidays) if self.holidays else "none within the history"
        return "%s%s: %s" % (self.calendar, window, names)

    def _days(self, dates: pd.Series) -> np.ndarray:
        if axis.is_numeric(dates):
            raise ValueError("add_country_holidays(%r) needs dates, but the series is indexed by numbers"
                             % self.country)
        return day_numbers(dates)


def _day_of_year(day: int) -> int:
    """Days since the 1 January of its year, of day number `day` (days since 1970-01-01)."""
    date = np.datetime64(day, "D")
    return int((date - date.astype("datetime64[Y]").astype("datetime64[D]")).astype(np.int64))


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
    ordered = ([c for c in components if c.kind == "seasonality"]
               + [c for c in components if c.kind != "seasonality"])
    terms, start = [], 0
    for component in ordered:
        terms.append(Term(component, slice(start, start + component.width), component.statistics(frame)))
        start += component.width
    return tuple(terms)


# Built-in seasonalities: name -> (period in days, default order). The daily seasonality's order
# grows with the observations a day (:func:`default_order`).
BUILT_IN = {"yearly": (365.25, 10), "weekly": (7.0, 3), "daily": (1.0, 4)}
# The daily seasonality of sub-daily data: as many Fourier pairs as the observations a day
# resolve (half their number), at least the default 4 and at most DAILY_ORDER_CAP: hourly data
# order 12, half-hourly and finer 24. Sharp daily peaks (rush hours, working hours) need them;
# on simulated half-hourly and hourly loads this order, with the weekday/weekend split, lowered
# the one-week MASE from 0.92 and 1.60 (order 4, one shape) to 0.59 and 0.42 (benchmarks/README.md,
# "Sub-daily series").
DAILY_ORDER_CAP = 24
# ... and it takes at most this share of the observations as columns, so that a history of a
# few days is not fitted with a column per observation.
DAILY_COLUMNS_SHARE = 0.25
# The weekly seasonality of data sampled at least 4 times a day: the weekend's level is a step
# at midnight that order 3 smooths over a day; on the simulated loads order 10 lowered the
# one-week MASE of the office load from 0.59 to 0.46 (benchmarks/README.md, "Sub-daily series").
SUB_DAILY_WEEKLY_ORDER = 10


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


def default_order(name: str, spacing: float, n_observations: Optional[int] = None) -> int:
    """The default Fourier order of a built-in seasonality: yearly 10; weekly 3, or
    :data:`SUB_DAILY_WEEKLY_ORDER` for data sampled at least 4 times a day; daily 4 or, for data
    sampled more often than 8 times a day, half the observations a day up to
    :data:`DAILY_ORDER_CAP` (hourly data: 12; half-hourly: 24), within a quarter of the
    `n_observations` as columns; so that a daily shape with sharp peaks, and the step from a
    working week to its weekend, can be followed."""
    period, order = BUILT_IN[name]
    if name == "weekly" and observations_per_period(1.0, spacing) >= 4:
        order = SUB_DAILY_WEEKLY_ORDER
    if name == "daily":
        per_day = observations_per_period(period, spacing)
        if np.isfinite(per_day):
            grown = min(int(per_day // 2), DAILY_ORDER_CAP)
            if n_observations is not None:
                grown = min(grown, int(DAILY_COLUMNS_SHARE * n_observations / 2))
            order = max(order, grown)
    return order


def seasonal_lag(index: Any, spacing: Optional[float] = None) -> int:
    """The seasonal lag of a series, in observations: the observations per period of the
    shortest calendar cycle (day, week, year) that the spacing resolves with at least two
    observations and that the history holds at least once; 1 for a numeric index, a spacing of
    a year or more, or a history shorter than that cycle.

    Hourly data: 24; daily: 7; weekly: 52; monthly: 12; quarterly: 4; yearly: 1.
    """
    if axis.is_numeric(index):
        return 1
    spacing = axis.spacing(index) if spacing is None else spacing
    for period in (1.0, 7.0, 365.25):
        per_period = observations_per_period(period, spacing)
        if per_period >= 2:
            return int(round(per_period)) if per_period <= len(index) else 1
    return 1


def built_in_order(name: str, setting: Union[str, bool, int], index: pd.Series, spacing: Optional[float] = None) -> int:
    """Fourier order of a built-in seasonality for this history, or 0 when it is left out.

    Parameters
    ----------
    name : {'yearly', 'weekly', 'daily'}
    setting : 'auto', bool or int
        'auto' switches it on when the history resolves it: the observations are close enough
        for at least two of them to fall in a period (their median spacing is at most half the
        period) and the history covers at least two periods; its order is then the default
        (:func:`default_order`: 10, 3, and from 4 to 24 for the daily one) or, where the sampling
        cannot carry that many, half the number of observations per period (yearly data: off;
        quarterly: 2; monthly: 6). True forces it on at the default order, False off, and a
        positive integer forces it on at that order.
    index : pandas.Series
        The sorted dates of the rows used for fitting.
    spacing : float, optional
        Their spacing (:func:`.axis.spacing`), when it is known already.
    """
    period = BUILT_IN[name][0]
    if axis.is_numeric(index):
        if setting is False or setting == "auto":
            return 0
        raise ValueError("%s_seasonality needs dates, but the series is indexed by numbers; add a "
                         "seasonality with its period in steps (add_seasonality) instead" % name)
    spacing = axis.spacing(index) if spacing is None else spacing
    if setting is True or setting is False:
        return default_order(name, spacing, len(index)) if setting else 0
    if setting != "auto":
        return int(setting)
    days = axis.seasonal_time(index)
    if len(days) < 2 or not np.isfinite(spacing):
        return 0
    # The history's slots of one spacing each (observed or not) must fill two periods.
    slots = round((days[-1] - days[0]) / spacing) + 1
    order = min(default_order(name, spacing, len(index)), largest_order(period, spacing))
    return order if slots >= 2 * observations_per_period(period, spacing) else 0


def built_in_seasonalities(settings: Dict[str, Union[str, bool, int]], prior_scale: float, mode: str, index: pd.Series,
                           skip: Collection[str] = (), spacing: Optional[float] = None,
                           values: Optional[np.ndarray] = None) -> List[Seasonality]:
    """The built-in seasonalities that `settings` ({name: setting}) switch on for `index`,
    leaving out the names in `skip` (replaced by the user's own).

    A daily seasonality switched on automatically for a series observed several times a day
    becomes two, 'daily_weekdays' and 'daily_weekends', each acting on its own days, when the
    `values` show days of the two kinds with different shapes (:func:`weekend_days_differ`).
    """
    out = []
    spacing = axis.spacing(index) if spacing is None else spacing
    for name, setting in settings.items():
        if name in skip:
            continue
        order = built_in_order(name, setting, index, spacing)
        if not order:
            continue
        if name == "daily" and setting == "auto" and values is not None \
                and weekend_days_differ(index, values, spacing):
            out += [Seasonality("daily_%s" % days, BUILT_IN[name][0], order, prior_scale, mode, days=days)
                    for days in DAY_GROUPS]
        else:
            out.append(Seasonality(name, BUILT_IN[name][0], order, prior_scale, mode))
    return out


# The test of different weekday and weekend shapes: its level (the chance that shapes alike
# are told apart) and how much the shapes must differ, as a share of the daily shape's own
# root mean square, to be worth the extra columns.
SHAPE_TEST_LEVEL = 1e-3
SHAPE_DIFFERENCE = 0.1


def weekend_days_differ(index: pd.Series, values: np.ndarray, spacing: float) -> bool:
    """Whether the daily shape on Saturdays and Sundays differs from the one on weekdays.

    Each value is taken as its departure from its own day's mean (the level, the trend and
    the weekly pattern drop out), and the mean departure at each time of day compared between
    the two kinds of day: the sum of the squared differences over their variances is a
    chi-square statistic with one degree of freedom per time of day (less one for the
    centring), tested at :data:`SHAPE_TEST_LEVEL`; the difference must also be at least
    :data:`SHAPE_DIFFERENCE` of the shape's size. Needs two weekends and two weeks' weekdays,
    sampled at least 4 times a day.
    """
    per_day = observations_per_period(1.0, spacing)
    slots = int(round(per_day))
    if slots < 4 or len(values) < 4 * slots:
        return False
    time = axis.seasonal_time(index)
    day = np.floor(time).astype(np.int64)
    slot = np.round((time - day) * slots).astype(np.int64) % slots
    weekend = np.isin((day + 3) % 7, DAY_GROUPS["weekends"])
    days, inverse = np.unique(day, return_inverse=True)
    if len(np.unique(day[weekend])) < 4 or len(np.unique(day[~weekend])) < 10:
        return False
    departure = values - (np.bincount(inverse, weights=values) / np.bincount(inverse))[inverse]
    group = slot * 2 + weekend
    counts = np.bincount(group, minlength=2 * slots).reshape(slots, 2)
    means = (np.bincount(group, weights=departure, minlength=2 * slots).reshape(slots, 2)
             / np.maximum(counts, 1))
    residual = departure - means.ravel()[group]
    both = (counts >= 2).all(axis=1)
    dof = int(both.sum()) - 1
    if dof < 2:
        return False
    variance = float(np.sum(residual ** 2) / max(len(values) - 2 * slots, 1))
    if not variance > 0:
        return True
    difference = means[both, 1] - means[both, 0]
    statistic = float(np.sum(difference ** 2 / (variance * (1.0 / counts[both, 0] + 1.0 / counts[both, 1]))))
    shape = float(np.sqrt(np.mean(means[both].mean(axis=1) ** 2)))
    size = float(np.sqrt(np.mean((difference - difference.mean()) ** 2)))
    return statistic > chi_square_quantile(1.0 - SHAPE_TEST_LEVEL, dof) and size >= SHAPE_DIFFERENCE * shape
