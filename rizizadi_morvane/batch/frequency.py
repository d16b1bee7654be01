"""The frequency of a batch's forecast dates, and the series that do not follow it.

One forecast table has one frequency: the one given, or the most common spacing of the series'
dates, named as :func:`pandas.infer_freq` names it where it can. A series whose dates are mostly
spaced otherwise (weekly among daily ones) is refused with a message rather than forecast at a
spacing that is not its own.
"""
from __future__ import annotations

import warnings
from typing import Dict, Optional, Tuple

import numpy as np
import pandas as pd

from .. import tables


def batch_frequency(table: pd.DataFrame, codes: np.ndarray, date_column: str, value_column: str,
                    freq: Optional[str]) -> Tuple[str, Dict[int, str]]:
    """The frequency of the forecast dates, and the errors of the series that do not follow it.

    Dates and values that do not parse are ignored here: the series' own fit reports them.

    Parameters
    ----------
    table : pandas.DataFrame
        The long table.
    codes : numpy.ndarray
        Series number (0, 1, ...) of each row.
    date_column, value_column : str
    freq : str or None
        The frequency asked for, or None to infer it.

    Returns
    -------
    (str, dict)
        The frequency, and an error message by series number for the series spaced otherwise.
    """
    dates = table[date_column]
    tables.refuse_numbers_as_dates(dates, date_column)
    parsed = tables.parse_dates_leniently(dates)
    if parsed is None:
        # Mixed kinds of date that do not even parse together: each series says what is wrong.
        return (freq if freq is not None else "D"), {}
    values = pd.to_numeric(table[value_column], errors="coerce")
    usable = (parsed.notna() & values.notna()).to_numpy()
    steps = _modal_steps(codes[usable], _nanoseconds(parsed.to_numpy()[usable]))
    if freq is not None:
        step = freq_step(freq)
        wanted = "as freq %r steps" % (freq,)
    elif len(steps):
        counts = steps.value_counts()
        step = int(counts.index[counts.to_numpy() == counts.max()].min())
        freq = _infer_freq(parsed, codes, steps, step)
        wanted = "as most series of this table are"
    else:
        return "D", {}
    mismatched = {}
    for code, own in steps.items():
        if own != step:
            mismatched[int(code)] = ("ValueError: the dates are mostly %s apart, not %s %s; fit series "
                                     "of another frequency in a batch of their own"
                                     % (describe_step(own), describe_step(step), wanted))
    return freq, mismatched


def _modal_steps(series_codes: np.ndarray, ns: np.ndarray) -> pd.Series:
    """The most common spacing between consecutive dates of each series (nanoseconds), ties
    going to the shorter one; series with fewer than two distinct dates are left out."""
    order = np.lexsort((ns, series_codes))
    codes, ns = series_codes[order], ns[order]
    same = codes[1:] == codes[:-1]
    steps = pd.DataFrame({"code": codes[1:][same], "step": np.diff(ns)[same]})
    steps = steps[steps["step"] > 0]
    counts = steps.groupby(["code", "step"]).size().reset_index(name="count")
    counts = counts.sort_values(["code", "count", "step"], ascending=[True, False, True], kind="mergesort")
    first = counts.drop_duplicates("code")
    return pd.Series(first["step"].to_numpy(), index=first["code"].to_numpy())


def _nanoseconds(values: np.ndarray) -> np.ndarray:
    """datetime64 values of any unit (pandas 3 keeps seconds or microseconds) as int64 ns."""
    return values.astype("datetime64[ns]").astype(np.int64)


def freq_step(freq) -> int:
    """The most common spacing (nanoseconds) of a run of dates at `freq`."""
    try:
        dates = pd.date_range("2001-01-01", periods=60, freq=freq)
    except (TypeError, ValueError) as error:
        raise ValueError("freq %r is not a pandas frequency: %s" % (freq, error)) from None
    steps, counts = np.unique(np.diff(_nanoseconds(dates.to_numpy())), return_counts=True)
    return int(steps[np.argmax(counts)])


def describe_step(ns: int) -> str:
    """'1 day', '7 days', '6 hours', or the Timedelta's own text for odd spacings."""
    for unit, size in (("day", 86400 * 10 ** 9), ("hour", 3600 * 10 ** 9), ("minute", 60 * 10 ** 9),
                       ("second", 10 ** 9)):
        if ns % size == 0:
            count = ns // size
            return "%d %s%s" % (count, unit, "" if count == 1 else "s")
    return str(pd.Timedelta(int(ns)))


def _infer_freq(parsed, codes, steps, step, tries=20, window=7, windows=10):
    """A pandas frequency for spacing `step`.

    :func:`pandas.infer_freq` knows month starts and week days, but gives up on a series with
    a single gap, so it is asked about short runs of consecutive dates, from the latest back,
    of a few series with that spacing. Failing that, the spacing itself is the frequency.
    """
    candidates = steps.index[steps.to_numpy() == step][:tries]
    for code in candidates:
        dates = pd.DatetimeIndex(parsed[codes == code].dropna().drop_duplicates().sort_values())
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
    return pd.tseries.frequencies.to_offset(pd.Timedelta(int(step))).freqstr
