"""One series of a batch: its rows, its fit and forecast, and its row of the per-series table.

Every series is fitted exactly as a lone call would fit it::

    fitted = fit(definition, rows_of_the_series)
    forecast = fitted.predict(dates_to_predict)

so the results do not depend on the backend, the number of workers or the order of scheduling.
"""
from __future__ import annotations

import time
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
import pandas as pd

from .. import axis, frequency, persistence
from ..classical import fit_method
from ..components import seasonal_lag
from ..fit import prepare_history
from ..fitting import fit_definition
from ..definition import ModelDefinition
from .frequency import BatchFrequency

# What one series gives: its forecast (None when it failed) and its row of the per-series table.
Pair = Tuple[Optional[pd.DataFrame], Dict[str, Any]]

# Columns of the per-series table, after the id column. `fallback` names the classical method that
# forecast a series whose model failed ('' for the others).
FIT_COLUMNS = ("ok", "error", "rows_used", "optimizer", "status", "status_message", "n_iterations",
               "fell_back", "fallback", "fit_seconds", "seconds")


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


class SeriesTasks:
    """Everything needed to fit the series of a batch, by position.

    `early` maps a series position to the error found before any fit (a series spaced
    differently from the batch, one without future dates); those series are recorded as failed
    without being sent anywhere.
    """

    def __init__(self, table: pd.DataFrame, rows: List[np.ndarray], future: Optional[pd.DataFrame],
                 future_rows: Optional[List[np.ndarray]], ids: Any, id_column: str, definition: ModelDefinition,
                 periods: Optional[int], freq: Any, include_history: bool, early: Dict[int, str],
                 fallback: Optional[str] = None, return_model: bool = False) -> None:
        self.table, self.rows, self.future, self.future_rows = table, rows, future, future_rows
        self.ids, self.id_column, self.definition = ids, id_column, definition
        self.periods, self.freq, self.include_history = periods, freq, include_history
        self.early = early
        self.fallback, self.return_model = fallback, return_model

    def __len__(self) -> int:
        return len(self.rows)

    @property
    def todo(self) -> List[int]:
        """Positions of the series to fit."""
        return [i for i in range(len(self)) if i not in self.early]

    def history(self, positions: Union[int, Sequence[int]]) -> pd.DataFrame:
        """The table's rows of one series, or of several series one after another."""
        if isinstance(positions, (int, np.integer)):
            return self.table.take(self.rows[positions])
        return self.table.take(np.concatenate([self.rows[i] for i in positions]))

    def future_of(self, positions: Union[int, Sequence[int]]) -> Optional[pd.DataFrame]:
        if self.future is None:
            return None
        if isinstance(positions, (int, np.integer)):
            return self.future.take(self.future_rows[positions])
        return self.future.take(np.concatenate([self.future_rows[i] for i in positions]))

    def settings(self) -> Dict[str, Any]:
        """The arguments every series shares, as :func:`forecast_series` takes them."""
        return dict(id_column=self.id_column, definition=self.definition, periods=self.periods, freq=self.freq,
                    include_history=self.include_history, fallback=self.fallback, return_model=self.return_model)

    def failed_early(self, i: int) -> Pair:
        return None, failed_record(self.id_column, self.ids[i], self.early[i], 0.0)

    def run(self, i: int) -> Pair:
        """Fit and forecast series `i` here."""
        if i in self.early:
            return self.failed_early(i)
        return forecast_series(self.ids[i], self.history(i), self.future_of(i), **self.settings())


def forecast_series(series_id: Any, history: pd.DataFrame, future: Optional[pd.DataFrame], id_column: str,
                    definition: ModelDefinition, periods: Optional[int], freq: Any, include_history: bool,
                    fallback: Optional[str] = None, return_model: bool = False) -> Pair:
    """Fit and forecast one series; never raises for a problem of the series itself.

    Parameters
    ----------
    series_id
        The series' id, written in the first column of its forecast.
    history : pandas.DataFrame
        The series' rows of the long table.
    future : pandas.DataFrame or None
        The series' dates to predict with their extra columns, or None for `periods` dates at
        `freq` after the history (logistic growth then carries the last capacity forward).
    id_column, definition, periods, freq, include_history, fallback, return_model
        As for :func:`~rizizadi_morvane.batch.fit_predict_many`.

    Returns
    -------
    (pandas.DataFrame or None, dict)
        The forecast (None when the series failed without a fallback) and the series' row of the
        per-series table; with `return_model`, that row's "model" is the fitted model as saved
        (:func:`~rizizadi_morvane.persistence.to_data`), plain data that travels from any worker.
    """
    clock = time.perf_counter()
    try:
        fitted = fit_definition(definition, history, warn=False)
        forecast = fitted.predict(dates_to_predict(fitted, future, periods, freq, include_history))
    except Exception as error:  # one series' failure is recorded, never spread to the others
        message = "%s: %s" % (type(error).__name__, error)
        record = failed_record(id_column, series_id, message, 0.0)
        forecast = None
        if fallback is not None:
            try:
                forecast = fallback_forecast(fallback, history, future, definition, periods, freq, include_history)
                forecast.insert(0, id_column, series_id)
                record["fallback"] = fallback
            except Exception as second:  # the series cannot be forecast at all
                record["error"] = "%s; the %s fallback failed too: %s: %s" % (
                    message, fallback, type(second).__name__, second)
        record["seconds"] = time.perf_counter() - clock
        return forecast, record
    forecast.insert(0, id_column, series_id)
    info = fitted.info
    record = {id_column: series_id, "ok": True, "error": "", "rows_used": fitted.n_rows_used,
              "optimizer": info.optimizer, "status": info.status, "status_message": info.status_message,
              "n_iterations": info.n_iterations, "fell_back": info.fell_back, "fallback": "",
              "fit_seconds": info.seconds, "seconds": time.perf_counter() - clock}
    if return_model:
        record["model"] = persistence.to_data(fitted)
    return forecast, record


def failed_record(id_column: str, series_id: Any, message: str, seconds: float) -> Dict[str, Any]:
    """The per-series row of a series that could not be forecast."""
    return {id_column: series_id, "ok": False, "error": message, "rows_used": 0, "optimizer": None,
            "status": None, "status_message": None, "n_iterations": None, "fell_back": None,
            "fallback": "", "fit_seconds": None, "seconds": seconds}


def fallback_forecast(method: str, history: pd.DataFrame, future: Optional[pd.DataFrame],
                      definition: ModelDefinition, periods: Optional[int], freq: Any,
                      include_history: bool) -> pd.DataFrame:
    """The forecast of a series by the classical method `method`, for a series whose model could
    not be fitted: yhat, yhat_lower and yhat_upper (at the model's interval width) at the dates the
    model would have forecast, each date a whole number of the history's steps after its end (the
    history's own rows, when asked, take the method's one-step forecasts, their first ones the
    values themselves)."""
    checked, used = prepare_history(definition, history)
    rows = checked.loc[used].reset_index(drop=True)
    date_column = definition.date_column
    dates = rows[date_column]
    values = rows[definition.value_column].to_numpy(dtype=float)
    fit = fit_method(method, values, seasonal_lag(dates))
    if future is not None:
        wanted = future[date_column].reset_index(drop=True)
    else:
        if isinstance(freq, BatchFrequency):
            freq = freq.freq_for(dates)
        wanted = axis.following(dates.iloc[-1], periods, frequency.continuing(dates) if freq is None else freq)
    step = axis.spacing(dates)
    unit = 86400.0 if not axis.is_numeric(dates) else 1.0  # the spacing is in days for dates
    ahead = np.maximum(np.rint(axis.elapsed(wanted.to_numpy(), dates.iloc[-1]) / (step * unit)), 1).astype(np.int64)
    horizon = int(ahead.max())
    table = fit.predict(horizon, definition.interval_width)
    picked = table.iloc[ahead - 1]
    forecast = pd.DataFrame({date_column: wanted.to_numpy(), "yhat": picked["yhat"].to_numpy(),
                             "yhat_lower": picked["yhat_lower"].to_numpy(),
                             "yhat_upper": picked["yhat_upper"].to_numpy()})
    if include_history:
        inside = fit.at(np.arange(len(values)))
        inside = np.where(np.isfinite(inside), inside, values)
        past = pd.DataFrame({date_column: dates.to_numpy(), "yhat": inside, "yhat_lower": inside,
                             "yhat_upper": inside})
        forecast = pd.concat([past, forecast], ignore_index=True)
    return forecast


def dates_to_predict(fitted: Any, future: Optional[pd.DataFrame], periods: Optional[int], freq: Any,
                     include_history: bool) -> pd.DataFrame:
    """The rows to predict: the future table's (after the history's when asked), or `periods`
    dates at `freq` with the capacity carried forward."""
    if future is not None:
        if include_history:
            return pd.concat([fitted.history, future], ignore_index=True, sort=False)
        return future
    if isinstance(freq, BatchFrequency):
        freq = freq.freq_for(fitted.history[fitted.definition.date_column])
    # The batch has compared each series' spacing with the frequency already.
    dates = frequency.future_dates(fitted, periods, freq, include_history=include_history, check=False)
    return fitted.carry_capacity_forward(dates)


def forecast_partition(rows: pd.DataFrame, future: Optional[pd.DataFrame], ids: Sequence[Any],
                       settings: Dict[str, Any]) -> List[Pair]:
    """Fit and forecast the series of one partition (run on a cluster's worker).

    Parameters
    ----------
    rows : pandas.DataFrame
        The partition's rows of the long table, series after series.
    future : pandas.DataFrame or None
        The partition's rows of the future table.
    ids : list
        The partition's series ids, in order.
    settings : dict
        id_column, definition, periods, freq and include_history.

    Returns
    -------
    list of (pandas.DataFrame or None, dict)
        One pair per series, as :func:`forecast_series` returns them, in the order of `ids`.
    """
    id_column = settings["id_column"]
    position = {series_id: i for i, series_id in enumerate(ids)}
    history_rows = rows_by_series(rows[id_column].map(position).to_numpy(dtype=np.int64), len(ids))
    future_rows = (None if future is None else
                   rows_by_series(future[id_column].map(position).to_numpy(dtype=np.int64), len(ids)))
    return [forecast_series(series_id, rows.take(history_rows[i]),
                            None if future is None else future.take(future_rows[i]), **settings)
            for i, series_id in enumerate(ids)]
