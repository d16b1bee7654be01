"""Checks and preparation of the user's tables: columns, the index, numbers.

Every mistake a user can make in a table is caught here, before any array reaches the native
core, and reported as a ValueError or TypeError that names the column at fault. The index
parsing (:mod:`.axis`) is the one every part of the package uses.
"""
from __future__ import annotations

import re
from typing import Any, Optional, Tuple

import numpy as np
import pandas as pd

from . import axis
from .notices import DateFormatWarning, warn

# Dates written as two numbers of one or two digits and the year, one separator between them
# (01/05/2020, 1.5.2020, 01-05-20), and perhaps a time after them: day first or month first?
NUMBERED_DATE = re.compile(r"^\s*(\d{1,2})([/.-])(\d{1,2})\2(\d{4}|\d{2})(?:[\sT].*)?$")

# The largest magnitude a value may have: its square must not overflow, since the model's
# arithmetic squares values (residuals, variances, a regressor's standardisation).
LARGEST_VALUE = float(np.sqrt(np.finfo(float).max))


def require_frame(df: Any, what: str = "df") -> pd.DataFrame:
    """Return `df` if it is a pandas DataFrame, else raise TypeError."""
    if not isinstance(df, pd.DataFrame):
        raise TypeError("%s must be a pandas DataFrame, not %s" % (what, type(df).__name__))
    return df


def history_frame(df: Any, date_column: str, value_column: str) -> pd.DataFrame:
    """The history as a table of `date_column` and `value_column`, from a DataFrame with those
    columns, a DataFrame whose index holds the dates, or a Series of values indexed by dates.

    Raises
    ------
    TypeError
        For anything else, or a Series or frame whose index is not dates, with a message that
        says how to make the table (``reset_index()``).
    """
    if isinstance(df, pd.Series):
        index = _date_index(df.index)
        if index is None:
            raise TypeError("a pandas Series needs its dates as its index (a DatetimeIndex), not a %s; or pass "
                            "a DataFrame with columns %r and %r (series.reset_index() makes one from a Series "
                            "indexed by dates)" % (type(df.index).__name__, date_column, value_column))
        return pd.DataFrame({date_column: index, value_column: df.to_numpy()})
    return dates_frame(df, date_column)


def dates_frame(df: Any, date_column: str, what: str = "df") -> pd.DataFrame:
    """`df` with its dates in column `date_column`: as given, or taken from its index when the
    column is missing and the index holds dates (or is named `date_column`). A DatetimeIndex
    alone is a table of its dates."""
    if isinstance(df, pd.DatetimeIndex):
        return pd.DataFrame({date_column: df})
    df = require_frame(df, what)
    if date_column in df.columns:
        return df
    index = df.index
    if index.name == date_column or (_date_index(index) is not None and not isinstance(index, pd.MultiIndex)):
        out = df.copy()
        out.index = pd.RangeIndex(len(df))
        out.insert(0, date_column, _date_index(index) if _date_index(index) is not None else index.to_numpy())
        return out
    raise ValueError("column %r (the dates) is missing; the table has the columns %s and a %s that holds no "
                     "dates; name its date column with date_column=, or index it by its dates"
                     % (date_column, ", ".join(repr(str(c)) for c in df.columns) or "(none)", type(index).__name__))


def warn_of_ambiguous_dates(values: pd.Series, column: str) -> None:
    """Warn (:class:`~.notices.DateFormatWarning`) when every date of a column of text reads both
    month first and day first (01/05/2020: 5 January or 1 May; no part above 12 anywhere) and the
    two readings differ: pandas reads them month first, without a word."""
    example = _ambiguous_example(values)
    if example is None:
        return
    readings = [pd.Timestamp(pd.to_datetime(example, dayfirst=dayfirst)) for dayfirst in (False, True)]
    warn("column %r holds dates such as %r, which read month first (%s) and day first (%s) alike, in every row; "
         "they were read month first. If the day comes first, read the column with pd.to_datetime(df[%r], "
         "dayfirst=True) (--dayfirst on the command line)" % (column, example, axis.display(readings[0]),
                                                             axis.display(readings[1]), column), DateFormatWarning)


def _ambiguous_example(values: pd.Series) -> Optional[str]:
    """A text of the column whose two readings differ, when every entry is a date of numbers
    that reads both ways; else None."""
    if not (values.dtype == object or pd.api.types.is_string_dtype(values.dtype)):
        return None
    texts = pd.Series(pd.unique(values.dropna()))
    if not len(texts) or not texts.map(type).eq(str).all():
        return None
    parts = texts.str.extract(NUMBERED_DATE)
    if parts[0].isna().any():
        return None
    first, second = parts[0].astype(int).to_numpy(), parts[2].astype(int).to_numpy()
    differ = first != second
    if (first > 12).any() or (second > 12).any() or (first < 1).any() or (second < 1).any() or not differ.any():
        return None
    return str(texts[differ].iloc[0])


def _date_index(index: pd.Index):
    """The dates of an index of dates or periods (periods at their start), else None."""
    if isinstance(index, pd.PeriodIndex):
        return index.to_timestamp()
    if isinstance(index, pd.DatetimeIndex):
        return index
    return None


def check_same_axis(index: pd.Series, history: pd.Series, column: str) -> None:
    """Refuse dates to predict of another kind than the history's: numbers for a model fitted
    on dates or the reverse, naive dates for zone-aware ones or the reverse."""
    numeric, fitted_numeric = axis.is_numeric(index), axis.is_numeric(history)
    if numeric != fitted_numeric:
        raise ValueError("column %r holds %s, but the model was fitted on %s; give %s to predict"
                         % (column, "numbers" if numeric else "dates", "numbers" if fitted_numeric else "dates",
                            "numbers" if fitted_numeric else "dates"))
    if not numeric:
        zone = getattr(index.dt, "tz", None)
        fitted_zone = getattr(history.dt, "tz", None)
        if (zone is None) != (fitted_zone is None):
            raise ValueError("column %r holds %s dates, but the model was fitted on %s dates; give %s dates to "
                             "predict" % (column, "naive" if zone is None else "zone-aware (%s)" % zone,
                                          "naive" if fitted_zone is None else "zone-aware (%s)" % fitted_zone,
                                          "naive" if fitted_zone is None else "zone-aware"))


def require_column(df: pd.DataFrame, column: str, purpose: str) -> None:
    """Raise ValueError naming `column` when `df` does not have it."""
    if column not in df.columns:
        raise ValueError(
            "column %r (%s) is missing; the table has the columns %s"
            % (column, purpose, ", ".join(repr(str(c)) for c in df.columns) or "(none)")
        )


def numeric_column(df: pd.DataFrame, column: str, allow_missing: bool) -> np.ndarray:
    """Return a column as float64, with a ValueError naming it when it is not numeric.

    Booleans count as 0 and 1. Dates and time spans are refused (they would otherwise pass as
    their count of nanoseconds), as are infinite values and values whose square overflows.

    Parameters
    ----------
    df : pandas.DataFrame
    column : str
    allow_missing : bool
        When False, a missing entry is an error; when True it becomes NaN.
    """
    values = df[column]
    if isinstance(values, pd.DataFrame):
        raise ValueError("the table has more than one column named %r" % (column,))
    dtype = values.dtype
    if pd.api.types.is_datetime64_any_dtype(dtype) or pd.api.types.is_timedelta64_dtype(dtype) \
            or isinstance(dtype, pd.PeriodDtype):
        raise ValueError("column %r must hold numbers, not %s (dates or time spans)" % (column, dtype))
    if pd.api.types.is_bool_dtype(values):
        values = values.astype(float)
    if not pd.api.types.is_numeric_dtype(values):
        converted = pd.to_numeric(values, errors="coerce")
        bad = converted.isna() & values.notna()
        if bad.any():
            first = values[bad].iloc[0]
            raise ValueError("column %r holds a value that is not a number: %r" % (column, first))
        values = converted
    array = values.to_numpy(dtype=float, na_value=np.nan)
    if np.isinf(array).any():
        raise ValueError("column %r holds an infinite value" % column)
    too_large = np.abs(array) > LARGEST_VALUE
    if too_large.any():
        raise ValueError("column %r holds the value %g, too large for the model's arithmetic (its square "
                         "overflows); the largest magnitude it takes is %.3g: rescale the column"
                         % (column, array[too_large][0], LARGEST_VALUE))
    if not allow_missing and np.isnan(array).any():
        raise ValueError("column %r has a missing value" % column)
    return array


def sorted_by_index(df: pd.DataFrame, column: str, check_duplicates: bool) -> pd.DataFrame:
    """Return a copy of `df` with its index column parsed (dates or numbers), sorted by it.

    Unsorted input is sorted rather than refused; repeated instants are refused when
    `check_duplicates` is true, since one moment cannot carry two observations.
    """
    require_column(df, column, "the dates")
    out = df.copy()
    out[column] = axis.parse(out[column], column)
    positions = axis.instants(out[column])
    order = None
    if not (len(positions) < 2 or (positions[1:] >= positions[:-1]).all()):
        order = np.argsort(positions, kind="mergesort")
        positions = positions[order]
    if check_duplicates:
        # Sorted, so repeats are neighbours.
        repeats = np.flatnonzero(positions[1:] == positions[:-1])
        if len(repeats):
            where = repeats[0] + 1 if order is None else order[repeats[0] + 1]
            raise ValueError("column %r has the date %s more than once" % (column, out[column].iloc[where]))
    if order is not None:
        out = out.take(order)
    return out.reset_index(drop=True)


def read_capacity(frame: pd.DataFrame, cap_column: str, where: str) -> np.ndarray:
    """The capacity column of logistic growth: present, numeric, complete and positive; `where`
    names the call it is read for ('fit', 'predict')."""
    if cap_column not in frame.columns:
        raise ValueError("growth='logistic' needs a capacity column %r (option cap_column) in the table "
                         "given to %s" % (cap_column, where))
    cap = numeric_column(frame, cap_column, allow_missing=True)
    if np.isnan(cap).any():
        raise ValueError("column %r (capacity) has a missing value" % cap_column)
    if (cap <= 0).any():
        raise ValueError("column %r (capacity) must be positive" % cap_column)
    return cap


def boolean_column(df: pd.DataFrame, column: str, purpose: str) -> np.ndarray:
    """Return a condition column as floats 0/1, requiring booleans or 0/1 numbers."""
    require_column(df, column, purpose)
    values = numeric_column(df, column, allow_missing=False)
    if not np.isin(values, (0.0, 1.0)).all():
        raise ValueError("column %r (%s) must hold only True/False or 1/0" % (column, purpose))
    return values


def series_ids(column: pd.Series, id_column: str, what: str) -> Tuple[np.ndarray, Any]:
    """Codes 0..n-1 of each row's series, numbered in order of first appearance, and the ids.

    Raises ValueError naming the column for rows without an id or ids that cannot be told
    apart (lists, dicts and other unhashable values).
    """
    try:
        codes, ids = pd.factorize(column, sort=False)
    except TypeError:
        kinds = sorted({type(v).__name__ for v in column if not pd.api.types.is_hashable(v)})
        raise ValueError("column %r of the %s holds values that cannot be series ids (%s); use strings "
                         "or numbers" % (id_column, what, ", ".join(kinds) or "unhashable values")) from None
    missing = codes < 0
    if missing.any():
        raise ValueError("column %r of the %s has %d row(s) without a series id (the first is row %d)"
                         % (id_column, what, int(missing.sum()), int(np.flatnonzero(missing)[0])))
    return codes, ids
