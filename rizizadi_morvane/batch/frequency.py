"""The frequency of a batch's forecast dates, and the series that do not follow it.

One forecast table has one frequency: the one given, or the commonest among the series. Each
series' spacing is recognised by the rules of :mod:`rizizadi_morvane.frequency`, the same that
continue a single series' dates. A series spaced otherwise than the batch (weekly among daily
ones) is refused with a message rather than forecast at a spacing that is not its own. Each
series' future dates continue its own dates: a monthly series on the 15th goes on on the 15th,
one at month ends at month ends.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Dict, Optional, Tuple

import numpy as np
import pandas as pd

from .. import axis
from ..frequency import (DAY_NS, Spacing, _infer_freq, continuing, fixed_offset, given_spacing,
                         series_spacing)

@dataclass(frozen=True)
class BatchFrequency:
    """The batch's frequency: its name (as reported) and the series' own future steps."""

    name: str
    spacing: Optional[Spacing]
    given: bool

    def freq_for(self, index: pd.Series) -> Any:
        """The frequency that continues one series' own dates (after `index`, its history):
        the one given, else the batch's spacing anchored as the series' own dates are (a
        weekly series on Wednesdays goes on on Wednesdays)."""
        if self.given or self.spacing is None:
            return self.name
        return continuing(index, self.spacing)


def batch_frequency(table: pd.DataFrame, codes: np.ndarray, date_column: str, value_column: str,
                    freq: Any) -> Tuple[BatchFrequency, Dict[int, Exception]]:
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
        The frequency, and the error of each series spaced otherwise, by series number.
    """
    raw = table[date_column]
    numeric = axis.is_numeric(raw)
    axis.refuse_booleans(raw, date_column)
    index = raw.astype(float) if numeric else _dates_or_none(raw)
    if index is None:
        # Mixed kinds of date that do not even parse together: each series says what is wrong.
        return BatchFrequency(freq if freq is not None else "D", None, freq is not None), {}
    values = pd.to_numeric(table[value_column], errors="coerce")
    # A copy: pandas 3 hands out read-only views of a Series' data.
    usable = np.array((index.notna() & values.notna()).to_numpy(), dtype=bool)
    if numeric:
        usable &= np.isfinite(index.to_numpy(dtype=float))
    usable_codes = codes[usable]
    usable_index = index[usable]
    spacings = {} if numeric else evenly_spaced(usable_index, usable_codes)
    order = np.argsort(usable_codes, kind="stable")
    bounds = np.flatnonzero(np.diff(usable_codes[order])) + 1
    for rows in np.split(order, bounds) if len(order) else []:
        code = int(usable_codes[rows[0]])
        if code in spacings:
            continue
        own = series_spacing(usable_index.iloc[rows])
        if own is not None:
            spacings[code] = own
    spacings = {code: spacings[code] for code in sorted(spacings)}
    if freq is not None:
        wanted = given_spacing(freq, numeric)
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
        # Irregular dates have no spacing of their own to disagree with a frequency given.
        if wanted is not None and own != wanted and (own.regular or not found.given):
            mismatched[code] = ValueError("the dates are mostly %s apart, not %s %s; fit series of another "
                                          "frequency in a batch of their own"
                                          % (own.describe(), wanted.describe(), reason))
    return found, mismatched


def evenly_spaced(dates: pd.Series, codes: np.ndarray) -> Dict[int, Spacing]:
    """The spacing of every series (by code) whose distinct dates all lie one and the same
    length of time apart, two dates at least and less than 28 days apart, found for all of them
    at once: what :func:`.frequency.series_spacing` finds for such a series, a regular 'fixed'
    spacing of that step (not calendar months, which are 28 days or more, nor business days,
    whose weekends make longer steps). The other series are left out, for series_spacing.

    A batch of many series asks this of every one; one pass over the table's dates answers for
    the evenly spaced ones, which most series are."""
    instants = axis.instants(dates)
    keys = instants.view(np.int64) if instants.dtype.kind == "M" else instants
    order = np.lexsort((keys, codes))
    codes, instants, keys = codes[order], instants[order], keys[order]
    # Each series' distinct instants, in order: a date given twice counts once.
    first = np.ones(len(codes), dtype=bool)
    first[1:] = (codes[1:] != codes[:-1]) | (keys[1:] != keys[:-1])
    codes, instants = codes[first], instants[first]
    if len(codes) < 2:
        return {}
    # Whole nanoseconds between consecutive instants, as series_spacing measures them.
    steps = np.round(axis.steps(instants) * 1e9)
    inside = codes[1:] == codes[:-1]
    steps, owners = steps[inside], codes[:-1][inside]
    if not len(steps):
        return {}
    starts = np.concatenate([[0], np.flatnonzero(np.diff(owners)) + 1])
    shortest, longest = np.minimum.reduceat(steps, starts), np.maximum.reduceat(steps, starts)
    even = (shortest == longest) & (shortest > 0) & (shortest < 28 * DAY_NS)
    return {int(code): Spacing("fixed", float(step)) for code, step in zip(owners[starts][even], shortest[even])}


def _dates_or_none(raw: pd.Series) -> Optional[pd.Series]:
    """The dates that parse (the others missing), or None when the column does not parse."""
    try:
        return axis.to_datetimes(raw, errors="coerce")
    except (TypeError, ValueError, OverflowError):
        return None


def _name(spacing: Spacing, index: pd.Series, codes: np.ndarray, spacings: dict):
    """A frequency name for `spacing`: pandas' own name of a run of dates of a series that has
    it, where pandas can name one; else the spacing as an offset."""
    if spacing.kind == "steps":
        return spacing.size
    candidates = [code for code, own in spacings.items() if own == spacing][:20]
    for code in candidates:
        dates = pd.DatetimeIndex(axis.wall_clock(index[codes == code]).drop_duplicates().sort_values())
        found = _infer_freq(dates)
        if found is not None:
            return found
    if spacing.kind == "months":
        return pd.offsets.MonthBegin(int(spacing.size)).freqstr
    if spacing.kind == "bdays":
        return "B"
    return fixed_offset(int(spacing.size)).freqstr

