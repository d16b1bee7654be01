"""The time axis of a series: dates (naive or zone-aware), or plain numbers with no calendar.

Every part of the package reads a series' index through these few functions:

- :func:`parse`: the user's column as datetimes or as float numbers, every entry checked;
- :func:`instants`: the positions in time that order the rows and make the trend's time axis;
  zone-aware dates are the instants they stand for (UTC), so the two 02:00 of an autumn clock
  change are two different hours;
- :func:`elapsed` and :func:`steps`: time between instants, in seconds for dates (steps for a
  numeric index), computed without overflow whatever unit the dates are held in: a
  ``datetime64[ns]`` history may span more than the 292 years that a difference in nanoseconds
  holds (yearly data since 1700), and a forecast may run far beyond it;
- :func:`seasonal_time`: the axis of the seasonalities: days since 1970-01-01 of the local
  wall-clock time for dates (human activity follows the clock on the wall), the numbers
  themselves for a numeric index (periods are then given in steps of the index);
- :func:`spacing`: the typical step between observations, the one rule for dates and numbers;
- :func:`on_observations`: where dates lie on the axis of the observations (the nearest one
  within the history, whole steps after its end beyond it), the one rule for every fitted model;
- :func:`following`: values after the last one, at a pandas frequency or a numeric step.
"""
from __future__ import annotations

import warnings
from typing import Any, Optional, Tuple

import numpy as np
import pandas as pd
from pandas.tseries.offsets import BaseOffset

from .resources import available_memory

EPOCH = np.datetime64("1970-01-01T00:00:00", "s")
DAY = np.timedelta64(86400, "s")
SECONDS_PER_DAY = 86400.0
# The last instant future dates may reach: the end of the last year that Python's calendar,
# and with it the printing and reading of dates, knows.
LAST_DATE = pd.Timestamp("9999-12-31 23:59:59")
# Beyond this magnitude consecutive integers are no longer all float64 numbers.
EXACT_INTEGERS = 2 ** 53


def is_numeric(index: Any) -> bool:
    """Whether an index (a Series, array or scalar) is plain numbers rather than dates."""
    dtype = getattr(index, "dtype", None)
    if dtype is None:
        return isinstance(index, (int, float, np.integer, np.floating)) and not isinstance(index, (bool, np.bool_))
    # Signed and unsigned integers and floats, numpy's or pandas' nullable ones (a dtype test
    # is cheap, and a batch of many fits asks it often).
    return getattr(dtype, "kind", "O") in "iuf"


def parse(values: pd.Series, column: str) -> pd.Series:
    """The column as datetimes or float numbers, refusing blanks, bad entries and booleans.

    Strings and datetime objects are parsed as dates (zone-aware strings with different
    offsets, as across a clock change, become UTC); periods (a ``period[D]`` or ``period[M]``
    column) are the timestamps of their starts, which continue at the same period; integers and
    floats are a numeric index, also when they come as Python objects (a list of mixed ints and
    floats).

    Raises
    ------
    ValueError
        Naming `column`, for booleans, time spans, a value that is neither a date nor a number,
        numbers mixed with dates, integers too large to keep apart as floats, a missing or
        infinite entry.
    """
    dtype = values.dtype
    refuse_booleans(values, column)
    if isinstance(dtype, pd.PeriodDtype):
        values, dtype = values.dt.to_timestamp(how="start"), np.dtype("datetime64[ns]")
    if pd.api.types.is_timedelta64_dtype(dtype):
        raise ValueError("column %r must hold dates or numbers, not time spans (%s)" % (column, dtype))
    if _numbers_as_objects(values, column):
        values = pd.Series(np.array(values.tolist()), index=values.index)
    if is_numeric(values):
        _check_exact(values, column)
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


def refuse_booleans(values: pd.Series, column: str) -> None:
    """Refuse a column of booleans as an index: True and False are neither dates nor steps
    (as numbers they would pass for 0 and 1)."""
    if pd.api.types.is_bool_dtype(values.dtype):
        raise ValueError("column %r must hold dates or numbers, not booleans" % column)


def _numbers_as_objects(values: pd.Series, column: str) -> bool:
    """Whether a column of Python objects holds numbers only: a numeric index (pandas would
    read integers as nanoseconds since 1970). Numbers mixed with other entries are refused."""
    if values.dtype != object or not len(values):
        return False
    numbers = np.fromiter((isinstance(v, (int, float, np.integer, np.floating))
                           and not isinstance(v, (bool, np.bool_)) for v in values), bool, len(values))
    if numbers.all():
        return True
    if numbers.any():
        other = values.iloc[int(np.flatnonzero(~numbers)[0])]
        raise ValueError("column %r mixes numbers with other entries (such as %r); give dates only, or "
                         "numbers only for a series without a calendar" % (column, other))
    return False


def _check_exact(values: pd.Series, column: str) -> None:
    """Refuse integers that float64 numbers round by more than a thousandth of their smallest
    step: the index is used as floats, which would merge or misplace them."""
    if values.dtype.kind not in "iu" or not len(values):
        return
    integers = np.unique(values.to_numpy())
    if max(abs(int(integers[0])), abs(int(integers[-1]))) < EXACT_INTEGERS:
        return
    as_floats = integers.astype(float)
    # The rounding error of each, computed in exact integer arithmetic.
    rounding = max(abs(int(a) - int(b)) for a, b in zip(integers.tolist(), as_floats.tolist()))
    smallest = min(int(b) - int(a) for a, b in zip(integers[:-1].tolist(), integers[1:].tolist())) \
        if len(integers) > 1 else None
    if smallest is not None and rounding > 1e-3 * smallest:
        raise ValueError("column %r holds integers up to %.4g, which float64 numbers round by up to %d, "
                         "too much for steps of %d (integers beyond 2^53 = %.4g are not all exact); "
                         "subtract an origin first, say df[%r] - df[%r].min()"
                         % (column, float(max(abs(as_floats[0]), abs(as_floats[-1]))), rounding, smallest,
                            float(EXACT_INTEGERS), column, column))


def to_datetimes(values: pd.Series, errors: str = "raise") -> pd.Series:
    """A column as datetimes, by pandas' parsing (`errors` as for :func:`pandas.to_datetime`).

    A column of one time zone keeps it; entries with different UTC offsets (strings written
    across a clock change) are read as the instants they are, in UTC. Dates outside the
    nanosecond range of pandas 2 (before 1677, after 2262) are read into a coarser unit, as
    pandas 3 does itself.
    """
    if pd.api.types.is_datetime64_any_dtype(values.dtype):
        return values
    with warnings.catch_warnings():
        # pandas 2 warns that mixed offsets will need utc=True; pandas 3 raises. Either way
        # they are read again below as UTC instants.
        warnings.filterwarnings("ignore", message=".*mixed time zones.*")
        warnings.filterwarnings("ignore", message=".*Could not infer format.*")
        try:
            parsed = pd.to_datetime(values, errors="raise")
        except pd.errors.OutOfBoundsDatetime as error:
            parsed, first_error = _beyond_nanoseconds(values, errors), error
        except (ValueError, TypeError) as error:
            parsed, first_error = None, error
        if parsed is None and errors == "coerce":
            parsed = pd.to_datetime(values, errors="coerce")
        if parsed is None or not pd.api.types.is_datetime64_any_dtype(parsed.dtype):
            try:
                parsed = pd.to_datetime(values, errors=errors, utc=True)
            except (ValueError, TypeError):
                if parsed is None:
                    raise first_error from None
                raise
    return parsed


def _beyond_nanoseconds(values: pd.Series, errors: str = "raise") -> Optional[pd.Series]:
    """Naive dates outside the years 1677 to 2262, which pandas 2 cannot hold in nanoseconds,
    read one by one into the coarsest unit that holds them all (pandas 3 does so itself).
    With `errors` 'coerce', entries that are not dates become missing."""
    stamps = []
    for value in values:
        try:
            stamps.append(pd.Timestamp(value))
        except (TypeError, ValueError):
            if errors != "coerce":
                return None
            stamps.append(pd.NaT)
    if any(stamp is not pd.NaT and stamp.tzinfo is not None for stamp in stamps):
        return None
    if all(stamp is pd.NaT for stamp in stamps):
        return None
    # The finest unit of the entries that still holds them all: microseconds at most, since
    # nanoseconds do not reach these dates.
    units = {stamp.unit for stamp in stamps if stamp is not pd.NaT}
    unit = next(u for u in ("us", "ms", "s") if u in units or u == "s")
    unit = "us" if "ns" in units else unit
    held = [np.datetime64("NaT", unit) if stamp is pd.NaT else stamp.as_unit(unit).to_datetime64()
            for stamp in stamps]
    return pd.Series(np.array(held, dtype="datetime64[%s]" % unit), index=values.index)


def _zoned(index: pd.Series) -> bool:
    # A dtype test: cheaper than asking the .dt accessor, which matters in a batch of many fits.
    return isinstance(index.dtype, pd.DatetimeTZDtype)


def instants(index: Any) -> np.ndarray:
    """Positions in time: datetime64 (zone-aware dates as UTC instants, without the zone) or
    float64 for a numeric index."""
    index = _series(index)
    if is_numeric(index):
        return index.to_numpy(dtype=float)
    if _zoned(index):
        index = index.dt.tz_convert("UTC").dt.tz_localize(None)
    return index.to_numpy()


# Ticks per second of the datetime64 units finer than a second; seconds per tick of the coarser.
_TICKS_PER_SECOND = {"s": 1, "ms": 10 ** 3, "us": 10 ** 6, "ns": 10 ** 9}
_SECONDS_PER_TICK = {"m": 60, "h": 3600, "D": 86400, "W": 7 * 86400}


def _seconds_and_rest(values) -> Tuple[np.ndarray, np.ndarray]:
    """datetime64 values of any unit split into whole seconds since 1970 (int64, which holds
    any date) and the rest of a second (float seconds, in [0, 1)), in integer arithmetic."""
    values = np.asarray(values)
    unit, count = np.datetime_data(values.dtype)
    if count != 1 or (unit not in _TICKS_PER_SECOND and unit not in _SECONDS_PER_TICK):
        # Months, years or multiples of a unit: seconds hold them exactly.
        values, unit = values.astype("datetime64[s]"), "s"
    ticks = values.view(np.int64)
    if unit in _SECONDS_PER_TICK:
        return ticks * _SECONDS_PER_TICK[unit], np.zeros(ticks.shape)
    per_second = _TICKS_PER_SECOND[unit]
    seconds = ticks // per_second  # rounds down, before 1970 too
    return seconds, (ticks - seconds * per_second) / float(per_second)


def elapsed(values: Any, origin: Any) -> np.ndarray:
    """`values` minus `origin` as floats: seconds for datetime64 values (of any unit, each
    difference exact to a float's precision however far apart), plain differences for numbers."""
    values = np.asarray(values)
    if values.dtype.kind != "M":
        return np.asarray(values, dtype=float) - float(origin)
    seconds, rest = _seconds_and_rest(values)
    origin_seconds, origin_rest = _seconds_and_rest(np.asarray([_datetime64(origin)]))
    return (seconds - origin_seconds[0]).astype(float) + (rest - origin_rest[0])


def _datetime64(value) -> np.datetime64:
    if isinstance(value, np.datetime64):
        return value
    stamp = pd.Timestamp(value)
    return (stamp.tz_convert("UTC").tz_localize(None) if stamp.tzinfo is not None else stamp).to_datetime64()


def steps(values: Any) -> np.ndarray:
    """Differences of consecutive values: seconds for datetime64 values (exact, whatever their
    unit and however far apart), plain differences for numbers."""
    values = np.asarray(values)
    if values.dtype.kind != "M":
        return np.diff(np.asarray(values, dtype=float))
    seconds, rest = _seconds_and_rest(values)
    return np.diff(seconds).astype(float) + np.diff(rest)


def wall_clock(dates: Any) -> Any:
    """Dates on the wall clock: zone-aware ones (a column or one date) lose their zone and keep
    their local time; naive dates are returned as they are.

    The seasonalities, the events' days and the spacing by calendar months follow the clock on
    the wall, where the trend follows the instants (:func:`instants`).
    """
    if isinstance(dates, pd.Series):
        return dates.dt.tz_localize(None) if _zoned(dates) else dates
    if dates is not pd.NaT and getattr(dates, "tzinfo", None) is not None:
        return pd.Timestamp(dates).tz_localize(None)
    return dates


def seasonal_time(index: Any) -> np.ndarray:
    """The seasonal axis: days since 1970-01-01 of the wall-clock time, or the numbers."""
    index = _series(index)
    if is_numeric(index):
        return index.to_numpy(dtype=float)
    return elapsed(wall_clock(index).to_numpy(), EPOCH) / SECONDS_PER_DAY


def whole_steps_after(steps_after: Any) -> np.ndarray:
    """How many observations after the end of the history rows lie, as whole steps (int64):
    0 on the history and before it, the nearest whole number (at least 1) after it.

    `steps_after` may hold fractions (a date between two observations' places); beyond 2^62
    steps every row is as far as any forecast reaches, and is counted so.
    """
    steps_after = np.asarray(steps_after, dtype=float)
    ahead = np.maximum(np.rint(np.minimum(steps_after, 2.0 ** 62)), 1.0)
    return np.where(steps_after > 0, ahead, 0.0).astype(np.int64)


def business_days_after(seasonal_time: np.ndarray, last: float) -> np.ndarray:
    """Business days (Monday to Friday) from the day of `last` to the day of each of
    `seasonal_time` (days since 1970-01-01 on the wall clock, :func:`seasonal_time`): 1 for the
    Monday after a Friday (and for the weekend between them), 0 on the same day, below 0 before it."""
    days = np.floor(np.asarray(seasonal_time, dtype=float)).astype(np.int64).astype("datetime64[D]")
    return np.busday_count(np.datetime64(int(np.floor(last)), "D"), days).astype(float)


def on_observations(wanted: Any, observed: Any, spacing: float,
                    after: Optional[np.ndarray] = None) -> Tuple[np.ndarray, np.ndarray]:
    """Where each of the instants `wanted` lies on the axis of the observations at `observed`
    (sorted instants, :func:`instants`), whose typical step is `spacing` (days for dates, steps
    for numbers, as :func:`spacing` gives it); `after`, when the calendar counts the observations
    after the end otherwise (business days, :func:`business_days_after`), is that count.

    Returns
    -------
    steps_after : numpy.ndarray
        Whole observations after the end of the history (int64, :func:`whole_steps_after`): 0 on
        the history and before it.
    positions : numpy.ndarray
        The position on the axis of observations (int64): the nearest observation within the
        history, the last one plus `steps_after` beyond it.

    Every difference of dates is taken by :func:`elapsed`, whatever their unit: a history of
    ``datetime64[ns]`` dates spanning more than 292 years overflows a plain subtraction.
    """
    observed = np.asarray(observed)
    wanted = np.asarray(wanted)
    unit = SECONDS_PER_DAY if observed.dtype.kind == "M" else 1.0
    known = elapsed(observed, observed[0]) / unit
    where = elapsed(wanted, observed[0]) / unit
    n = len(known)
    right = np.clip(np.searchsorted(known, where), 0, n - 1)
    left = np.clip(right - 1, 0, n - 1)
    inside = np.where(np.abs(where - known[left]) <= np.abs(known[right] - where), left, right)
    steps_after = whole_steps_after((where - known[-1]) / spacing if after is None else after)
    return steps_after, np.where(steps_after > 0, n - 1 + steps_after, inside).astype(np.int64)


def span_unit(index: Any) -> str:
    """'days' for dates, 'steps' for a numeric index: the unit of periods and spacings."""
    return "steps" if is_numeric(index) else "days"


def spacing(index: Any) -> float:
    """The typical spacing between consecutive sorted values, in days or steps (infinite with
    fewer than two distinct values); the same rule for dates and for numbers
    (:func:`typical_step` of :func:`gaps`)."""
    return typical_step(gaps(index))


def gaps(index: Any) -> np.ndarray:
    """The positive differences between consecutive sorted values: days for dates (between the
    instants they stand for), steps for a numeric index."""
    if is_numeric(index):
        found = np.diff(np.sort(_series(index).to_numpy(dtype=float)))
    else:
        found = steps(np.sort(instants(index))) / SECONDS_PER_DAY
    return found[found > 0]


def typical_step(gaps: np.ndarray) -> float:
    """The typical one of positive `gaps`: the mean of those within 15% of their median, so that
    longer gaps do not count and the lengths of calendar months (28 to 31 days) average to the
    mean month, 30.44 days, a year holding 12 of them. When no gap is that close to the median
    (steps that alternate between two lengths, an even number of each), it is the median itself;
    infinite without gaps."""
    if not len(gaps):
        return np.inf
    median = float(np.median(gaps))
    near = gaps[np.abs(gaps - median) <= 0.15 * median]
    return float(np.mean(near)) if len(near) else median


def following(last: Any, periods: int, freq: Any, option: str = "freq") -> pd.Series:
    """`periods` values after `last`, in steps of `freq`.

    For dates, `freq` is a pandas frequency ('D', '7D', 'MS', ...), which must step forward;
    for a numeric index, a positive number (the step). The dates are held in the unit of
    `last`, or in microseconds where that unit cannot reach them (nanoseconds end in 2262), and may
    not run past :data:`LAST_DATE`. `option` names the frequency in messages ('--freq' on the
    command line).
    """
    check_room(periods)
    if is_numeric(last):
        step = _numeric_step(freq, option)
        return pd.Series(float(last) + step * np.arange(1, periods + 1))
    offset = to_offset(freq, option)
    start = pd.Timestamp(last)
    # A short run first: the mean step it shows tells, before a long run is made, whether the
    # whole run would stay within the calendar.
    sample = _dates_after(start, min(periods, 60), offset, freq, option)
    if periods > len(sample) and len(sample):
        made = elapsed(np.array([_naive(sample.iloc[-1])]), _naive(start))[0]
        mean_step = made / len(sample)
        room = elapsed(np.array([LAST_DATE.to_datetime64()]), _naive(start))[0]
        if made + (periods - len(sample)) * mean_step > room + 2 * mean_step:
            _past_the_calendar(start, periods, freq, option, int(room // mean_step))
        return _dates_after(start, periods, offset, freq, option)
    return sample


# Bytes a future date takes while it is made: the date itself and the copies of its making.
BYTES_PER_DATE = 32
# What pandas raises for dates or steps beyond what its units hold.
OUT_OF_BOUNDS = (OverflowError, pd.errors.OutOfBoundsDatetime, pd.errors.OutOfBoundsTimedelta)


def check_room(periods: int, option: str = "periods") -> None:
    """Refuse, naming `option`, more future dates than the free memory holds while they are made
    (:data:`BYTES_PER_DATE` each): a count such as 10**12 would otherwise end in pandas' or
    NumPy's own errors, or in the machine's swap."""
    need = float(periods) * BYTES_PER_DATE
    free = available_memory()
    if need > free:
        raise ValueError("%s=%d dates need %.3g GB while they are made, more than the %.3g GB free; ask for fewer"
                         % (option, periods, need / 1e9, free / 1e9))


def _dates_after(start: pd.Timestamp, periods: int, offset, freq, option: str) -> pd.Series:
    unit = _unit_for(start, offset)
    try:
        dates = _date_range(start, periods, offset, unit)
    except OUT_OF_BOUNDS + (ValueError,):  # pandas says "incompatible with unit" for a step it overflows
        try:
            # Past 2262, where nanoseconds end: the same dates in microseconds.
            dates = _date_range(_in_seconds(start), periods, offset, "us" if unit is not None else None)
        except OUT_OF_BOUNDS + (ValueError,):  # a step finer than a microsecond does not reach there
            _past_the_calendar(start, periods, freq, option, None)
    if len(dates):
        # Compared in seconds: numpy compares datetimes of different units in the finer one,
        # where the end of the calendar overflows nanoseconds.
        room = elapsed(np.array([LAST_DATE.to_datetime64()]), _naive(start))[0]
        beyond = elapsed(np.array([_naive(d) for d in dates[-1:]]), _naive(start))[0] > room
        if beyond:
            reach = elapsed(np.array([_naive(d) for d in dates]), _naive(start))
            _past_the_calendar(start, periods, freq, option, int(np.sum(reach <= room)))
    return pd.Series(dates)


def _naive(stamp) -> np.datetime64:
    """A date as a naive datetime64 (zone-aware dates on their wall clock)."""
    return wall_clock(pd.Timestamp(stamp)).to_datetime64()


def _past_the_calendar(start, periods: int, freq, option: str, fit: Optional[int]):
    raise ValueError("%d periods at %s %s after %s run past %s, the last date of the calendar%s"
                     % (periods, option, freq_text(freq), display(start), LAST_DATE.date(),
                        "; ask for at most %d" % fit if fit is not None else ""))


def freq_text(freq: Any) -> str:
    """A frequency as the user would write it: 'MS' for a name or an offset, 0.5 for a step."""
    text = getattr(freq, "freqstr", None)
    return repr(text if text is not None else freq)


def _date_range(start: pd.Timestamp, periods: int, offset, unit) -> pd.DatetimeIndex:
    # In the start's own unit, which pandas 2 would otherwise take as nanoseconds.
    units = {"unit": unit} if unit is not None else {}
    dates = pd.date_range(start=start, periods=periods + 1, freq=offset, **units)
    dates = dates[dates > start][:periods]
    if len(dates) < periods:  # an anchored frequency did not start on `last`
        dates = pd.date_range(start=start, periods=periods + 2, freq=offset, **units)
        dates = dates[dates > start][:periods]
    return dates


def _unit_for(start: pd.Timestamp, offset) -> Optional[str]:
    """The unit dates after `start` are made in: the start's own, or the finer one that a fixed
    step of `offset` needs (nanoseconds after dates held in seconds)."""
    unit = getattr(start, "unit", None)
    if unit not in _TICKS_PER_SECOND or not isinstance(offset, pd.offsets.Tick):
        return unit
    try:
        nanos = int(offset.nanos)
    except (OverflowError, ValueError):  # a step beyond what nanoseconds count: coarse enough
        return unit
    needed = next(u for u, size in (("s", 10 ** 9), ("ms", 10 ** 6), ("us", 10 ** 3), ("ns", 1)) if nanos % size == 0)
    return max(unit, needed, key=_TICKS_PER_SECOND.get)


def _in_seconds(stamp: pd.Timestamp) -> pd.Timestamp:
    """A nanosecond date in microseconds, which reach to the calendar's end (pandas 2 makes
    nanosecond dates unless told otherwise)."""
    return stamp.as_unit("us") if getattr(stamp, "unit", None) == "ns" else stamp


def _unit_of(column: pd.Series) -> Optional[str]:
    """The unit dates are held in ('ns', 'us', ...), naive or zone-aware; None for numbers."""
    if isinstance(column.dtype, pd.DatetimeTZDtype):
        return column.dtype.unit
    return np.datetime_data(column.dtype)[0] if column.dtype.kind == "M" else None


def joined(first: pd.Series, second: pd.Series) -> pd.Series:
    """Two columns of the index one after the other; dates held in different units are brought
    to the coarser of the two, which holds both (pandas would take the finer one, where dates past
    2262 overflow nanoseconds)."""
    units = [_unit_of(part) for part in (first, second)]
    if None not in units and units[0] != units[1]:
        coarser = min(units, key=lambda unit: _TICKS_PER_SECOND.get(unit, 0))
        first, second = (part.dt.as_unit(coarser) for part in (first, second))
    return pd.concat([first.reset_index(drop=True), second.reset_index(drop=True)], ignore_index=True)


def to_offset(freq: Any, option: str = "freq") -> BaseOffset:
    """A pandas frequency as an offset that steps forward in time; ValueError naming `option`
    otherwise (and no warning of pandas' own on the way)."""
    if isinstance(freq, (bool, np.bool_)) or freq is None or is_numeric(freq):
        raise ValueError("%s %r is not a pandas frequency (such as 'D', '7D', 'W', 'MS' or 'h') for a series "
                         "indexed by dates" % (option, freq))
    try:
        with warnings.catch_warnings():
            # pandas 2 suggests, for an unknown lowercase name, an upper-case spelling that it
            # then refuses as well: the error below says all there is to say.
            warnings.simplefilter("ignore")
            offset = pd.tseries.frequencies.to_offset(freq)
    except (TypeError, ValueError) as error:
        reason = str(error).split(",")[0].rstrip(".")
        raise ValueError("%s %r is not a pandas frequency (such as 'D', '7D', 'W', 'MS' or 'h'): %s"
                         % (option, freq, reason)) from None
    probe = pd.Timestamp("2001-01-01")
    try:
        forward = probe + offset > probe
    except OUT_OF_BOUNDS:
        # A step beyond what pandas holds (a million years): forward when its unit step and its
        # count both go forward, or both back.
        forward = (probe + offset.base > probe) == (offset.n > 0)
    if not forward:
        raise ValueError("%s %r is not a pandas frequency that steps forward in time: it steps backwards or "
                         "not at all" % (option, freq))
    return offset


def _numeric_step(freq, option: str = "freq") -> float:
    if isinstance(freq, (bool, np.bool_)) or not isinstance(freq, (int, float, np.integer, np.floating)) \
            or not np.isfinite(freq) or freq <= 0:
        raise ValueError("%s must be a positive number (the step of the index) for a series indexed "
                         "by numbers, not %r" % (option, freq))
    return float(freq)


def _series(index) -> pd.Series:
    return index if isinstance(index, pd.Series) else pd.Series(index)


def display_range(dates: pd.Series) -> str:
    """'2020-01-01 to 2021-06-30' of a column of the index, in the dates' own time zone (named
    after them: '... (Europe/Berlin)'); 'none' without rows."""
    if not len(dates):
        return "none"
    zone = getattr(dates.dtype, "tz", None)
    return "%s to %s%s" % (display(dates.iloc[0]), display(dates.iloc[-1]), " (%s)" % zone if zone else "")


def display(value: Optional[object]) -> str:
    """A value of the index as text: the date (with its time when it has one) or the number."""
    if is_numeric(value):
        return "%g" % value
    stamp = pd.Timestamp(value)
    return str(stamp.date()) if stamp == stamp.normalize() else str(stamp)
