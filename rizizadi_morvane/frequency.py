"""The frequency of a series: how its dates are spaced, and the frequency that continues them.

One set of rules serves a single series (:func:`~rizizadi_morvane.make_future_dates`, the
command line) and every series of a batch (:mod:`.batch.frequency`). A series' spacing is
recognised by the calendar where the calendar is what spaces it:

- calendar months (and so quarters and years): consecutive dates a whole number of months
  apart, whatever number of days that is (28 to 31 for a month);
- business days: weekdays only, a day apart except across weekends;
- anything else: a fixed length of time (hours, days, weeks, ...), or a fixed step of a numeric
  index.

The commonest step counts, so that gaps and a few irregular dates do not change it. The
frequency that continues a series keeps its own anchoring: a monthly series on the 15th goes on
on the 15th, one at month ends at month ends, a weekly one on its weekday.

Dates (or numbers) with no common step at all are irregular (:func:`irregular`): times of events
recorded as they happened, say. Their spacing is the median step, in readable units (1.8 days,
not 186338991577 nanoseconds), and it is what continues them unless a frequency is stated; a fit
says so in a :class:`~rizizadi_morvane.notices.FrequencyWarning` that names the spread of the
steps (:func:`check_history`).
"""
from __future__ import annotations

import warnings
import functools
from dataclasses import dataclass, field
from typing import Any, Optional, Tuple

import numpy as np
import pandas as pd
from pandas.tseries.offsets import BaseOffset

from . import axis, checks
from .notices import FrequencyWarning, warn

DAY_NS = 86400 * 10 ** 9
# The mean calendar month, in days (the Gregorian year over 12).
MONTH_DAYS = 365.2425 / 12
# Steps are regular when the commonest one makes at least this share of them (a regular series
# with gaps), or when this share lies within NEAR_MEDIAN of the median step (times recorded
# with a jitter of seconds); otherwise the series is irregular.
REGULAR_SHARE = 0.5
NEAR_MEDIAN = 0.15
# An irregular series' spacing, the median step, is rounded to this many significant digits:
# the figure a summary shows, and the step that continues it.
READABLE_DIGITS = 2
# The dates a stated frequency is measured on (:func:`given_spacing`).
PROBE_START = pd.Timestamp("2001-01-01")
PROBE_DATES = (60, 8, 2)
DURATION_UNITS = (("day", DAY_NS), ("hour", 3600 * 10 ** 9), ("minute", 60 * 10 ** 9), ("second", 10 ** 9),
                  ("millisecond", 10 ** 6), ("microsecond", 10 ** 3), ("nanosecond", 1))


@dataclass(frozen=True)
class Spacing:
    """How a series' dates are spaced: `kind` 'months' (a count of calendar months), 'bdays'
    (business days), 'fixed' (nanoseconds) or 'steps' (of a numeric index), and how many.

    An irregular series (:func:`irregular`) has the kind 'fixed' or 'steps' with its median
    step, rounded to :data:`READABLE_DIGITS` significant digits, as `size`, and the smallest and
    largest steps as `spread` (None for a regular series); the spread does not take part in
    comparisons.
    """

    kind: str
    size: float
    spread: Optional[Tuple[float, float]] = field(default=None, compare=False)

    @property
    def regular(self) -> bool:
        return self.spread is None

    def describe(self) -> str:
        if self.kind == "months":
            months = int(self.size)
            return _plural(months // 12, "year") if months % 12 == 0 else _plural(months, "month")
        if self.kind == "bdays":
            return _plural(int(self.size), "business day")
        return self._length(self.size)

    def describe_spread(self) -> str:
        """'from 3.2 minutes to 8.7 days (median 1.8 days)': the steps of an irregular series."""
        smallest, largest = self.spread
        return "from %s to %s (median %s)" % (self._length(smallest), self._length(largest), self.describe())

    def _length(self, size: float) -> str:
        if self.kind == "steps":
            return "%g" % size
        return describe_step(int(size)) if self.regular else readable_duration(size)[0]

    @property
    def length(self) -> float:
        """One step in the index's unit: days for dates (a calendar month its mean length, a
        business day one day), steps for numbers."""
        if self.kind == "months":
            return self.size * MONTH_DAYS
        if self.kind == "bdays":
            return self.size
        return self.size if self.kind == "steps" else self.size / DAY_NS


def irregular(steps: np.ndarray) -> bool:
    """Whether the steps between consecutive dates (or numbers), in any unit, have no common
    size: fewer than :data:`REGULAR_SHARE` of them are the commonest step, and fewer than that
    share lie within :data:`NEAR_MEDIAN` of their median. Gaps in a regular series, calendar
    months of 28 to 31 days, business days' weekends and times recorded to the second are
    regular; 200 random times over a year are not."""
    steps = _significant(np.asarray(steps, dtype=float))
    steps = steps[steps > 0]
    if len(steps) < 3:
        return False
    if np.unique(steps, return_counts=True)[1].max() >= REGULAR_SHARE * len(steps):
        return False
    median = float(np.median(steps))
    return float(np.mean(np.abs(steps - median) <= NEAR_MEDIAN * median)) < REGULAR_SHARE


def business_days(days: np.ndarray) -> bool:
    """Whether dates about a day apart, as sorted day numbers of the wall clock (days since
    1970-01-01), are business days: all of them weekdays, with at least one weekend between
    them (a Friday followed by the Monday)."""
    days = np.asarray(days, dtype=np.int64)
    return bool(len(days) > 1 and ((days + 3) % 7 < 5).all() and (np.diff(days) == 3).any())


def business_day_series(gaps: np.ndarray, seasonal_time: np.ndarray, step: Optional[float] = None,
                        regular: Optional[bool] = None) -> bool:
    """Whether a series whose steps are `gaps` (days between its instants) and whose dates are
    `seasonal_time` (days since 1970 on the wall clock, sorted) is one of business days: regular
    steps, typically a day, on weekdays only with a weekend between two of them
    (:func:`business_days`). `step` (:func:`.axis.typical_step` of the gaps) and `regular` (not
    :func:`irregular`) when they are known already."""
    if not len(gaps) or not np.isclose(axis.typical_step(gaps) if step is None else step, 1.0):
        return False
    return bool((not irregular(gaps) if regular is None else regular)
                and business_days(np.unique(np.floor(seasonal_time))))


def readable_duration(ns: float) -> Tuple[str, int]:
    """A length of time in its largest unit, to :data:`READABLE_DIGITS` significant digits, as
    text and in whole nanoseconds: ('1.8 days', 155520000000000)."""
    for unit, size in DURATION_UNITS:
        if ns >= size or size == 1:
            count = float(_significant(np.array([ns / size]), READABLE_DIGITS)[0])
            return "%g %s%s" % (count, unit, "" if count == 1 else "s"), max(int(round(count * size)), 1)
    raise AssertionError("unreachable: the last unit is one nanosecond")


def series_spacing(index: pd.Series) -> Optional[Spacing]:
    """How one series' dates (or numbers) are spaced; None with fewer than two distinct ones."""
    if axis.is_numeric(index):
        steps = np.diff(np.unique(index.to_numpy(dtype=float)))
        if not len(steps):
            return None
        if irregular(steps):
            median = float(_significant(np.array([np.median(steps)]), READABLE_DIGITS)[0])
            return Spacing("steps", median, (float(steps.min()), float(steps.max())))
        # Steps that differ only by rounding (0.1 and 0.09999999999999998) are one step.
        return Spacing("steps", float(_mode(_significant(steps))))
    instants = np.unique(axis.instants(index))
    if len(instants) < 2:
        return None
    # Whole nanoseconds, from the exact differences in seconds (dates past 2262 are held in
    # seconds or microseconds, which a cast to nanoseconds would overflow).
    all_steps = np.round(axis.steps(instants) * 1e9)
    if irregular(all_steps):
        median = readable_duration(float(np.median(all_steps)))[1]
        return Spacing("fixed", float(median), (float(all_steps.min()), float(all_steps.max())))
    step = int(_mode(all_steps))
    if step >= 28 * DAY_NS:
        wall = axis.wall_clock(index).drop_duplicates().sort_values()
        # Steps of 28 days or more are calendar months, unless every step has the same length
        # while the day of the month moves (every four weeks, say).
        fixed = (all_steps == step).all() and not (wall.dt.is_month_end.all()
                                                   or (wall.dt.day == wall.dt.day.iloc[0]).all())
        if not fixed:
            months = np.diff(wall.dt.year.to_numpy() * 12 + wall.dt.month.to_numpy())
            months = months[months > 0]
            if len(months):
                return Spacing("months", float(_mode(months)))
    # The days of the wall clock, each once (a batch asks this of every series: no calendar
    # arithmetic of pandas for a step that cannot be a month).
    if step == DAY_NS and business_days(np.unique(np.floor(axis.seasonal_time(index)))):
        return Spacing("bdays", 1.0)
    return Spacing("fixed", float(step))


def continuing(index: pd.Series, spacing: Optional[Spacing] = None) -> Any:
    """The frequency that continues a series' dates: a pandas offset (anchored as the dates
    are), or the step of a numeric index; an irregular series' median step (rounded as
    :func:`readable_duration` says it); None with fewer than two distinct dates.

    Parameters
    ----------
    index : pandas.Series
        The series' dates (or numbers), as parsed (:func:`.axis.parse`).
    spacing : Spacing, optional
        Their spacing, when it is known already (:func:`series_spacing`).
    """
    spacing = series_spacing(index) if spacing is None else spacing
    if spacing is None:
        return None
    if spacing.kind == "steps":
        return spacing.size
    if spacing.kind == "bdays":
        return pd.offsets.BDay(int(spacing.size))
    if spacing.kind == "months":
        return _months(axis.wall_clock(index).drop_duplicates().sort_values(), int(spacing.size))
    # A fixed length of time continues the dates from the last one, whatever weekday or hour
    # they fall on.
    return fixed_offset(int(spacing.size))


def _months(wall: pd.Series, months: int):
    """The offset of `months` calendar months anchored as the dates `wall` are: at month
    starts or ends (quarters and years by their own names), else on the same day."""
    ends, starts = bool(wall.dt.is_month_end.all()), bool((wall.dt.day == 1).all())
    if not (ends or starts):
        return pd.DateOffset(months=months)
    month = int(wall.iloc[-1].month)
    if months % 12 == 0:
        return (pd.offsets.YearEnd if ends else pd.offsets.YearBegin)(months // 12, month=month)
    if months == 3:
        # Named as pandas names the usual quarters: starting in January, ending in December.
        return (pd.offsets.QuarterEnd(startingMonth=(month - 1) % 3 + 10) if ends
                else pd.offsets.QuarterBegin(startingMonth=(month - 1) % 3 + 1))
    return (pd.offsets.MonthEnd if ends else pd.offsets.MonthBegin)(months)


def fixed_offset(ns: int) -> BaseOffset:
    """A fixed length of time as pandas' offset of its largest whole unit ('7D', '6h', '30min')."""
    for unit, size in ((pd.offsets.Day, DAY_NS), (pd.offsets.Hour, 3600 * 10 ** 9),
                       (pd.offsets.Minute, 60 * 10 ** 9), (pd.offsets.Second, 10 ** 9),
                       (pd.offsets.Milli, 10 ** 6), (pd.offsets.Micro, 10 ** 3)):
        if ns % size == 0:
            return unit(ns // size)
    return pd.offsets.Nano(ns)


def name(freq: Any) -> str:
    """A frequency as text: pandas' name of an offset ('MS', 'W-SUN', '7D'), or the step."""
    if freq is None:
        return "none"
    if axis.is_numeric(freq):
        return "%g" % freq
    text = getattr(freq, "freqstr", None)
    if text is None:
        return str(freq)
    # pandas names a DateOffset of months by its repr; say it as a count of months.
    months = getattr(freq, "months", None) if type(freq) is pd.DateOffset else None
    return "%d months" % months if months else text


def given_spacing(freq: Any, numeric: bool, option: str = "freq") -> Spacing:
    """The spacing of dates at `freq` (a number for a numeric index); ValueError naming
    `option` for a frequency that is not one."""
    try:
        return _given_spacing(freq, numeric, option)
    except TypeError:  # not hashable: not a frequency either, as the uncached call says
        return _given_spacing.__wrapped__(freq, numeric, option)


@functools.lru_cache(maxsize=256)
def _given_spacing(freq: Any, numeric: bool, option: str) -> Spacing:
    # Cached: every fit of a model with a stated frequency asks it, a backtest at each cut-off.
    if numeric:
        step = axis.following(0.0, 1, freq, option).iloc[0]
        return Spacing("steps", float(_significant(np.array([step]))[0]))
    # A run of dates long enough to show weekends and months; fewer of a frequency of centuries,
    # which the calendar does not hold so many of.
    axis.to_offset(freq, option)
    for count in PROBE_DATES:
        try:
            return series_spacing(axis.following(PROBE_START, count, freq, option))
        except ValueError:  # past the calendar's end
            continue
    raise ValueError("%s %s steps further than the calendar reaches: from %s, a second date would fall after %s"
                     % (option, axis.freq_text(freq), PROBE_START.date(), axis.LAST_DATE.date()))


def check_agrees(freq: Any, index: pd.Series, option: str = "freq", own: Optional[Spacing] = None) -> None:
    """Warn (:class:`FrequencyWarning`) when dates at `freq` are spaced otherwise than the
    history's dates `index` (whose spacing `own` is, when it is known already), naming both."""
    own = series_spacing(index) if own is None else own
    if own is None:
        return
    wanted = given_spacing(freq, axis.is_numeric(index), option)
    if wanted != own:
        what = "values" if own.kind == "steps" else "dates"
        named = "" if own.kind == "steps" else " (frequency %s)" % name(continuing(index, own))
        warn("%s %s steps %s, but the history's %s are %s apart%s; the forecast's %s will be %s apart"
             % (option, axis.freq_text(freq), wanted.describe(), what, own.describe(), named, what,
                wanted.describe()), FrequencyWarning)


def check_history(index: pd.Series, freq: Any = None, option: str = "freq") -> None:
    """Warn (:class:`FrequencyWarning`) of what a fit of the history `index` cannot take from
    its dates: irregular dates without a stated frequency, naming the spread of their steps and
    the median that stands for their spacing; or a stated `freq` that spaces dates otherwise than
    the history's regular ones (:func:`check_agrees`)."""
    own = series_spacing(index)
    if own is None:
        return
    if freq is not None:
        if own.regular:
            check_agrees(freq, index, option, own)
        return
    if not own.regular:
        what = "values" if own.kind == "steps" else "dates"
        warn("the history's %s are irregularly spaced: the steps between them range %s; the median stands for "
             "their spacing (a seasonal lag of 1 observation, future %s %s apart); give %s= (and season_length=) "
             "to state them" % (what, own.describe_spread(), what, own.describe(), option), FrequencyWarning)


def describe(index: pd.Series, freq: Any = None) -> str:
    """The spacing of a history and the frequency that continues it (`freq`, when stated), in
    words: 'dates 7 days apart (frequency 7D)', 'values 0.5 apart (step 0.5)', 'dates irregularly
    spaced, steps from 3.2 minutes to 8.7 days (median 1.8 days), frequency 2592min'."""
    spacing = series_spacing(index)
    if spacing is None:
        return "a single date"
    what, called = ("values", "step") if spacing.kind == "steps" else ("dates", "frequency")
    if freq is None:
        continued = name(spacing.size if spacing.kind == "steps" else continuing(index, spacing))
    else:
        continued = "%s, as stated" % name(freq)
    if spacing.regular:
        return "%s %s apart (%s %s)" % (what, spacing.describe(), called, continued)
    return "%s irregularly spaced, steps %s, %s %s" % (what, spacing.describe_spread(), called, continued)


def _significant(values: np.ndarray, digits: int = 12) -> np.ndarray:
    """`values` rounded to `digits` significant digits."""
    values = np.asarray(values, dtype=float)
    with np.errstate(divide="ignore"):
        scale = 10.0 ** (digits - 1 - np.floor(np.log10(np.abs(np.where(values == 0, 1.0, values)))))
    return np.round(values * scale) / scale


def _mode(values: np.ndarray):
    """The commonest value; among equally common ones, the smallest."""
    unique, counts = np.unique(values, return_counts=True)
    return unique[np.argmax(counts)]


def _infer_freq(dates: pd.DatetimeIndex, window: int = 7, windows: int = 10):
    """:func:`pandas.infer_freq` on short runs of consecutive dates, from the latest back (it
    gives up on a series with a single gap)."""
    for end in range(len(dates), window - 1, -window)[:windows]:
        try:
            with warnings.catch_warnings():
                # pandas 3 announces that it will return an offset rather than its name.
                warnings.filterwarnings("ignore", message=".*infer_freq.*")
                found = pd.infer_freq(dates[end - window:end])
        except (TypeError, ValueError):
            found = None
        if found is not None:
            return getattr(found, "freqstr", found)
    return None


def describe_step(ns: int) -> str:
    """'1 day', '7 days', '6 hours', ... down to nanoseconds."""
    for unit, size in DURATION_UNITS:
        if ns % size == 0:
            return _plural(ns // size, unit)
    return str(pd.Timedelta(int(ns)))


def _plural(count: int, unit: str) -> str:
    return "%d %s%s" % (count, unit, "" if count == 1 else "s")


def future_dates(model_or_last_date: Any, periods: int, freq: Any = None, include_history: bool = False,
                 option: str = "freq", check: bool = True) -> pd.DataFrame:
    """Dates after the end of a fitted model's history (a :class:`.forecast_base.FittedForecast`)
    or after a last date, as :func:`rizizadi_morvane.make_future_dates` describes: at `freq`,
    else at the model's stated `freq`, else at the history's own (:func:`continuing`). `option`
    is the name of the frequency in messages ('--freq' on the command line), and `check` False
    leaves out the comparison of `freq` with the history's spacing (a batch has compared them
    already)."""
    periods = checks.count(periods, "periods")
    column = "ds"
    history = None
    if hasattr(model_or_last_date, "definition") and hasattr(model_or_last_date, "history"):
        fitted = model_or_last_date  # a fitted-model record
        column = fitted.definition.date_column
        history = fitted.history[column]
        last = history.iloc[-1]
        stated = getattr(fitted.definition, "freq", None)
        if freq is None:
            # The stated frequency was compared with the history when the model was fitted.
            freq = continuing(history) if stated is None else stated
        elif check and freq != stated:
            check_agrees(freq, history, option)
    else:
        if include_history:
            raise ValueError("include_history needs a fitted model, not a date")
        last = model_or_last_date
        if not axis.is_numeric(last):
            try:
                last = pd.Timestamp(last)
            except (TypeError, ValueError):
                last = pd.NaT
            if pd.isna(last):
                raise ValueError("model_or_last_date must be a fitted Forecaster, a date or a number, not %r"
                                 % (model_or_last_date,))
    if freq is None:
        freq = 1.0 if axis.is_numeric(last) else "D"
    future = axis.following(last, periods, freq, option)
    if include_history:
        future = axis.joined(history, future)
    return pd.DataFrame({column: future})
