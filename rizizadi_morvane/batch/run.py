"""The batch entry point, :func:`fit_predict_many`, what it returns, :class:`BatchResult`, and
what it raises when its cluster is lost mid-batch, :class:`BatchInterrupted`."""
from __future__ import annotations

import logging
import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple

import pandas as pd

from .. import checks, tables
from ..definition import ModelDefinition, as_definition
from ..resources import available_cores, one_linear_algebra_thread
from .backends import Backend, BackendLost, ProcessBackend, ThreadBackend, checked_backend
from .checks import check_dates_asked, check_fallback, check_future, check_table
from .cluster import DaskBackend
from .frequency import batch_frequency
from .series import SeriesResult, SeriesSettings, SeriesTasks, error_text, fits_table, future_codes, rows_by_series

if TYPE_CHECKING:  # matplotlib is an optional dependency
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

LOGGER = logging.getLogger(__name__)


@dataclass(repr=False)
class BatchResult:
    """What :func:`fit_predict_many` returns.

    Attributes
    ----------
    forecast : pandas.DataFrame
        The forecasts of every series that succeeded, stacked: the id column first, then the
        columns of :meth:`Forecaster.predict`, series in the order of their first row in the
        input table, dates sorted within each series. A component that some series lack (a
        seasonality switched on only for long histories) is blank for them.
    fits : pandas.DataFrame
        One row per series, in the same order, its columns the fields of
        :class:`~.series.SeriesRecord`: the id, ``ok``, ``error`` (the exception's type
        and message, empty when ok), ``rows_used``, ``optimizer``, ``status``,
        ``status_message``, ``n_iterations``, ``fell_back`` (whether the first optimizer did not
        converge and others went on; False for a failed series), ``fallback`` (the classical
        method that forecast a series whose model failed, '' otherwise), ``fit_seconds`` (the
        native optimizers) and ``seconds`` (the whole series: checks, fit and forecast).
    seconds : float
        Wall-clock time of the whole batch.
    backend : str
        'threads', 'processes' or 'dask' (or the name of a backend given).
    workers : int
        Threads or processes used, or the cluster's worker threads.
    freq : str or None
        Frequency of the forecast dates (given or inferred); None when they came from a
        future table.
    models : dict
        With ``return_models=True``, the fitted Forecaster of every series that was fitted, by id.
    """

    forecast: pd.DataFrame
    fits: pd.DataFrame
    seconds: float
    backend: str
    workers: int
    freq: Optional[str] = None
    date_column: str = "ds"
    value_column: str = "y"
    interval_width: Optional[float] = None
    models: Dict[Any, Any] = field(default_factory=dict)

    @property
    def n_series(self) -> int:
        return len(self.fits)

    @property
    def n_failed(self) -> int:
        return int((~self.fits["ok"].astype(bool)).sum())

    @property
    def n_fallback(self) -> int:
        """Failed series forecast by the fallback method."""
        return int((self.fits["fallback"] != "").sum())

    def __repr__(self) -> str:
        columns = list(self.forecast.columns)
        shown = ", ".join(map(str, columns[:6])) + (", ... (%d more)" % (len(columns) - 6) if len(columns) > 6 else "")
        return ("<BatchResult: %d series, %s; forecast %d rows x %d columns (%s); %.2f s on %s>"
                % (self.n_series, self._counts(), len(self.forecast), len(columns), shown, self.seconds,
                   self._where()))

    def _counts(self) -> str:
        """'3 fitted, 1 failed (1 forecast by the naive fallback)'."""
        text = "%d fitted, %d failed" % (self.n_series - self.n_failed, self.n_failed)
        if self.n_fallback:
            methods = sorted(set(self.fits.loc[self.fits["fallback"] != "", "fallback"]))
            text += " (%d forecast by the %s fallback)" % (self.n_fallback, " and ".join(methods))
        return text

    def _where(self) -> str:
        if self.backend == "threads":
            return "%d thread%s" % (self.workers, "" if self.workers == 1 else "s")
        if self.backend == "dask":
            return "a Dask cluster (%d worker threads)" % self.workers
        if self.backend == "processes":
            return "%d worker processes" % self.workers
        return "%s (%d workers)" % (self.backend, self.workers)

    @property
    def series_per_second(self) -> float:
        return self.n_series / self.seconds if self.seconds > 0 else float("inf")

    def plot(self, series_id: Any, table: Optional[pd.DataFrame] = None, ax: Optional[Axes] = None, recent: Any = None,
             title: Optional[str] = None) -> Figure:
        """The forecast of one series, over its history when `table` (the batch's long table,
        or that series' rows) is given; see :func:`rizizadi_morvane.plotting.plot_forecast`.

        A series whose model failed is drawn with the fallback's forecast, when it has one.

        Raises
        ------
        ValueError
            When `series_id` is not a series of the batch, or it failed without a fallback
            forecast (naming its error).
        """
        from ..plotting import plot_series

        id_column = self.fits.columns[0]
        record = self.fits.loc[self.fits[id_column] == series_id]
        if not len(record):
            raise ValueError("no series %s=%r in this batch; it has %s" % (
                id_column, series_id, ", ".join(repr(i) for i in self.fits[id_column].head(10))
                + (" ..." if len(self.fits) > 10 else "")))
        if not bool(record["ok"].iloc[0]) and not record["fallback"].iloc[0]:
            raise ValueError("series %s=%r was not forecast: %s" % (id_column, series_id, record["error"].iloc[0]))
        rows = self.forecast.loc[self.forecast[id_column] == series_id]
        history = None
        if table is not None:
            history = table.loc[table[id_column] == series_id] if id_column in table.columns else table
            history = history.assign(**{self.date_column: _parsed(history[self.date_column], self.date_column)})
        return plot_series(rows, self.date_column, history, self.value_column, self.interval_width, ax=ax,
                           recent=recent, title=title if title is not None else "%s of the series %s=%r" % (
                               self.value_column, id_column, series_id))

    def summary(self, max_errors: int = 5) -> str:
        """A few lines: series fitted and failed, time and rate, the first few errors."""
        id_column = self.fits.columns[0]
        lines = ["series: %s" % self._counts(),
                 "time: %.2f s, %.1f series/s on %s" % (self.seconds, self.series_per_second, self._where())]
        failed = self.fits.loc[~self.fits["ok"].astype(bool)]
        for _, row in failed.head(max_errors).iterrows():
            lines.append("  %s=%r: %s" % (id_column, row[id_column], row["error"]))
        if len(failed) > max_errors:
            lines.append("  ... and %d more (see the per-series table)" % (len(failed) - max_errors))
        return "\n".join(lines)


class BatchInterrupted(RuntimeError):
    """The backend of :func:`fit_predict_many` was lost mid-batch (every worker of the Dask
    cluster dead, or its scheduler gone, for longer than `connect_timeout`).

    The message names what was lost and how many series were finished. Nothing finished is
    thrown away: `result` holds the batch as far as it went.

    Attributes
    ----------
    result : BatchResult
        The forecasts of the finished series, and the per-series table of every series: the
        finished ones as usual, the others with ``ok`` False and an ``error`` starting
        ``"BatchInterrupted: not fitted"``.
    reason : str
        What was lost, as the backend said it.
    n_finished : int
        Series finished, successfully or not (out of ``result.n_series``).
    """

    def __init__(self, reason: str, result: BatchResult, n_finished: int) -> None:
        super().__init__("%s; %d of %d series were finished, %d were not"
                         % (reason, n_finished, result.n_series, result.n_series - n_finished))
        self.reason, self.result, self.n_finished = reason, result, n_finished


def fit_predict_many(table: pd.DataFrame, id_column: str, definition: Any = None, periods: Optional[int] = None,
                     freq: Any = None, *, future: Optional[pd.DataFrame] = None, include_history: bool = False,
                     workers: Optional[int] = None, progress: bool = True, client: Any = None,
                     scheduler: Optional[str] = None, partition_size: Optional[int] = None,
                     connect_timeout: float = 10.0, backend: Optional[Backend] = None,
                     fallback: Optional[str] = None, return_models: bool = False) -> BatchResult:
    """Fit one model per series of a long table and forecast each.

    Parameters
    ----------
    table : pandas.DataFrame
        Long table: `id_column`, the model's date and value columns, and whatever else the
        model reads (regressors, condition columns, the capacity). Rows of a series need not
        be contiguous nor sorted.
    id_column : str
        Column naming the series; every row needs an id.
    definition : ModelDefinition, Forecaster, dict or None
        The model of every series: a :class:`~rizizadi_morvane.ModelDefinition`, an unfitted
        :class:`~rizizadi_morvane.Forecaster` (its definition), a dict of Forecaster
        options, or None for the defaults.
    periods : int, optional
        Number of dates to forecast after each series' last date. Give either `periods` or
        `future`.
    freq : str, optional
        pandas frequency of those dates. By default the model's own `freq`, else the most common
        spacing of the series' dates (as :func:`pandas.infer_freq` names it when it can). Either
        way, a series whose dates are mostly spaced otherwise is recorded as failed rather than
        forecast at a frequency that is not its own (irregular dates follow a frequency given;
        the fallback, when there is one, forecasts it at its own frequency).
    future : pandas.DataFrame, optional
        The dates to predict, per series: `id_column`, the date column, and the values of the
        regressors, condition columns and capacity the model needs. Required when the model
        has regressors or condition columns. Each series is predicted at its own rows.
    include_history : bool
        Also predict the history's dates (before the future ones). Default False.
    workers : int, optional
        Series fitted at once on this machine: worker processes, or this thread alone for 1;
        default: the cores this process may use. Ignored with a cluster.
    progress : bool
        Show a progress bar (tqdm, on standard error). Default True.
    client : distributed.Client, optional
        Fit on this Dask cluster.
    scheduler : str, optional
        Address of a Dask scheduler ('tcp://host:8786') to connect to for this call; the
        connection is closed afterwards. Give `client` or `scheduler`, not both.
    partition_size : int, optional
        Series per task of the worker processes or on a cluster; by default, in the pool of
        processes, 1 / (2 x workers) of the series left (partitions shrink as the series run
        out, so that the workers finish together), on a cluster about eight tasks per worker
        thread; at most 200 series each.
    connect_timeout : float
        Seconds to wait for the scheduler at `scheduler`, and for a cluster to have a worker:
        before the batch, and again whenever every worker is gone or the scheduler cannot be
        reached mid-batch (after which :class:`BatchInterrupted` is raised).
    backend : Backend, optional
        Any other backend (see :mod:`rizizadi_morvane.batch.backends`): ``ThreadBackend(2)`` for
        threads, say; replaces `workers`, `client` and `scheduler`.
    fallback : {None, 'naive', 'seasonal_naive', 'theta', 'damped_trend', 'holt_winters'}
        A classical method that forecasts a series whose model cannot be fitted or forecast:
        its rows join the forecast (the model's columns where the method has their like: trend,
        additive_terms, yhat and the bounds), and its row of `fits` keeps ``ok`` False and the
        model's error, with the method in ``fallback``. The method reads what it can: one value
        is enough (forecast as itself, without bounds), a date given more than once counts once
        with the mean of its values, rows whose value is missing or not a finite number are left
        out, and a series spaced otherwise than the batch is forecast at its own frequency
        (`periods` of its own steps). A series without a value, with a date that cannot be read,
        or without rows in the `future` table is not forecast (its error says why). None (the
        default): a series whose model fails is left out of the forecast.
    return_models : bool
        Also return each fitted series' model, in `models` (a dict of fitted Forecasters by id).
        They come back from the workers in the saved-model format (:mod:`rizizadi_morvane.persistence`),
        plain data, and are loaded here.

    Returns
    -------
    BatchResult
        `forecast` (all series, id column first) and `fits` (one row per series, failures
        with their errors), in the order of the series' first rows in `table`.

    Raises
    ------
    TypeError, ValueError
        A table that is not a DataFrame, a missing id, date or value column, rows without an
        id, a bad option, future dates missing for a model with regressors.
    ConnectionError
        The scheduler at `scheduler` cannot be reached, or the cluster has no worker; raised
        before any series is sent.
    BatchInterrupted
        The cluster was lost mid-batch: no worker, or no connection to its scheduler, for
        `connect_timeout` seconds. Its `result` attribute holds the finished series and the
        per-series table of all, the unfinished ones marked as failed.
    ImportError
        A cluster is asked for but dask.distributed is not installed.

    Notes
    -----
    On a Dask cluster, the loss of a worker does not end the batch: the work it was doing, and
    the rows sent to it, go to the workers left (or to the worker started in its place), and the
    results are the same as without the loss. A task that raises (beyond a series' own errors,
    which are recorded as always) is run twice more, then its series are recorded as failed
    with the error; so are the series of a task that keeps killing the workers it runs on
    (KilledWorker, once more workers died running it than
    ``distributed.scheduler.allowed-failures`` allows; see :mod:`.cluster`).
    """
    clock = time.perf_counter()
    definition = as_definition(definition)
    fallback = check_fallback(fallback)
    return_models = checks.boolean(return_models, "return_models")
    table = check_table(table, id_column, definition)
    codes, ids = tables.series_ids(table[id_column], id_column, "table")
    periods = check_dates_asked(periods, freq, future, definition)
    backend = chosen_backend(backend, workers, client, scheduler, partition_size, connect_timeout)
    if future is not None:
        future = check_future(future, id_column, definition)
    freq, future_rows, early = _dates_to_predict(table, codes, ids, id_column, definition, freq, future)
    settings = SeriesSettings(id_column=id_column, definition=definition, periods=periods, freq=freq,
                              include_history=include_history, fallback=fallback, return_model=return_models)
    tasks = SeriesTasks(table=table, rows=rows_by_series(codes, len(ids)), ids=ids, settings=settings, future=future,
                        future_rows=future_rows, early=early)
    return _run(tasks, backend, progress, clock)


def chosen_backend(backend: Optional[Backend], workers: Optional[int], client: Any, scheduler: Optional[str],
                    partition_size: Optional[int], connect_timeout: float) -> Backend:
    """The backend given (checked), else a Dask cluster's when a client or scheduler is, else a
    pool of `workers` processes (the cores this process may use by default), or this thread
    alone for one worker.

    Processes rather than threads: every fit holds the interpreter lock for its Python work
    (checks, preparation, the forecast's frames), a large part of its time, so threads wait for
    each other; processes start in milliseconds (forked) and run apart, with the same results."""
    if backend is not None:
        return checked_backend(backend)
    if client is not None or scheduler is not None:
        return DaskBackend(client, scheduler, partition_size, connect_timeout)
    workers = checks.optional_count(workers, "workers", minimum=1) or available_cores()
    if workers == 1:
        return ThreadBackend(1)
    return ProcessBackend(workers, partition_size)


def _dates_to_predict(table: pd.DataFrame, codes: Any, ids: Any, id_column: str, definition: ModelDefinition,
                      freq: Any, future: Optional[pd.DataFrame]
                      ) -> Tuple[Any, Optional[List[Any]], Dict[int, Exception]]:
    """The frequency of the dates after each history (given or inferred; None with a future
    table), the rows of the future table of each series, and the errors found before fitting,
    by series position: a series without future rows, or whose dates are spaced otherwise than
    the frequency."""
    early: Dict[int, Exception] = {}
    if future is None:
        freq = definition.freq if freq is None else freq  # the model's stated frequency, when it has one
        freq, mismatched = batch_frequency(table, codes, definition.date_column, definition.value_column, freq)
        early.update(mismatched)
        return freq, None, early
    future_rows = rows_by_series(future_codes(future[id_column], ids, id_column), len(ids))
    for i in range(len(ids)):
        if len(future_rows[i]) == 0:
            early[i] = ValueError("the future table has no rows for this series")
    return freq, future_rows, early


def _run(tasks: SeriesTasks, backend: Backend, progress: bool, clock: float) -> BatchResult:
    """Every series forecast on `backend` (those that failed early recorded at once), with a
    progress bar; :class:`BatchInterrupted`, holding the finished series, when the backend is lost."""
    ids = tasks.ids
    n_series = len(ids)
    early = tasks.early
    results: List[Any] = [None] * n_series
    from tqdm import tqdm
    with tqdm(total=n_series, disable=not progress, unit="series", desc="fitting", smoothing=0.1) as bar:

        def done(positions, outcomes):
            for i, outcome in zip(positions, outcomes):
                results[i] = outcome
                record = outcome.record
                LOGGER.debug("batch: series %r %s", ids[i], "forecast" if record.ok else record.error)
            bar.update(len(positions))

        with backend, one_linear_algebra_thread():
            done(sorted(early), [tasks.failed_early(i) for i in sorted(early)])
            try:
                backend.run(tasks, tasks.todo, done)
            except BackendLost as lost:
                finished = sum(outcome is not None for outcome in results)
                message = error_text(lost, name="%s: not fitted" % BatchInterrupted.__name__)
                for i, outcome in enumerate(results):
                    if outcome is None:
                        results[i] = tasks.failed(i, message)
                partial = _batch_result(results, tasks, backend, clock)
                raise BatchInterrupted(str(lost), partial, finished) from lost
    return _batch_result(results, tasks, backend, clock)


def _batch_result(results: List[SeriesResult], tasks: SeriesTasks, backend: Backend, clock: float) -> BatchResult:
    """The BatchResult of the :class:`~.series.SeriesResult` of every series, in order."""
    settings, definition = tasks.settings, tasks.settings.definition
    id_column, ids = settings.id_column, tasks.ids
    frames = [result.forecast for result in results if result.forecast is not None]
    if frames:
        forecast = pd.concat(frames, ignore_index=True, sort=False)
    else:
        forecast = pd.DataFrame({id_column: pd.Series([], dtype=getattr(ids, "dtype", object)),
                                 definition.date_column: pd.Series([], dtype="datetime64[ns]")})
    models = {result.record.series_id: _loaded(result.model) for result in results if result.model is not None}
    return BatchResult(forecast=forecast, fits=fits_table([result.record for result in results], id_column),
                       seconds=time.perf_counter() - clock, backend=backend.name, workers=backend.workers,
                       freq=None if tasks.future is not None else str(settings.freq.name),
                       date_column=definition.date_column, value_column=definition.value_column,
                       interval_width=definition.interval_width, models=models)


def _loaded(data):
    """A fitted Forecaster from a series' model as the workers send it (the saved-model format)."""
    from ..model import Forecaster
    from ..persistence import from_data

    return Forecaster.from_fitted(from_data(data, "a series' model"))


def _parsed(column: pd.Series, name: str) -> pd.Series:
    from ..axis import parse
    return parse(column, name)
