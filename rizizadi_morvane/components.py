"""The model's components: seasonalities, extra regressors, dated events and country holidays.

Every component offers what :class:`Component` declares: its width (how many columns of the
design matrix it takes), the columns it builds for any table of dates, from its settings and,
for a regressor, the statistics that the fit measured on the history (:meth:`Regressor.statistics`),
and the answers to what the fit, the forecast, the summary, the figures and the automatic mode
need to know of it (whether the native core builds its columns, whether it has a seasonal
profile, how the summary lists it, ...). Nothing outside a component asks which class it is.
The fitted-model record places the components in the design (:class:`Term`: a component, its
columns and its statistics); the native core and the forecast read the columns those terms build.

The column order is the order of ``beta`` in the parameter vector: the Fourier block of each
seasonality (sin 1, cos 1, sin 2, cos 2, ...), then the regressors, events and holidays in the
order they were added. The
Fourier columns use the same formula as the native core, so the fitted coefficients can be
reapplied in Python to any dates.

Which seasonalities a model gets without being told, and at what order, is the policy of
:mod:`.seasonality_policy`, not of the components.
"""
from __future__ import annotations

import dataclasses
import functools
from dataclasses import dataclass
from typing import Any, Dict, Optional, Protocol, Sequence, Tuple, runtime_checkable

import numpy as np
import pandas as pd

from . import axis, country_holidays, frequency, tables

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


@runtime_checkable
class Component(Protocol):
    """What every component of a model offers.

    The fit, the forecast, the summary, the figures and the automatic mode ask a component
    these questions rather than which class it is, so that each kind answers for itself in
    its own class (:class:`Seasonality`, :class:`Regressor`, :class:`Event`,
    :class:`CountryHolidays`). A model definition refuses a component that lacks any of them
    (:func:`check_component`).

    Attributes
    ----------
    name : str
        Its name, also its column of the forecast.
    kind : str
        What it is in a word, 'seasonality', 'regressor', 'event' or 'holidays', as fitted
        models report it (``component_kind``); a description only, which no code branches on.
    mode : str or None
        'additive' or 'multiplicative'; None for the model's `seasonality_mode`, applied at
        the fit (:meth:`.definition.ModelDefinition.with_defaults`).
    prior_scale : float or None
        The scale of the prior on its coefficients; None for the option `prior_scale_option`
        of the model, applied at the fit.
    prior_scale_option : str
        The model's option that gives its prior scale when it has none of its own.
    width : int
        Its number of columns in the design.
    reads : tuple of str
        The table columns it reads besides the dates, which the dates to predict must carry.
    fourier : bool
        Whether it is a Fourier seasonality that travels to the native core as a period and an
        order, the core building its columns ahead of the data columns; such a component
        also has `period`, `fourier_order`, `conditional` and `condition(rows)`.
    has_profile : bool
        Whether it repeats with a period, so that one period of it is its profile (a fitted
        model's `seasonalities`, ``seasonality_profile``, the seasonal figure panels).
    seen_by_classical : bool
        Whether the classical methods, which see the values alone, capture it: a seasonality
        on every row does; any other component keeps them out of the automatic mode.
    summary_group : str or None
        The heading under which the summary lists it by name, with the others of its group
        ('regressors', 'events'); None where the summary shows it otherwise.
    named_effects : tuple of str or None
        The name of each of its columns, where each column is an effect of its own that the
        holiday table and the figures name (a country's holidays); None where its columns
        make one effect together.
    caption : str
        What it is, in a few words, for the title of its figure panel.
    added_by : str
        The ``add_*`` call that adds it, as the model's repr and its messages name it.
    """

    name: str
    kind: str
    mode: Optional[str]
    prior_scale: Optional[float]
    prior_scale_option: str
    width: int
    reads: Tuple[str, ...]
    fourier: bool
    has_profile: bool
    seen_by_classical: bool
    summary_group: Optional[str]
    named_effects: Optional[Tuple[str, ...]]
    caption: str
    added_by: str

    def resolved(self, index: pd.Series) -> "Component":
        """The component as it applies to a history of dates `index` (a period in observations
        converted to days, or to business days; a country's holidays narrowed to those within
        it)."""

    def statistics(self, frame: pd.DataFrame) -> Any:
        """What its columns need measured on the history `frame` (a regressor's
        standardisation), or None."""

    def columns(self, rows: Rows, statistics: Any) -> np.ndarray:
        """Its block of the design for `rows`: shape (len(rows), width)."""

    def describe(self) -> Optional[str]:
        """Its own line of the summary (after its name), or None where the summary shows it
        otherwise (on the seasonalities' line, by name under its group)."""

    def unseen_in(self, dates: pd.Series) -> Optional[str]:
        """Why the history of `dates` cannot teach its effect (a warning's text), or None when
        it can."""

    def with_order_at_most(self, limit: int) -> "Component":
        """The component with at most `limit` Fourier pairs, for a window of a history too
        short for its order; itself when it has none or no more."""


@functools.lru_cache(maxsize=None)
def component_members() -> Tuple[str, ...]:
    """The names of the members of :class:`Component`, in the order they are declared."""
    declared = list(Component.__annotations__) + [name for name in vars(Component) if not name.startswith("_")]
    return tuple(dict.fromkeys(declared))


def check_component(value: Any, where: str) -> Any:
    """`value` when it offers every member of :class:`Component`, else a TypeError naming
    `where` and the members it lacks.

    It is the test that ``isinstance(value, Component)`` makes, a ``hasattr`` per member,
    without the protocol machinery's cost (many times more), since every change of a model
    definition checks its components again.
    """
    missing = [name for name in component_members() if not hasattr(value, name)]
    if missing:
        raise TypeError("%s must be a component (a Seasonality, Regressor, Event, CountryHolidays, or another "
                        "class with every member of components.Component), not %s, which lacks %s"
                        % (where, type(value).__name__, ", ".join(missing)))
    return value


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
    :func:`.seasonality_policy.built_in_seasonalities`).

    With `business_days` the period counts business days, Monday to Friday: the Fourier terms
    are those of each date's number of business days since a Monday, and 0 on Saturdays and
    Sundays, where a business-day series has no observations (the weekly seasonality of such a
    series, period 5; a period in observations of a business-day history). Such a block is built
    in Python and travels to the native core as data columns.
    """

    name: str
    period: float
    fourier_order: int
    prior_scale: Optional[float]
    mode: Optional[str]
    condition_column: Optional[str] = None
    unit: Optional[str] = None
    days: Optional[str] = None
    business_days: bool = False

    kind = "seasonality"
    caption = "seasonality"
    prior_scale_option = "seasonality_prior_scale"
    has_profile = True
    summary_group = None  # on the seasonalities' line, with its period and order
    named_effects = None

    @property
    def fourier(self) -> bool:
        """Whether the native core builds its columns from the seasonal axis (days): all but a
        seasonality of business days."""
        return not self.business_days

    def resolved(self, index: pd.Series) -> "Seasonality":
        """This seasonality with its period in the unit of `index` (days or steps), or counted in
        business days for a period in observations of a history of business days."""
        own = axis.span_unit(index)
        if self.unit is None or self.unit == own:
            return self if self.unit is None else dataclasses.replace(self, unit=None)
        if self.unit == "observations":
            gaps = axis.gaps(index)
            spacing = axis.typical_step(gaps)
            if not np.isfinite(spacing):
                raise ValueError("seasonality %r has its period in observations, but the history has no two "
                                 "distinct dates to measure their spacing" % self.name)
            business = own == "days" and frequency.business_day_series(gaps, axis.seasonal_time(index))
            return self.in_units_of(spacing, business)
        raise ValueError("seasonality %r has its period in %s, but the series is indexed by %s"
                         % (self.name, self.unit, "numbers" if own == "steps" else "dates"))

    def in_units_of(self, spacing: float, business_days: bool = False) -> "Seasonality":
        """This seasonality, of a period in observations, with its period in days (or steps) of
        observations `spacing` apart, or counted in business days."""
        if business_days:
            return dataclasses.replace(self, unit=None, business_days=True)
        return dataclasses.replace(self, period=self.period * spacing, unit=None)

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

    @property
    def seen_by_classical(self) -> bool:
        """A seasonality on every row is what the classical methods' seasonal part captures."""
        return not self.conditional

    @property
    def added_by(self) -> str:
        return "add_seasonality(%r)" % (self.name,)

    def with_order_at_most(self, limit: int) -> "Seasonality":
        return dataclasses.replace(self, fourier_order=limit) if self.fourier_order > limit else self

    def describe(self) -> None:
        """None: the summary lists the seasonalities on one line, with their periods in the
        history's unit."""
        return None

    def unseen_in(self, dates: pd.Series) -> None:
        """None: every row teaches a seasonality's shape."""
        return None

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
        if self.business_days:
            count, weekday = business_day_count(rows.seasonal_time)
            block = fourier_series(count, self.period, self.fourier_order) * (weekday < 5)[:, None]
        else:
            block = fourier_series(rows.seasonal_time, self.period, self.fourier_order)
        if self.conditional:
            block *= self.condition(rows)[:, None]
        return block


def weekdays(dates: pd.Series) -> np.ndarray:
    """Day of the week of each date on the wall clock, Monday 0 to Sunday 6."""
    return business_day_count(axis.seasonal_time(dates))[1]


def business_day_count(seasonal_time: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """For times on the seasonal axis (days since 1970-01-01 of the wall clock): the number of
    business days (Monday to Friday) from Monday 1969-12-29 to each one's day, and its weekday,
    Monday 0 to Sunday 6 (on a Saturday or Sunday the count runs on as if it were a business
    day: no business-day block acts there)."""
    days = np.floor(np.asarray(seasonal_time, dtype=float)).astype(np.int64) + 3  # 1970-01-01 was a Thursday
    weeks, weekday = np.divmod(days, 7)
    return (5 * weeks + weekday).astype(float), weekday


def day_numbers(dates: Any) -> np.ndarray:
    """Days since 1970-01-01 (int64) of wall-clock dates: a parsed column, or a sequence of
    Timestamps of any unit and year (converted one by one: an array would take the finest of
    their units, where a late date overflows)."""
    if isinstance(dates, pd.Series) and pd.api.types.is_datetime64_any_dtype(dates.dtype):
        return np.floor(axis.seasonal_time(dates)).astype(np.int64)
    return np.array([int(np.floor(axis.elapsed(np.array([pd.Timestamp(d).to_datetime64()]), axis.EPOCH)[0]
                                  / axis.SECONDS_PER_DAY)) for d in dates], dtype=np.int64)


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
    caption = "regressor"
    prior_scale_option = "regressor_prior_scale"
    width = 1
    fourier = False
    has_profile = False
    seen_by_classical = False
    summary_group = "regressors"
    named_effects = None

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

    @property
    def added_by(self) -> str:
        return "add_regressor(%r)" % (self.name,)

    def with_order_at_most(self, limit: int) -> "Regressor":
        return self

    def describe(self) -> None:
        """None: the summary lists the regressors by name."""
        return None

    def unseen_in(self, dates: pd.Series) -> None:
        """None: the regressor's values on the history teach its effect."""
        return None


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
    caption = "event"
    prior_scale_option = "event_prior_scale"
    width = 1
    fourier = False
    has_profile = False
    seen_by_classical = False
    summary_group = "events"
    named_effects = None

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

    @property
    def added_by(self) -> str:
        return "add_event(%r)" % (self.name,)

    def with_order_at_most(self, limit: int) -> "Event":
        return self

    def describe(self) -> None:
        """None: the summary lists the events by name."""
        return None

    def unseen_in(self, dates: pd.Series) -> Optional[str]:
        """The warning for an event with no day (nor day of its window) among `dates`."""
        if self.indicator(dates).any():
            return None
        return ("event %r has no day within the history (%s to %s; its dates run from %s to %s): its effect cannot "
                "be learned and is 0 in every forecast"
                % (self.name, axis.display(dates.iloc[0]), axis.display(dates.iloc[-1]),
                   axis.display(min(self.dates)), axis.display(max(self.dates))))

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
    prior_scale_option = "event_prior_scale"
    fourier = False
    has_profile = False
    seen_by_classical = False
    summary_group = None  # a line of its own (describe)

    @property
    def width(self) -> int:
        return len(self.holidays or ())

    @property
    def named_effects(self) -> Tuple[str, ...]:
        """The holidays, one column each."""
        return self.holidays or ()

    @property
    def caption(self) -> str:
        return "public holidays of %s: %d fitted" % (self.calendar, self.width)

    @property
    def added_by(self) -> str:
        return "add_country_holidays(%r)" % (self.country,)

    def with_order_at_most(self, limit: int) -> "CountryHolidays":
        return self

    def unseen_in(self, dates: pd.Series) -> Optional[str]:
        """The warning for a calendar none of whose holidays falls within the history (once
        resolved to it: :meth:`resolved`)."""
        if self.width:
            return None
        return ("%s: no holiday of %s falls within the history (%s to %s): their effect cannot be learned and is 0 "
                "in every forecast" % (self.added_by, self.calendar, axis.display(dates.iloc[0]),
                                       axis.display(dates.iloc[-1])))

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
            raise ValueError("%s needs dates, but the series is indexed by numbers" % self.added_by)
        return day_numbers(dates)


def _day_of_year(day: int) -> int:
    """Days since the 1 January of its year, of day number `day` (days since 1970-01-01)."""
    date = np.datetime64(day, "D")
    return int((date - date.astype("datetime64[Y]").astype("datetime64[D]")).astype(np.int64))


@dataclass(frozen=True)
class Term:
    """A component placed in the design: its columns of ``beta`` and its fitted statistics."""

    component: Component
    columns: slice
    statistics: Any = None

    @property
    def name(self) -> str:
        return self.component.name

    @property
    def mode(self) -> str:
        return self.component.mode


def place(components: Sequence[Component], frame: pd.DataFrame) -> Tuple[Term, ...]:
    """Terms for `components` in design order, with statistics measured on `frame`.

    Seasonalities come first, since the native core builds their Fourier columns ahead of the
    data columns; regressors and events follow in the order given.
    """
    ordered = [c for c in components if c.fourier] + [c for c in components if not c.fourier]
    terms, start = [], 0
    for component in ordered:
        terms.append(Term(component, slice(start, start + component.width), component.statistics(frame)))
        start += component.width
    return tuple(terms)
