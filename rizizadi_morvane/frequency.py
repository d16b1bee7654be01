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
"""
from __future__ import annotations

import warnings
from dataclasses import dataclass
from typing import Any, Optional

import numpy as np
import pandas as pd
from pandas.tseries.offsets import BaseOffset

from . import axis, checks
from .notices import FrequencyWarning, warn

DAY_NS = 86400 * 10 ** 9


@dataclass(frozen=True)
class Spacing:
    """How a series' dates are spaced: `kind` 'months' (a count of calendar months), 'bdays'
    (business days), 'fixed' (nanoseconds) or 'steps' (of a numeric index), and how many."""

    kind: str
    size: float

    def describe(self) -> str:
        if self.kind == "months":
            months = int(self.size)
            return _plural(months // 12, "year") if months % 12 == 0 else _plural(months, "month")
        if self.kind == "bdays":
            return _plural(int(self.size), "business day")
        if self.kind == "steps":
            return "%g" % self.size
        return describe_step(int(self.size))


def series_spacing(index: pd.Series) -> Optional[Spacing]:
    """How one series' dates (or numbers) are spaced; None with fewer than two distinct ones."""
    if axis.is_numeric(index):
        steps = np.diff(np.unique(index.to_numpy(dtype=float)))
        # Steps that differ only by rounding (0.1 and 0.09999999999999998) are one step.
        return Spacing("steps", float(_mode(_significant(steps)))) if len(steps) else None
    instants = np.unique(axis.instants(index))
    if len(instants) < 2:
        return None
    # Whole nanoseconds, from the exact differences in seconds (dates past 2262 are held in
    # seconds or microseconds, which a cast to nanoseconds would overflow).
    all_steps = np.round(axis.steps(instants) * 1e9)
    step = int(_mode(all_steps))
    wall = axis.wall_clock(index).drop_duplicates().sort_values()
    # Steps of 28 days or more are calendar months, unless every step has the same length
    # while the day of the month moves (every four weeks, say).
    fixed = (all_steps == step).all() and not (wall.dt.is_month_end.all() or (wall.dt.day == wall.dt.day.iloc[0]).all())
    if step >= 28 * DAY_NS and not fixed:
        months = np.diff(wall.dt.year.to_numpy() * 12 + wall.dt.month.to_numpy())
        months = months[months > 0]
        if len(months):
            return Spacing("months", float(_mode(months)))
    if step == DAY_NS and (wall.dt.day_of_week < 5).all():
        gaps = np.round(axis.steps(wall.to_numpy()) / axis.SECONDS_PER_DAY)
        if (gaps == 3).any():
            return Spacing("bdays", 1.0)
    return Spacing("fixed", float(step))


def continuing(index: pd.Series, spacing: Optional[Spacing] = None) -> Any:
    """The frequency that continues a series' dates: a pandas offset (anchored as the dates
    are), or the step of a numeric index; None with fewer than two distinct dates.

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
    """The spacing of dates at `freq` (a number for a numeric index)."""
    if numeric:
        step = axis.following(0.0, 1, freq, option).iloc[0]
        return Spacing("steps", float(_significant(np.array([step]))[0]))
    run = axis.following(pd.Timestamp("2001-01-01"), 60, freq, option)
    return series_spacing(run)


def check_agrees(freq: Any, index: pd.Series, option: str = "freq") -> None:
    """Warn (:class:`FrequencyWarning`) when dates at `freq` are spaced otherwise than the
    history's dates `index`, naming both."""
    own = series_spacing(index)
    if own is None:
        return
    wanted = given_spacing(freq, axis.is_numeric(index), option)
    if wanted != own:
        what = "values" if own.kind == "steps" else "dates"
        named = "" if own.kind == "steps" else " (frequency %s)" % name(continuing(index, own))
        warn("%s %s steps %s, but the history's %s are %s apart%s; the forecast's %s will be %s apart"
             % (option, axis.freq_text(freq), wanted.describe(), what, own.describe(), named, what,
                wanted.describe()), FrequencyWarning)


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
    for unit, size in (("day", DAY_NS), ("hour", 3600 * 10 ** 9), ("minute", 60 * 10 ** 9),
                       ("second", 10 ** 9), ("millisecond", 10 ** 6), ("microsecond", 10 ** 3),
                       ("nanosecond", 1)):
        if ns % size == 0:
            return _plural(ns // size, unit)
    return str(pd.Timedelta(int(ns)))


def _plural(count: int, unit: str) -> str:
    return "%d %s%s" % (count, unit, "" if count == 1 else "s")


def future_dates(model_or_last_date: Any, periods: int, freq: Any = None, include_history: bool = False,
                 option: str = "freq", check: bool = True) -> pd.DataFrame:
    """Dates after the end of a fitted model's history (a :class:`.forecast_base.FittedForecast`)
    or after a last date, as :func:`rizizadi_morvane.make_future_dates` describes; `option` is
    the name of the frequency in messages ('--freq' on the command line), and `check` False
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
        if freq is None:
            freq = continuing(history)
        elif check:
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
