"""One series of a batch: its rows, its fit and forecast, and its row of the per-series table.

Every series is fitted exactly as a lone call would fit it::

    fitted = fit_definition(definition, rows_of_the_series)
    forecast = fitted.predict(dates_to_predict(fitted, ...))

so the results do not depend on the backend, the number of workers or the order of scheduling. A
series whose model fails is forecast, when the batch asks for a fallback, by that classical
method's fit (:class:`~rizizadi_morvane.classical.ClassicalModel`), another fitted model that
predicts the same dates the same way. The fallback reads what the model refused, as far as a
classical method can use it (:func:`fallback_rows`): one value is enough, a date given more than
once counts once with the mean of its values, rows without a readable date or number are left
out, and a series spaced otherwise than the batch is forecast at its own frequency.
"""
from __future__ import annotations

import time
from dataclasses import astuple, dataclass, field, fields, replace
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from .. import axis, frequency, persistence, tables
from ..classical import fit_classical
from ..fit import Observations
from ..fitting import fit_definition
from ..definition import ModelDefinition
from .frequency import BatchFrequency


def error_text(error: BaseException, where: str = "", name: Optional[str] = None) -> str:
    """The text a failed series' ``error`` column holds: the exception's type and message, then,
    in brackets, where it happened when that says more.

    Parameters
    ----------
    error : BaseException
        What went wrong.
    where : str
        Where it happened ("on the Dask cluster, ..."), or ''.
    name : str, optional
        The name written before the message, in place of the exception's type (a batch that
        could not finish names itself).
    """
    text = "%s: %s" % (name or type(error).__name__, error)
    return "%s (%s)" % (text, where) if where else text


@dataclass(frozen=True)
class SeriesRecord:
    """One series' row of the per-series table: its fields are the table's columns, in order,
    the first, `series_id`, under the batch's id column.

    Attributes
    ----------
    series_id
        The series' id.
    ok : bool
        Whether the model was fitted and forecast.
    error : str
        Why not (:func:`error_text`), '' when ok.
    rows_used : int
        Rows the fit used (0 for a failed series).
    optimizer, status, status_message, n_iterations, fit_seconds
        The fit's :class:`~rizizadi_morvane.FitInfo`; None for a failed series.
    fell_back : bool
        Whether the first optimizer of the fit ended without converging and others went on
        (:attr:`~rizizadi_morvane.FitInfo.fell_back`); False for a failed series, which has no
        optimizer outcome to go on from.
    fallback : str
        The classical method that forecast a series whose model failed ('' for the others).
    seconds : float
        The whole series: checks, fit and forecast.
    """

    series_id: Any
    ok: bool
    error: str
    rows_used: int
    optimizer: Optional[str]
    status: Optional[int]
    status_message: Optional[str]
    n_iterations: Optional[int]
    fell_back: bool
    fallback: str
    fit_seconds: Optional[float]
    seconds: float

    @classmethod
    def fitted(cls, series_id: Any, fitted: Any, seconds: float) -> "SeriesRecord":
        """The record of a series whose model was fitted and forecast."""
        info = fitted.info
        return cls(series_id=series_id, ok=True, error="", rows_used=fitted.n_rows_used, optimizer=info.optimizer,
                   status=info.status, status_message=info.status_message, n_iterations=info.n_iterations,
                   fell_back=info.fell_back, fallback="", fit_seconds=info.seconds, seconds=seconds)

    @classmethod
    def failed(cls, series_id: Any, error: str, seconds: float = 0.0) -> "SeriesRecord":
        """The record of a series that could not be forecast, with its :func:`error_text`."""
        return cls(series_id=series_id, ok=False, error=error, rows_used=0, optimizer=None, status=None,
                   status_message=None, n_iterations=None, fell_back=False, fallback="", fit_seconds=None,
                   seconds=seconds)


# Columns of the per-series table after the id column: the record's fields, in order.
FIT_COLUMNS = tuple(f.name for f in fields(SeriesRecord))[1:]
# Columns that are whole numbers for fitted series and blank for failed ones.
COUNT_COLUMNS = ("rows_used", "status", "n_iterations")


def fits_table(records: Sequence[SeriesRecord], id_column: str) -> pd.DataFrame:
    """The per-series table of `records`: the id column, then :data:`FIT_COLUMNS`."""
    fits = pd.DataFrame([astuple(record) for record in records], columns=[id_column] + list(FIT_COLUMNS))
    # Failed series have no optimizer outcome: nullable integers keep the others' counts whole.
    for column in COUNT_COLUMNS:
        fits[column] = fits[column].astype("Int64")
    for column in ("ok", "fell_back"):
        fits[column] = fits[column].astype(bool)
    return fits


@dataclass(frozen=True)
class SeriesResult:
    """What one series gives: its forecast (None when it failed without a fallback), its row of
    the per-series table, and, when asked for, its fitted model as saved
    (:func:`~rizizadi_morvane.persistence.to_data`: plain data that travels from any worker)."""

    forecast: Optional[pd.DataFrame]
    record: SeriesRecord
    model: Optional[Dict[str, Any]] = None


@dataclass(frozen=True)
class SeriesSettings:
    """What every series of a batch shares, sent with each partition to a cluster's workers
    (the options of :func:`~rizizadi_morvane.batch.fit_predict_many`).

    Attributes
    ----------
    id_column : str
        The column naming the series.
    definition : ModelDefinition
        The model of every series.
    periods : int or None
        Dates to forecast after each history, without a future table.
    freq
        Their frequency (a :class:`~.frequency.BatchFrequency` or a pandas frequency).
    include_history : bool
        Also predict the history's dates.
    fallback : str or None
        The classical method for a series whose model fails.
    return_model : bool
        Return each series' fitted model.
    """

    id_column: str
    definition: ModelDefinition
    periods: Optional[int]
    freq: Any
    include_history: bool
    fallback: Optional[str] = None
    return_model: bool = False

    def run_part(self, payload: Tuple[pd.DataFrame, Optional[pd.DataFrame]], ids: Sequence[Any]
                 ) -> List[SeriesResult]:
        """The series `ids` of one partition, from its rows and future rows (on a worker)."""
        rows, future = payload
        return forecast_partition(rows, future, ids, self)


def future_codes(column: pd.Series, ids: Any, id_column: str) -> np.ndarray:
    """Series code of each row of a future table; every id must be one of the table's."""
    if column.isna().any():
        raise ValueError("column %r of the future table has rows without a series id" % id_column)
    codes = pd.Index(ids).get_indexer(column)
    unknown = codes < 0
    if unknown.any():
        names = pd.unique(column[unknown])
        raise ValueError("the future table has series that the table does not: %s%s"
                         % (", ".join(map(repr, names[:5])), " ..." if len(names) > 5 else ""))
    return codes


def rows_by_series(codes: np.ndarray, n_series: int) -> List[np.ndarray]:
    """Row positions of each series, in the table's order within a series."""
    order = np.argsort(codes, kind="stable")
    bounds = np.concatenate([[0], np.cumsum(np.bincount(codes, minlength=n_series))])
    return [order[bounds[i]:bounds[i + 1]] for i in range(n_series)]


@dataclass(frozen=True, eq=False)
class SeriesTasks:
    """The series of a batch, by position, as a backend runs them (see
    :class:`~.backends.Tasks`).

    Attributes
    ----------
    table : pandas.DataFrame
        The long table.
    rows : list of numpy.ndarray
        Each series' row positions in `table`.
    ids : sequence
        Each series' id.
    settings : SeriesSettings
        What every series shares.
    future : pandas.DataFrame or None
        The future table, and `future_rows`, each series' row positions in it.
    early : dict
        The error found before any fit (a series spaced differently from the batch, one without
        future dates), by series position; those series are recorded as failed without being
        sent anywhere.
    """

    table: pd.DataFrame
    rows: List[np.ndarray]
    ids: Any
    settings: SeriesSettings
    future: Optional[pd.DataFrame] = None
    future_rows: Optional[List[np.ndarray]] = None
    early: Dict[int, Exception] = field(default_factory=dict)

    def __len__(self) -> int:
        return len(self.rows)

    @property
    def todo(self) -> List[int]:
        """Positions of the series to fit."""
        return [i for i in range(len(self)) if i not in self.early]

    def payload(self, positions: Sequence[int]) -> Tuple[pd.DataFrame, Optional[pd.DataFrame]]:
        """The table's rows of the series at `positions`, one series after another, and their
        future rows (None without a future table)."""
        future = None
        if self.future is not None:
            future = self.future.take(np.concatenate([self.future_rows[i] for i in positions]))
        return self.table.take(np.concatenate([self.rows[i] for i in positions])), future

    def labels(self, positions: Sequence[int]) -> List[Any]:
        """The ids of the series at `positions`."""
        return [self.ids[i] for i in positions]

    def failed(self, i: int, error: str) -> SeriesResult:
        """The result of series `i` when it could not be fitted, for the reason `error`."""
        return SeriesResult(None, SeriesRecord.failed(self.ids[i], error))

    def failed_early(self, i: int) -> SeriesResult:
        """The result of series `i`, refused before any fit: forecast by the batch's fallback at
        its own frequency when it was refused for its spacing (without a future table); a series
        without rows in the future table has no dates to forecast."""
        if self.settings.fallback is None or self.future is not None:
            return self.failed(i, error_text(self.early[i]))
        return rescued(self.ids[i], self.table.take(self.rows[i]), None, self.settings, self.early[i],
                       time.perf_counter(), own_frequency=True)

    def run(self, i: int) -> SeriesResult:
        """Fit and forecast series `i` here."""
        if i in self.early:
            return self.failed_early(i)
        future = None if self.future is None else self.future.take(self.future_rows[i])
        return forecast_series(self.ids[i], self.table.take(self.rows[i]), future, self.settings)


def forecast_series(series_id: Any, history: pd.DataFrame, future: Optional[pd.DataFrame],
                    settings: SeriesSettings) -> SeriesResult:
    """Fit and forecast one series; never raises for a problem of the series itself.

    Parameters
    ----------
    series_id
        The series' id, written in the first column of its forecast.
    history : pandas.DataFrame
        The series' rows of the long table.
    future : pandas.DataFrame or None
        The series' dates to predict with their extra columns, or None for `settings.periods`
        dates at `settings.freq` after the history (logistic growth then carries the last
        capacity forward).
    settings : SeriesSettings
        What every series of the batch shares.

    Returns
    -------
    SeriesResult
        The forecast (None when the series failed without a fallback), the series' record and,
        with `settings.return_model`, its fitted model as saved.
    """
    clock = time.perf_counter()
    definition = settings.definition
    try:
        fitted = fit_definition(definition, history, warn=False)
        forecast = fitted.predict(dates_to_predict(fitted, future, settings))
    except Exception as error:  # one series' failure is recorded, never spread to the others
        return rescued(series_id, history, future, settings, error, clock)
    forecast.insert(0, settings.id_column, series_id)
    model = persistence.to_data(fitted) if settings.return_model else None
    return SeriesResult(forecast, SeriesRecord.fitted(series_id, fitted, time.perf_counter() - clock), model)


def rescued(series_id: Any, history: pd.DataFrame, future: Optional[pd.DataFrame], settings: SeriesSettings,
            error: BaseException, clock: float, own_frequency: bool = False) -> SeriesResult:
    """The result of a series whose model failed with `error`: recorded as failed, and forecast
    by the batch's fallback method when there is one and the series has a value to start from
    (:func:`fallback_forecast`); `clock` is when the series' work began."""
    message = error_text(error)
    forecast, fallback = None, ""
    if settings.fallback is not None:
        try:
            forecast = fallback_forecast(history, future, settings, own_frequency)
            forecast.insert(0, settings.id_column, series_id)
            fallback = settings.fallback
        except Exception as second:  # the series cannot be forecast at all
            message = "%s; the %s fallback failed too: %s" % (message, settings.fallback, error_text(second))
    record = replace(SeriesRecord.failed(series_id, message, time.perf_counter() - clock), fallback=fallback)
    return SeriesResult(forecast, record)


def fallback_forecast(history: pd.DataFrame, future: Optional[pd.DataFrame], settings: SeriesSettings,
                      own_frequency: bool = False) -> pd.DataFrame:
    """The forecast of a series by the classical method `settings.fallback`, for a series whose
    model could not be fitted, at the dates the model would have forecast (at the series' own
    frequency with `own_frequency`): a fitted model of the family
    (:class:`~rizizadi_morvane.classical.ClassicalModel`), so the columns are the model's where the
    method has their like. The history's own rows, when asked, take the method's one-step
    forecasts, their first ones the values themselves.

    The method is fitted to :func:`fallback_rows`. A single value is forecast as itself, with
    blank bounds (one value has no spread); its steps ahead are counted at the dates to predict.
    """
    definition = settings.definition
    rows = fallback_rows(definition, history)
    fitted = fit_classical(settings.fallback, definition, Observations.of(definition, rows, np.ones(len(rows), bool)))
    dates = dates_to_predict(fitted, future, settings, own_frequency)
    if len(rows) == 1:
        column = definition.date_column
        wanted = fitted.rows_to_predict(dates)[column]
        fitted = replace(fitted, spacing=axis.spacing(axis.joined(rows[column], wanted)))
    return fitted.predict(dates)


def fallback_rows(definition: ModelDefinition, history: pd.DataFrame) -> pd.DataFrame:
    """What a fallback method forecasts from: the history's rows with a readable date and a
    finite number, sorted by date, a date given more than once counting once with the mean of
    its values (the rows of a batch come in any order, so no one of them is the last).

    Raises
    ------
    ValueError
        Without any such row, or for a date that cannot be read (the fallback cannot place it).
    """
    date_column, value_column = definition.date_column, definition.value_column
    frame = tables.history_frame(history, date_column, value_column)
    tables.require_column(frame, value_column, "the values")
    values = _readable_numbers(frame[value_column])
    keep = np.isfinite(values) & frame[date_column].notna().to_numpy()
    if not keep.any():
        raise ValueError("column %r has no value to forecast from" % value_column)
    dates = axis.parse(frame[date_column][keep].reset_index(drop=True), date_column)
    instants, first, inverse = np.unique(axis.instants(dates), return_index=True, return_inverse=True)
    inverse = inverse.reshape(-1)
    means = np.bincount(inverse, weights=values[keep]) / np.bincount(inverse)
    return pd.DataFrame({date_column: dates.iloc[first].reset_index(drop=True), value_column: means})


def _readable_numbers(column: pd.Series) -> np.ndarray:
    """The values of `column` as floats: NaN where an entry is missing, not a number, not finite,
    or too large for the arithmetic (:data:`.tables.LARGEST_VALUE`); dates and time spans are not
    numbers."""
    if pd.api.types.is_bool_dtype(column.dtype) or pd.api.types.is_numeric_dtype(column.dtype):
        numbers = column.to_numpy(dtype=float, na_value=np.nan)
    elif column.dtype == object or pd.api.types.is_string_dtype(column.dtype):
        numbers = pd.to_numeric(column, errors="coerce").to_numpy(dtype=float, na_value=np.nan)
    else:
        numbers = np.full(len(column), np.nan)
    with np.errstate(invalid="ignore"):
        return np.where(np.abs(numbers) <= tables.LARGEST_VALUE, numbers, np.nan)


def dates_to_predict(fitted: Any, future: Optional[pd.DataFrame], settings: SeriesSettings,
                     own_frequency: bool = False) -> pd.DataFrame:
    """The rows to predict: the future table's (after the history's when asked), or
    `settings.periods` dates at `settings.freq` (at the history's own frequency with
    `own_frequency`) with the capacity carried forward."""
    if future is not None:
        if settings.include_history:
            return pd.concat([fitted.history, future], ignore_index=True, sort=False)
        return future
    freq = None if own_frequency else settings.freq
    if isinstance(freq, BatchFrequency):
        freq = freq.freq_for(fitted.history[fitted.definition.date_column])
    # The batch has compared each series' spacing with the frequency already.
    dates = frequency.future_dates(fitted, settings.periods, freq, include_history=settings.include_history,
                                   check=False)
    return fitted.carry_capacity_forward(dates)


def forecast_partition(rows: pd.DataFrame, future: Optional[pd.DataFrame], ids: Sequence[Any],
                       settings: SeriesSettings) -> List[SeriesResult]:
    """Fit and forecast the series of one partition (run on a cluster's worker).

    Parameters
    ----------
    rows : pandas.DataFrame
        The partition's rows of the long table, series after series.
    future : pandas.DataFrame or None
        The partition's rows of the future table.
    ids : list
        The partition's series ids, in order.
    settings : SeriesSettings
        What every series of the batch shares.

    Returns
    -------
    list of SeriesResult
        One per series, as :func:`forecast_series` returns them, in the order of `ids`.
    """
    id_column = settings.id_column
    position = {series_id: i for i, series_id in enumerate(ids)}
    history_rows = rows_by_series(rows[id_column].map(position).to_numpy(dtype=np.int64), len(ids))
    future_rows = (None if future is None else
                   rows_by_series(future[id_column].map(position).to_numpy(dtype=np.int64), len(ids)))
    return [forecast_series(series_id, rows.take(history_rows[i]),
                            None if future is None else future.take(future_rows[i]), settings)
            for i, series_id in enumerate(ids)]
