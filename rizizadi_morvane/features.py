"""Columns of the design matrix: Fourier seasonalities, extra regressors and dated events.

The column order built here is the order of ``beta`` in the parameter vector: the Fourier block
of each seasonality (sin 1, cos 1, sin 2, cos 2, ...), then the regressors, then the events.
The Fourier columns use the same formula as the native core, so the fitted coefficients can be
reapplied in Python to any dates.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import List, Optional

import numpy as np
import pandas as pd

EPOCH = pd.Timestamp("1970-01-01")
DAY = pd.Timedelta(days=1)
TWO_PI = 6.283185307179586


def datetime_values(dates) -> np.ndarray:
    """The dates as a numpy datetime64 array.

    A Series that already holds naive datetimes is read as it is: the conversion through
    :func:`pandas.to_datetime` costs more than the arithmetic that follows, and a batch of
    many series pays it several times per series.
    """
    if isinstance(dates, pd.Series) and pd.api.types.is_datetime64_dtype(dates.dtype):
        return dates.to_numpy()
    return np.asarray(pd.to_datetime(dates).to_numpy())


def days_since_epoch(dates: pd.Series) -> np.ndarray:
    """Time in days since 1970-01-01: the seasonal time axis.

    A fixed origin keeps each seasonality's phase independent of where the history starts.
    """
    return ((datetime_values(dates) - EPOCH.to_datetime64()) / DAY.to_timedelta64()).astype(float)


def fourier_series(t_days: np.ndarray, period: float, order: int) -> np.ndarray:
    """Fourier features of one seasonality, columns sin(j w t), cos(j w t) for j = 1..order.

    Parameters
    ----------
    t_days : numpy.ndarray
        Times in days.
    period : float
        Period in days.
    order : int
        Number of sine/cosine pairs.

    Returns
    -------
    numpy.ndarray
        Shape (len(t_days), 2 * order).
    """
    omega = TWO_PI / period
    angles = np.outer(np.asarray(t_days, dtype=float), np.arange(1, order + 1) * omega)
    out = np.empty((angles.shape[0], 2 * order))
    out[:, 0::2] = np.sin(angles)
    out[:, 1::2] = np.cos(angles)
    return out


@dataclass
class Seasonality:
    """One Fourier seasonality: period in days, order, prior scale, mode, optional condition."""

    name: str
    period: float
    fourier_order: int
    prior_scale: float
    mode: str
    condition_column: Optional[str] = None


@dataclass
class Regressor:
    """An extra regressor column; `mu` and `std` are set at fit time when it is standardised."""

    name: str
    prior_scale: float
    mode: str
    standardize: object = "auto"
    mu: float = 0.0
    std: float = 1.0


@dataclass
class Event:
    """Dated event: one indicator column that is 1 on each date plus its window.

    With `recurring` the month and day of each date repeat every year.
    """

    name: str
    dates: List[pd.Timestamp]
    lower_window: int
    upper_window: int
    recurring: bool
    prior_scale: float
    mode: str


# Built-in seasonalities: name -> (period in days, default order, minimum span in days,
# spacing below which they are identifiable, in days).
BUILT_IN = {
    "yearly": (365.25, 10, 730.0, np.inf),
    "weekly": (7.0, 3, 14.0, 7.0),
    "daily": (1.0, 4, 2.0, 1.0),
}


def built_in_order(name: str, setting, dates: pd.Series) -> int:
    """Fourier order of a built-in seasonality for this history, or 0 when it is left out.

    Parameters
    ----------
    name : {'yearly', 'weekly', 'daily'}
    setting : 'auto', bool or int
        'auto' switches it on when the history is long and dense enough to identify it
        (yearly: at least two years; weekly: two weeks with spacing under a week; daily: two
        days with spacing under a day); True forces it on at the default order, False off,
        and a positive integer forces it on at that order.
    dates : pandas.Series
        The sorted dates of the rows used for fitting.
    """
    period, default_order, min_span, max_spacing = BUILT_IN[name]
    if isinstance(setting, (bool, np.bool_)):
        return default_order if setting else 0
    if isinstance(setting, (int, np.integer)):
        if setting < 1:
            raise ValueError("%s_seasonality must be 'auto', True, False or a positive order" % name)
        return int(setting)
    if setting != "auto":
        raise ValueError("%s_seasonality must be 'auto', True, False or a positive order, not %r"
                         % (name, setting))
    values = datetime_values(dates)
    day = DAY.to_timedelta64()
    span = (values[-1] - values[0]) / day
    spacing = (np.diff(values) / day).min() if len(values) > 1 else np.inf
    return default_order if span >= min_span and spacing < max_spacing else 0


def event_indicator(event: Event, dates: pd.Series) -> np.ndarray:
    """1.0 where a date falls on the event or inside its window, else 0.0."""
    days = pd.to_datetime(dates).dt.normalize()
    offsets = range(event.lower_window, event.upper_window + 1)
    if not event.recurring:
        hits = {pd.Timestamp(d).normalize() + pd.Timedelta(days=o) for d in event.dates for o in offsets}
        return days.isin(hits).to_numpy(dtype=float)
    # A recurring event is matched by shifting each date back by every window offset and
    # comparing its month and day with the event's.
    anniversaries = {(pd.Timestamp(d).month, pd.Timestamp(d).day) for d in event.dates}
    out = np.zeros(len(days))
    for offset in offsets:
        shifted = days - pd.Timedelta(days=offset)
        keys = list(zip(shifted.dt.month, shifted.dt.day))
        out = np.maximum(out, np.fromiter((k in anniversaries for k in keys), float, len(keys)))
    return out
