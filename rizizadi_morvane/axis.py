"""The time axis of a series: dates (naive or zone-aware), or plain numbers with no calendar.

Every part of the package reads a series' index through these few functions:

- :func:`parse`: the user's column as datetimes or as float numbers, every entry checked;
- :func:`instants`: the positions in time that order the rows and make the trend's time axis;
  zone-aware dates are the instants they stand for (UTC), so the two 02:00 of an autumn clock
  change are two different hours;
- :func:`seasonal_time`: the axis of the seasonalities: days since 1970-01-01 of the local
  wall-clock time for dates (human activity follows the clock on the wall), the numbers
  themselves for a numeric index (periods are then given in steps of the index);
- :func:`following`: values after the last one, at a pandas frequency or a numeric step.
"""
from __future__ import annotations

import warnings
from typing import Optional

import numpy as np
import pandas as pd

EPOCH = np.datetime64("1970-01-01T00:00:00", "s")
DAY = np.timedelta64(86400, "s")


def is_numeric(index) -> bool:
    """Whether an index (a Series, array or scalar) is plain numbers rather than dates."""
    dtype = getattr(index, "dtype", None)
    if dtype is None:
        return isinstance(index, (int, float, np.integer, np.floating)) and not isinstance(index, bool)
    # Signed and unsigned integers and floats, numpy's or pandas' nullable ones (a dtype test
    # is cheap, and a batch of many fits asks it often).
    return getattr(dtype, "kind", "O") in "iuf"


def parse(values: pd.Series, column: str) -> pd.Series:
    """The column as datetimes or float numbers, refusing blanks, bad entries and booleans.

    Strings and datetime objects are parsed as dates (zone-aware strings with different
    offsets, as across a clock change, become UTC); integers and floats are a numeric index.

    Raises
    ------
    ValueError
        Naming `column`, for booleans, time spans, a value that is neither a date nor a number,
        a missing or infinite entry.
    """
    dtype = values.dtype
    if pd.api.types.is_bool_dtype(dtype):
        raise ValueError("column %r must hold dates or numbers, not booleans" % column)
    if pd.api.types.is_timedelta64_dtype(dtype):
        raise ValueError("column %r must hold dates or numbers, not time spans (%s)" % (column, dtype))
    if is_numeric(values):
        parsed = values.astype(float)
        bad = ~np.isfinite(parsed.to_numpy())
    else:
        try:
            parsed = to_datetimes(values)
        except (ValueError, TypeError, OverflowError) as error:
            raise ValueError("column %r holds a value that is not a date: %s" % (column, error)) from None
        bad = parsed.isna().to_numpy()
    if bad.any():
        position = int(np.flatnonzero(bad)[0])
        raise ValueError("column %r has a missing or infinite entry (row %d)" % (column, position))
    return parsed


def to_datetimes(values: pd.Series, errors: str = "raise") -> pd.Series:
    """A column as datetimes, by pandas' parsing (`errors` as for :func:`pandas.to_datetime`).

    A column of one time zone keeps it; entries with different UTC offsets (strings written
    across a clock change) are read as the instants they are, in UTC.
    """
    if pd.api.types.is_datetime64_any_dtype(values.dtype):
        return values
    with warnings.catch_warnings():
        # pandas 2 warns that mixed offsets will need utc=True; pandas 3 raises. Either way
        # they are read again below as UTC instants.
        warnings.filterwarnings("ignore", message=".*mixed time zones.*")
        warnings.filterwarnings("ignore", message=".*Could not infer format.*")
        try:
            parsed = pd.to_datetime(values, errors=errors)
        except pd.errors.OutOfBoundsDatetime as error:
            parsed, first_error = _beyond_nanoseconds(values), error
        except ValueError as error:
            parsed, first_error = None, error
        if parsed is None or not pd.api.types.is_datetime64_any_dtype(parsed.dtype):
            try:
                parsed = pd.to_datetime(values, errors=errors, utc=True)
            except ValueError:
                if parsed is None:
                    raise first_error from None
                raise
    return parsed


def _beyond_nanoseconds(values: pd.Series) -> Optional[pd.Series]:
    """Naive dates outside the years 1677 to 2262, which pandas 2 cannot hold in nanoseconds,
    read one by one into the coarsest unit that holds them all (pandas 3 does so itself)."""
    try:
        stamps = [pd.Timestamp(value) for value in values]
    except (TypeError, ValueError):
        return None
    if any(stamp is pd.NaT or stamp.tzinfo is not None for stamp in stamps):
        return None
    return pd.Series(np.array([stamp.to_datetime64() for stamp in stamps]), index=values.index)


def _zoned(index: pd.Series) -> bool:
    # A dtype test: cheaper than asking the .dt accessor, which matters in a batch of many fits.
    return isinstance(index.dtype, pd.DatetimeTZDtype)


def instants(index) -> np.ndarray:
    """Positions in time: datetime64 (zone-aware dates as UTC instants, without the zone) or
    float64 for a numeric index."""
    index = _series(index)
    if is_numeric(index):
        return index.to_numpy(dtype=float)
    if _zoned(index):
        index = index.dt.tz_convert("UTC").dt.tz_localize(None)
    return index.to_numpy()


def seasonal_time(index) -> np.ndarray:
    """The seasonal axis: days since 1970-01-01 of the wall-clock time, or the numbers."""
    index = _series(index)
    if is_numeric(index):
        return index.to_numpy(dtype=float)
    if _zoned(index):
        index = index.dt.tz_localize(None)
    return ((index.to_numpy() - EPOCH) / DAY).astype(float)


def span_unit(index) -> str:
    """'days' for dates, 'steps' for a numeric index: the unit of periods and spacings."""
    return "steps" if is_numeric(index) else "days"


def spacing(index) -> float:
    """The typical spacing between consecutive sorted values, in days or steps (infinite with
    fewer than two distinct values).

    It is the mean of the spacings within 15% of their median: gaps do not count, and the
    lengths of calendar months (28 to 31 days) average to the mean month, 30.44 days, so that a
    year holds 12 of them.
    """
    values = np.sort(seasonal_time(index) if is_numeric(index) else _days(instants(index)))
    steps = np.diff(values)
    steps = steps[steps > 0]
    if not len(steps):
        return np.inf
    median = np.median(steps)
    return float(np.mean(steps[np.abs(steps - median) <= 0.15 * median]))


def _days(values: np.ndarray) -> np.ndarray:
    return ((values - EPOCH) / DAY).astype(float)


def following(last, periods: int, freq) -> pd.Series:
    """`periods` values after `last`, in steps of `freq`.

    For dates, `freq` is a pandas frequency ('D', '7D', 'MS', ...), which must step forward;
    for a numeric index, a positive number (the step).
    """
    if is_numeric(last):
        step = _numeric_step(freq)
        return pd.Series(float(last) + step * np.arange(1, periods + 1))
    try:
        offset = pd.tseries.frequencies.to_offset(freq)
        start = pd.Timestamp(last)
        if not start + offset > start:
            raise ValueError("it steps backwards or not at all")
        # In the start's own unit, which pandas 2 would otherwise take as nanoseconds.
        unit = {"unit": start.unit} if hasattr(start, "unit") else {}
        dates = pd.date_range(start=start, periods=periods + 1, freq=offset, **unit)
    except (TypeError, ValueError) as error:
        raise ValueError("freq %r is not a pandas frequency that steps forward in time: %s"
                         % (freq, error)) from None
    dates = dates[dates > start][:periods]
    if len(dates) < periods:  # an anchored frequency did not start on `last`
        dates = pd.date_range(start=start, periods=periods + 2, freq=offset, **unit)
        dates = dates[dates > start][:periods]
    return pd.Series(dates)


def _numeric_step(freq) -> float:
    if isinstance(freq, (bool, np.bool_)) or not isinstance(freq, (int, float, np.integer, np.floating)) \
            or not np.isfinite(freq) or freq <= 0:
        raise ValueError("freq must be a positive number (the step of the index) for a series indexed "
                         "by numbers, not %r" % (freq,))
    return float(freq)


def _series(index) -> pd.Series:
    return index if isinstance(index, pd.Series) else pd.Series(index)


def display(value: Optional[object]) -> str:
    """A value of the index as text: the date (with its time when it has one) or the number."""
    if is_numeric(value):
        return "%g" % value
    stamp = pd.Timestamp(value)
    return str(stamp.date()) if stamp == stamp.normalize() else str(stamp)
