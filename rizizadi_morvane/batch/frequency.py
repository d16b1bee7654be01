"""The frequency of a batch's forecast dates, and the series that do not follow it.

One forecast table has one frequency: the one given, or the commonest among the series. Each
series' own spacing is recognised by the calendar where the calendar is what spaces it:

- calendar months (and so quarters and years): consecutive dates a whole number of months
  apart, whatever number of days that is (28 to 31 for a month);
- business days: weekdays only, a day apart except across weekends;
- anything else: a fixed length of time (hours, days, weeks, ...), or a fixed step of a numeric
  index.

A series spaced otherwise than the batch (weekly among daily ones) is refused with a message
rather than forecast at a spacing that is not its own. Each series' future dates continue its
own dates: a monthly series on the 15th goes on on the 15th, one at month ends at month ends.
"""
from __future__ import annotations

import warnings
from dataclasses import dataclass
from typing import Dict, Optional, Tuple

import numpy as np
import pandas as pd

from .. import axis

DAY_NS = 86400 * 10 ** 9


@dataclass(frozen=True)
class Spacing:
    """How a series' dates are spaced: `kind` 'months' (a count of calendar months), 'bdays'
    (business days), 'fixed' (nanoseconds) or 'steps' (of a numeric index), and how many."""

    kind: str
    size: float

    def describe(self) -> str:
        if self.kind == "months":
            return _plural(int(self.size), "month")
        if self.kind == "bdays":
            return _plural(int(self.size), "business day")
        if self.kind == "steps":
            return "%g" % self.size
        return describe_step(int(self.size))


@dataclass(frozen=True)
class BatchFrequency:
    """The batch's frequency: its name (as reported) and the series' own future steps."""

    name: str
    spacing: Optional[Spacing]
    given: bool

    def freq_for(self, index: pd.Series):
        """The frequency that continues one series' own dates (after `index`, its history)."""
        if self.given or self.spacing is None or self.spacing.kind != "months":
            return self.name
        months = int(self.spacing.size)
        wall = _wall_clock(index)
        if len(wall) and (wall.dt.is_month_end.all()):
            return pd.offsets.MonthEnd(months)
        if len(wall) and (wall.dt.day == 1).all():
            return pd.offsets.MonthBegin(months)
        return pd.DateOffset(months=months)


def batch_frequency(table: pd.DataFrame, codes: np.ndarray, date_column: str, value_column: str,
                    freq) -> Tuple[BatchFrequency, Dict[int, str]]:
    """The frequency of the forecast dates, and the errors of the series that do not follow it.

    Dates and values that do not parse are ignored here: the series' own fit reports them.

    Parameters
    ----------
    table : pandas.DataFrame
        The long table.
    codes : numpy.ndarray
        Series number (0, 1, ...) of each row.
    date_column, value_column : str
    freq : str, float or None
        The frequency asked for (a number for a numeric index), or None to infer it.

    Returns
    -------
    (BatchFrequency, dict)
        The frequency, and an error message by series number for the series spaced otherwise.
    """
    raw = table[date_column]
    numeric = axis.is_numeric(raw)
    if pd.api.types.is_bool_dtype(raw.dtype):
        raise ValueError("column %r must hold dates or numbers, not booleans" % date_column)
    index = raw.astype(float) if numeric else _dates_or_none(raw)
    if index is None:
        # Mixed kinds of date that do not even parse together: each series says what is wrong.
        return BatchFrequency(freq if freq is not None else "D", None, freq is not None), {}
    values = pd.to_numeric(table[value_column], errors="coerce")
    usable = (index.notna() & values.notna()).to_numpy()
    if numeric:
        usable &= np.isfinite(index.to_numpy(dtype=float))
    spacings = {}
    usable_codes = codes[usable]
    usable_index = index[usable]
    order = np.argsort(usable_codes, kind="stable")
    bounds = np.flatnonzero(np.diff(usable_codes[order])) + 1
    for rows in np.split(order, bounds) if len(order) else []:
        own = series_spacing(usable_index.iloc[rows])
        if own is not None:
            spacings[int(usable_codes[rows[0]])] = own
    if freq is not None:
        wanted = _given_spacing(freq, numeric)
        found = BatchFrequency(freq, wanted, True)
        reason = "as freq %r steps" % (freq,)
    elif spacings:
        counts = pd.Series(list(spacings.values())).value_counts()
        # The commonest spacing; among equally common ones, the shortest.
        top = [s for s in counts.index if counts[s] == counts.iloc[0]]
        wanted = min(top, key=lambda s: (s.kind, s.size))
        found = BatchFrequency(_name(wanted, usable_index, usable_codes, spacings), wanted, False)
        reason = "as most series of this table are"
    else:
        return BatchFrequency(1.0 if numeric else "D", None, False), {}
    mismatched = {}
    for code, own in spacings.items():
        if wanted is not None and own != wanted:
            mismatched[code] = ("ValueError: the dates are mostly %s apart, not %s %s; fit series of "
                                "another frequency in a batch of their own"
                                % (own.describe(), wanted.describe(), reason))
    return found, mismatched


def series_spacing(index: pd.Series) -> Optional[Spacing]:
    """How one series' dates (or numbers) are spaced; None with fewer than two distinct ones."""
    if axis.is_numeric(index):
        steps = np.diff(np.unique(index.to_numpy(dtype=float)))
        return Spacing("steps", float(_mode(steps))) if len(steps) else None
    instants = np.unique(axis.instants(index))
    if len(instants) < 2:
        return None
    # In nanoseconds, through the instants' own unit (pandas 3 keeps dates past 2262 in
    # seconds or microseconds, which a cast to nanoseconds would overflow).
    step = int(round(float(_mode(np.diff(instants)) / np.timedelta64(1, "ns"))))
    wall = _wall_clock(index).drop_duplicates().sort_values()
    if step >= 28 * DAY_NS:
        months = np.diff(wall.dt.year.to_numpy() * 12 + wall.dt.month.to_numpy())
        months = months[months > 0]
        if len(months):
            return Spacing("months", float(_mode(months)))
    if step == DAY_NS and (wall.dt.day_of_week < 5).all():
        gaps = np.diff(wall.to_numpy()).astype("timedelta64[D]").astype(int)
        if (gaps == 3).any():
            return Spacing("bdays", 1.0)
    return Spacing("fixed", float(step))


def _mode(values: np.ndarray):
    """The commonest value; among equally common ones, the smallest."""
    unique, counts = np.unique(values, return_counts=True)
    return unique[np.argmax(counts)]


def _wall_clock(index: pd.Series) -> pd.Series:
    dates = pd.Series(pd.to_datetime(index))
    if getattr(dates.dt, "tz", None) is not None:
        dates = dates.dt.tz_localize(None)
    return dates


def _dates_or_none(raw: pd.Series) -> Optional[pd.Series]:
    """The dates that parse (the others missing), or None when the column does not parse."""
    try:
        return axis.to_datetimes(raw, errors="coerce")
    except (TypeError, ValueError, OverflowError):
        return None


def _given_spacing(freq, numeric: bool) -> Spacing:
    """The spacing of dates at `freq` (a number for a numeric index)."""
    if numeric:
        step = axis.following(0.0, 1, freq).iloc[0]
        return Spacing("steps", float(step))
    run = axis.following(pd.Timestamp("2001-01-01"), 60, freq)
    return series_spacing(run)


def _name(spacing: Spacing, index: pd.Series, codes: np.ndarray, spacings: dict):
    """A frequency name for `spacing`: pandas' own name of a run of dates of a series that has
    it, where pandas can name one; else the spacing as an offset."""
    if spacing.kind == "steps":
        return spacing.size
    candidates = [code for code, own in spacings.items() if own == spacing][:20]
    for code in candidates:
        dates = pd.DatetimeIndex(_wall_clock(index[codes == code]).drop_duplicates().sort_values())
        name = _infer_freq(dates)
        if name is not None:
            return name
    if spacing.kind == "months":
        return pd.offsets.MonthBegin(int(spacing.size)).freqstr
    if spacing.kind == "bdays":
        return "B"
    return pd.tseries.frequencies.to_offset(pd.Timedelta(int(spacing.size))).freqstr


def _infer_freq(dates: pd.DatetimeIndex, window: int = 7, windows: int = 10):
    """:func:`pandas.infer_freq` on short runs of consecutive dates, from the latest back (it
    gives up on a series with a single gap)."""
    for end in range(len(dates), window - 1, -window)[:windows]:
        try:
            with warnings.catch_warnings():
                # pandas 3 announces that it will return an offset rather than its name.
                warnings.filterwarnings("ignore", message=".*infer_freq.*")
                name = pd.infer_freq(dates[end - window:end])
        except (TypeError, ValueError):
            name = None
        if name is not None:
            return getattr(name, "freqstr", name)
    return None


def describe_step(ns: int) -> str:
    """'1 day', '7 days', '6 hours', or the Timedelta's own text for odd spacings."""
    for unit, size in (("day", DAY_NS), ("hour", 3600 * 10 ** 9), ("minute", 60 * 10 ** 9),
                       ("second", 10 ** 9)):
        if ns % size == 0:
            return _plural(ns // size, unit)
    return str(pd.Timedelta(int(ns)))


def _plural(count: int, unit: str) -> str:
    return "%d %s%s" % (count, unit, "" if count == 1 else "s")
