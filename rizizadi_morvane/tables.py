"""Checks and preparation of the user's tables: columns, dates, numbers.

Every mistake a user can make in a table is caught here, before any array reaches the native
core, and reported as a ValueError or TypeError that names the column at fault. The date parsing
here is the one every part of the package uses (a single fit, the batch's frequency inference).
"""
from __future__ import annotations


import numpy as np
import pandas as pd


def require_frame(df, what: str = "df") -> pd.DataFrame:
    """Return `df` if it is a pandas DataFrame, else raise TypeError."""
    if not isinstance(df, pd.DataFrame):
        raise TypeError("%s must be a pandas DataFrame, not %s" % (what, type(df).__name__))
    return df


def require_column(df: pd.DataFrame, column: str, purpose: str) -> None:
    """Raise ValueError naming `column` when `df` does not have it."""
    if column not in df.columns:
        raise ValueError(
            "column %r (%s) is missing; the table has the columns %s"
            % (column, purpose, ", ".join(repr(str(c)) for c in df.columns) or "(none)")
        )


def refuse_numbers_as_dates(values: pd.Series, column: str) -> None:
    """Refuse a column of plain numbers or booleans where dates are expected."""
    if pd.api.types.is_bool_dtype(values) or pd.api.types.is_numeric_dtype(values):
        # Plain numbers would be read as nanoseconds since 1970, which is never what a user means.
        raise ValueError("column %r must hold dates, not %s values" % (column, values.dtype))


def to_datetimes(values: pd.Series, errors: str = "raise") -> pd.Series:
    """A column as timezone-naive datetimes (pandas' parsing; `errors` as for to_datetime).

    Local wall-clock time is what seasonalities are about, so a time zone is dropped.
    """
    # Naive datetimes are already what the model reads.
    parsed = values if pd.api.types.is_datetime64_dtype(values.dtype) else pd.to_datetime(values, errors=errors)
    if getattr(parsed.dt, "tz", None) is not None:
        parsed = parsed.dt.tz_localize(None)
    return parsed


def parse_dates(values: pd.Series, column: str) -> pd.Series:
    """Parse a date column, refusing numbers, blanks and bad entries.

    Parameters
    ----------
    values : pandas.Series
        The raw column.
    column : str
        Its name, for the error messages.

    Returns
    -------
    pandas.Series
        datetime64 values with the same index.
    """
    refuse_numbers_as_dates(values, column)
    try:
        parsed = to_datetimes(values)
    except (ValueError, TypeError, OverflowError) as error:
        raise ValueError("column %r holds a value that is not a date: %s" % (column, error)) from None
    missing = parsed.isna().to_numpy()
    if missing.any():
        position = int(np.flatnonzero(missing)[0])
        raise ValueError("column %r has a missing date (row %d)" % (column, position))
    return parsed


def parse_dates_leniently(values: pd.Series):
    """The dates that parse (the others missing), or None when the column does not parse at all
    (mixed kinds of date that pandas cannot take together)."""
    try:
        return to_datetimes(values, errors="coerce")
    except (TypeError, ValueError, OverflowError):
        return None


def numeric_column(df: pd.DataFrame, column: str, allow_missing: bool) -> np.ndarray:
    """Return a column as float64, with a ValueError naming it when it is not numeric.

    Parameters
    ----------
    df : pandas.DataFrame
    column : str
    allow_missing : bool
        When False, a missing entry is an error; when True it becomes NaN.
    """
    values = df[column]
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
    if not allow_missing and np.isnan(array).any():
        raise ValueError("column %r has a missing value" % column)
    return array


def sorted_by_dates(df: pd.DataFrame, date_column: str, check_duplicates: bool) -> pd.DataFrame:
    """Return a copy of `df` with parsed dates in `date_column`, sorted by them.

    Unsorted input is sorted rather than refused; duplicated dates are refused when
    `check_duplicates` is true, since one date cannot carry two observations.
    """
    require_column(df, date_column, "the dates")
    out = df.copy()
    out[date_column] = parse_dates(out[date_column], date_column)
    if out[date_column].is_monotonic_increasing:
        # Tables usually come sorted; then neighbours are the only possible repeats, and the
        # sort (a good part of a small fit's Python time) can be skipped.
        if check_duplicates:
            values = out[date_column].to_numpy()
            repeats = np.flatnonzero(values[1:] == values[:-1])
            if len(repeats):
                raise ValueError("column %r has the date %s more than once"
                                 % (date_column, out[date_column].iloc[repeats[0] + 1]))
        return out.reset_index(drop=True)
    if check_duplicates:
        duplicated = out[date_column].duplicated()
        if duplicated.any():
            raise ValueError(
                "column %r has the date %s more than once"
                % (date_column, out.loc[duplicated, date_column].iloc[0])
            )
    return out.sort_values(date_column, kind="mergesort").reset_index(drop=True)


def boolean_column(df: pd.DataFrame, column: str, purpose: str) -> np.ndarray:
    """Return a condition column as floats 0/1, requiring booleans or 0/1 numbers."""
    require_column(df, column, purpose)
    values = numeric_column(df, column, allow_missing=False)
    if not np.isin(values, (0.0, 1.0)).all():
        raise ValueError("column %r (%s) must hold only True/False or 1/0" % (column, purpose))
    return values


EPOCH = np.datetime64("1970-01-01T00:00:00", "s")
DAY = np.timedelta64(86400, "s")


def datetime_values(dates) -> np.ndarray:
    """The dates as a numpy datetime64 array.

    A Series that already holds naive datetimes is read as it is: the conversion through
    :func:`pandas.to_datetime` costs more than the arithmetic that follows, and a batch of
    many series pays it several times per series.
    """
    if isinstance(dates, pd.Series) and pd.api.types.is_datetime64_dtype(dates.dtype):
        return dates.to_numpy()
    return np.asarray(pd.to_datetime(dates).to_numpy())


def days_since_epoch(dates) -> np.ndarray:
    """Time in days since 1970-01-01: the seasonal time axis.

    A fixed origin keeps each seasonality's phase independent of where the history starts.
    """
    return ((datetime_values(dates) - EPOCH) / DAY).astype(float)
