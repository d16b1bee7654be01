"""Many series at once: one model configuration, a forecast for every series of a long table.

A long table holds one row per (series, date): a series-id column, the dates, the values and
any regressor columns. :func:`fit_predict_many` splits it by id, fits one :class:`Forecaster`
per series and predicts a horizon for each, either in a pool of threads on this machine (the
native fit releases the interpreter lock, so the threads' fits run on separate cores) or on the
workers of a Dask cluster (``dask.distributed``), in partitions of many series each.

Every series is fitted exactly as a lone call would fit it::

    model = config.build().fit(rows_of_the_series)
    forecast = model.predict(model.make_future_dates(periods, freq, include_history))

so the results do not depend on the number of workers, on the order in which the series are
scheduled, or on the backend. With a `seed` in the configuration the intervals are
reproducible too: each `predict` restarts its own generator from that seed.

A series whose fit or forecast fails (too few usable rows, a value that is not a number, a
duplicated date, dates spaced differently from the rest of the batch) is recorded with its
error in the per-series table; the other series go on. Mistakes that concern the whole table
(a missing column, rows without an id, a bad option, a cluster that cannot be reached) raise
before any fitting starts.
"""
from __future__ import annotations

import asyncio
import math
import os
import time
import warnings
from concurrent.futures import ThreadPoolExecutor, as_completed
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple

import numpy as np
import pandas as pd

from . import data as checks
from .model import Forecaster, make_future_dates

# Columns of the per-series table, after the id column.
FIT_COLUMNS = ("ok", "error", "rows_used", "optimizer", "status", "status_message", "n_iterations",
               "retried_with_newton", "fit_seconds", "seconds")

# Partitions sent to a cluster: about this many per worker thread, so that a slow partition at
# the end does not leave the other workers idle for long, and at most this many series each.
PARTITIONS_PER_THREAD = 8
MAX_PARTITION_SIZE = 200


class ModelConfig:
    """A picklable recipe for a :class:`Forecaster`, applied afresh to every series.

    It holds the Forecaster's keyword arguments and the `add_seasonality`, `add_regressor` and
    `add_event` calls to make on it, in order; :meth:`build` replays them on a new model. Plain
    data only, so it travels to Dask workers as it is. Every option and call is checked when
    it is given, by building a model, so a mistake raises here rather than once per series.

    Parameters
    ----------
    **options
        Keyword arguments of :class:`Forecaster` (growth, seasonality settings, prior scales,
        uncertainty_samples, seed, date_column, value_column, cap_column, ...).

    Examples
    --------
    >>> config = (ModelConfig(date_column="date", value_column="sales", seed=0)
    ...           .add_seasonality("monthly", 30.5, 3)
    ...           .add_regressor("price"))
    >>> model = config.build()          # an unfitted Forecaster with both components
    """

    def __init__(self, **options):
        self.options: Dict[str, Any] = dict(options)
        self.calls: List[Tuple[str, tuple, Dict[str, Any]]] = []
        self._model = self.build()

    def _record(self, method, args, kwargs):
        self.calls.append((method, tuple(args), dict(kwargs)))
        try:
            self._model = self.build()
        except Exception:
            self.calls.pop()
            raise
        return self

    def add_seasonality(self, name, period, fourier_order, **kwargs):
        """Record :meth:`Forecaster.add_seasonality` (same arguments); returns self."""
        return self._record("add_seasonality", (name, period, fourier_order), kwargs)

    def add_regressor(self, name, **kwargs):
        """Record :meth:`Forecaster.add_regressor` (same arguments); returns self."""
        return self._record("add_regressor", (name,), kwargs)

    def add_event(self, name, dates, **kwargs):
        """Record :meth:`Forecaster.add_event` (same arguments); returns self."""
        return self._record("add_event", (name, list(dates)), kwargs)

    def build(self) -> Forecaster:
        """A new, unfitted Forecaster configured as recorded."""
        model = Forecaster(**self.options)
        for method, args, kwargs in self.calls:
            getattr(model, method)(*args, **kwargs)
        return model

    @property
    def date_column(self) -> str:
        return self._model.date_column

    @property
    def value_column(self) -> str:
        return self._model.value_column

    @property
    def future_columns(self) -> List[str]:
        """Columns besides the dates that the dates to predict must carry: regressors and
        condition columns (the capacity of logistic growth is handled apart)."""
        model = self._model
        return list(model.regressors) + [s.condition_column for s in model.extra_seasonalities.values()
                                         if s.condition_column is not None]

    @classmethod
    def coerce(cls, config) -> "ModelConfig":
        """A ModelConfig from a ModelConfig (returned as is), a dict of Forecaster keyword
        arguments, or None (the defaults)."""
        if isinstance(config, cls):
            return config
        if config is None:
            return cls()
        if isinstance(config, dict):
            return cls(**config)
        raise TypeError("config must be a ModelConfig, a dict of Forecaster options or None, not %s"
                        % type(config).__name__)

    def __repr__(self):
        calls = "".join(".%s(%s)" % (method, ", ".join([repr(a) for a in args] +
                                                       ["%s=%r" % item for item in kwargs.items()]))
                        for method, args, kwargs in self.calls)
        return "ModelConfig(%s)%s" % (", ".join("%s=%r" % item for item in self.options.items()), calls)


@dataclass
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
        One row per series, in the same order: the id, ``ok``, ``error`` (the exception's type
        and message, empty when ok), ``rows_used``, ``optimizer``, ``status``,
        ``status_message``, ``n_iterations``, ``retried_with_newton``, ``fit_seconds`` (the
        native optimizers) and ``seconds`` (the whole series: checks, fit and forecast).
    seconds : float
        Wall-clock time of the whole batch.
    backend : str
        'threads' or 'dask'.
    workers : int
        Threads used, or the cluster's worker threads.
    freq : str or None
        Frequency of the forecast dates (given or inferred); None when they came from a
        future table.
    """

    forecast: pd.DataFrame
    fits: pd.DataFrame
    seconds: float
    backend: str
    workers: int
    freq: Optional[str] = None

    @property
    def n_series(self) -> int:
        return len(self.fits)

    @property
    def n_failed(self) -> int:
        return int((~self.fits["ok"].astype(bool)).sum())

    @property
    def series_per_second(self) -> float:
        return self.n_series / self.seconds if self.seconds > 0 else float("inf")

    def summary(self, max_errors: int = 5) -> str:
        """A few lines: series fitted and failed, time and rate, the first few errors."""
        id_column = self.fits.columns[0]
        where = ("%d thread%s" % (self.workers, "" if self.workers == 1 else "s")
                 if self.backend == "threads" else "a Dask cluster (%d worker threads)" % self.workers)
        lines = ["series: %d fitted, %d failed" % (self.n_series - self.n_failed, self.n_failed),
                 "time: %.2f s, %.1f series/s on %s" % (self.seconds, self.series_per_second, where)]
        failed = self.fits.loc[~self.fits["ok"].astype(bool)]
        for _, row in failed.head(max_errors).iterrows():
            lines.append("  %s=%r: %s" % (id_column, row[id_column], row["error"]))
        if len(failed) > max_errors:
            lines.append("  ... and %d more (see the per-series table)" % (len(failed) - max_errors))
        return "\n".join(lines)


def fit_predict_many(table, id_column, config=None, periods=None, freq=None, *, future=None,
                     include_history=False, workers=None, progress=True, client=None,
                     scheduler=None, partition_size=None, connect_timeout=10.0) -> BatchResult:
    """Fit one model per series of a long table and forecast each.

    Parameters
    ----------
    table : pandas.DataFrame
        Long table: `id_column`, the configuration's date and value columns, and whatever
        else the model reads (regressors, condition columns, the capacity). Rows of a series
        need not be contiguous nor sorted.
    id_column : str
        Column naming the series; every row needs an id.
    config : ModelConfig, dict or None
        The model of every series: a :class:`ModelConfig`, a dict of :class:`Forecaster`
        keyword arguments, or None for the defaults.
    periods : int, optional
        Number of dates to forecast after each series' last date. Give either `periods` or
        `future`.
    freq : str, optional
        pandas frequency of those dates. By default the most common spacing of the series'
        dates (as :func:`pandas.infer_freq` names it when it can). Either way, a series whose
        dates are mostly spaced otherwise is recorded as failed rather than forecast at a
        frequency that is not its own.
    future : pandas.DataFrame, optional
        The dates to predict, per series: `id_column`, the date column, and the values of the
        regressors, condition columns and capacity the model needs. Required when the model
        has regressors or condition columns. Each series is predicted at its own rows.
    include_history : bool
        Also predict the history's dates (before the future ones). Default False.
    workers : int, optional
        Threads of the local pool; default: the cores this process may use. Ignored with a
        cluster.
    progress : bool
        Show a progress bar (tqdm, on standard error). Default True.
    client : distributed.Client, optional
        Fit on this Dask cluster.
    scheduler : str, optional
        Address of a Dask scheduler ('tcp://host:8786') to connect to for this call; the
        connection is closed afterwards. Give `client` or `scheduler`, not both.
    partition_size : int, optional
        Series per task on a cluster; by default about eight tasks per worker thread, at most
        200 series each.
    connect_timeout : float
        Seconds to wait for the scheduler at `scheduler`, and for a cluster to have a worker.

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
    ImportError
        A cluster is asked for but dask.distributed is not installed.
    """
    clock = time.perf_counter()
    config = ModelConfig.coerce(config)
    table = checks.require_frame(table, "table")
    checks.require_column(table, id_column, "the series ids")
    checks.require_column(table, config.date_column, "the dates")
    checks.require_column(table, config.value_column, "the values")
    if id_column in (config.date_column, config.value_column):
        raise ValueError("id_column %r is also the date or value column" % id_column)
    if len(table) == 0:
        raise ValueError("the table has no rows")
    codes, ids = _series_codes(table[id_column], id_column, "table")
    n_series = len(ids)

    if (periods is None) == (future is None):
        raise ValueError("give either periods (dates after each series' history) or future "
                         "(a table of the dates to predict), not %s"
                         % ("both" if future is not None else "neither"))
    if periods is not None and (isinstance(periods, bool) or not isinstance(periods, (int, np.integer))
                                or periods < 0):
        raise ValueError("periods must be a non-negative integer, not %r" % (periods,))
    if future is not None and freq is not None:
        raise ValueError("freq goes with periods; a future table gives the dates themselves")
    if future is None and config.future_columns:
        raise ValueError("the model reads the columns %s at the dates it predicts; pass their "
                         "values in a future table (future=)" % ", ".join(map(repr, config.future_columns)))
    workers = _check_count(workers, "workers")
    partition_size = _check_count(partition_size, "partition_size")
    if client is not None and scheduler is not None:
        raise ValueError("give a Dask client or a scheduler address, not both")

    rows = _rows_by_series(codes, n_series)
    # Errors found before fitting, by series position.
    early: Dict[int, str] = {}
    future_rows = None
    if future is not None:
        future = checks.require_frame(future, "future")
        checks.require_column(future, id_column, "the series ids of the future table")
        checks.require_column(future, config.date_column, "the dates of the future table")
        future_codes = _future_codes(future[id_column], ids, id_column)
        future_rows = _rows_by_series(future_codes, n_series)
        for i in range(n_series):
            if len(future_rows[i]) == 0:
                early[i] = "ValueError: the future table has no rows for this series"
    else:
        freq, mismatched = _batch_frequency(table, codes, n_series, config, freq)
        early.update(mismatched)

    tasks = _Tasks(table, rows, future, future_rows, ids, id_column, config, periods, freq,
                   include_history, early)
    bar = _progress_bar(n_series, progress)
    try:
        if client is not None or scheduler is not None:
            results, n_workers = _run_on_cluster(tasks, client, scheduler, partition_size,
                                                 connect_timeout, bar)
            backend = "dask"
        else:
            n_workers = workers or _available_cores()
            results = _run_in_threads(tasks, n_workers, bar)
            backend = "threads"
    finally:
        bar.close()

    frames = [frame for frame, _ in results if frame is not None]
    if frames:
        forecast = pd.concat(frames, ignore_index=True, sort=False)
    else:
        forecast = pd.DataFrame({id_column: pd.Series([], dtype=_id_dtype(ids)),
                                 config.date_column: pd.Series([], dtype="datetime64[ns]")})
    fits = pd.DataFrame([record for _, record in results], columns=[id_column] + list(FIT_COLUMNS))
    # Failed series have no optimizer outcome: nullable integers keep the others' counts whole.
    for column in ("rows_used", "status", "n_iterations"):
        fits[column] = fits[column].astype("Int64")
    fits["ok"] = fits["ok"].astype(bool)
    return BatchResult(forecast=forecast, fits=fits, seconds=time.perf_counter() - clock,
                       backend=backend, workers=n_workers, freq=None if future is not None else str(freq))


# ----------------------------------------------------------------------------- splitting by id

def _series_codes(column: pd.Series, id_column: str, what: str):
    """Codes 0..n-1 of each row's series, numbered in order of first appearance, and the ids."""
    codes, ids = pd.factorize(column, sort=False)
    missing = codes < 0
    if missing.any():
        raise ValueError("column %r of the %s has %d row(s) without a series id (the first is row %d)"
                         % (id_column, what, int(missing.sum()), int(np.flatnonzero(missing)[0])))
    return codes, ids


def _future_codes(column: pd.Series, ids, id_column: str) -> np.ndarray:
    codes = pd.Index(ids).get_indexer(column)
    if column.isna().any():
        raise ValueError("column %r of the future table has rows without a series id" % id_column)
    unknown = codes < 0
    if unknown.any():
        names = pd.unique(column[unknown])
        raise ValueError("the future table has series that the table does not: %s%s"
                         % (", ".join(map(repr, names[:5])), " ..." if len(names) > 5 else ""))
    return codes


def _rows_by_series(codes: np.ndarray, n_series: int) -> List[np.ndarray]:
    """Row positions of each series, in the table's order within a series."""
    order = np.argsort(codes, kind="stable")
    bounds = np.concatenate([[0], np.cumsum(np.bincount(codes, minlength=n_series))])
    return [order[bounds[i]:bounds[i + 1]] for i in range(n_series)]


def _id_dtype(ids):
    return getattr(ids, "dtype", object)


def _check_count(value, option):
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 1:
        raise ValueError("%s must be a positive integer, not %r" % (option, value))
    return int(value)


def _available_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on every platform
        return os.cpu_count() or 1


# ------------------------------------------------------------------------------ frequencies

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


def _freq_step(freq) -> int:
    """The most common spacing (nanoseconds) of a run of dates at `freq`."""
    try:
        dates = pd.date_range("2001-01-01", periods=60, freq=freq)
    except (TypeError, ValueError) as error:
        raise ValueError("freq %r is not a pandas frequency: %s" % (freq, error)) from None
    steps, counts = np.unique(np.diff(_nanoseconds(dates.to_numpy())), return_counts=True)
    return int(steps[np.argmax(counts)])


def _describe_step(ns: int) -> str:
    """'1 day', '7 days', '6 hours', or the Timedelta's own text for odd spacings."""
    for unit, size in (("day", 86400 * 10 ** 9), ("hour", 3600 * 10 ** 9), ("minute", 60 * 10 ** 9),
                       ("second", 10 ** 9)):
        if ns % size == 0:
            count = ns // size
            return "%d %s%s" % (count, unit, "" if count == 1 else "s")
    return str(pd.Timedelta(int(ns)))


def _batch_frequency(table, codes, n_series, config, freq):
    """The frequency of the forecast dates, and the series whose dates do not follow it.

    One forecast table has one frequency. A series whose dates are mostly spaced otherwise
    (weekly among daily ones) is refused with a message rather than forecast at a spacing that
    is not its own; the others go on. Dates and values that do not parse are ignored here: the
    series' own fit reports them.
    """
    dates = table[config.date_column]
    if pd.api.types.is_bool_dtype(dates) or pd.api.types.is_numeric_dtype(dates):
        raise ValueError("column %r must hold dates, not %s values" % (config.date_column, dates.dtype))
    try:
        parsed = pd.to_datetime(dates, errors="coerce")
        if getattr(parsed.dt, "tz", None) is not None:
            parsed = parsed.dt.tz_localize(None)
    except (TypeError, ValueError, OverflowError):
        parsed = None
    if parsed is None:
        # Mixed kinds of date that do not even parse together: each series says what is wrong.
        return (freq if freq is not None else "D"), {}
    values = pd.to_numeric(table[config.value_column], errors="coerce")
    usable = (parsed.notna() & values.notna()).to_numpy()
    steps = _modal_steps(codes[usable], _nanoseconds(parsed.to_numpy()[usable]))
    if freq is not None:
        step = _freq_step(freq)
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
                                     % (_describe_step(own), _describe_step(step), wanted))
    return freq, mismatched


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


# ------------------------------------------------------------------------------ one series

class _Tasks:
    """Everything needed to fit the series of a batch, by position."""

    def __init__(self, table, rows, future, future_rows, ids, id_column, config, periods, freq,
                 include_history, early):
        self.table, self.rows, self.future, self.future_rows = table, rows, future, future_rows
        self.ids, self.id_column, self.config = ids, id_column, config
        self.periods, self.freq, self.include_history = periods, freq, include_history
        self.early = early

    def __len__(self):
        return len(self.rows)

    def history(self, i):
        return self.table.take(self.rows[i])

    def future_of(self, i):
        return None if self.future is None else self.future.take(self.future_rows[i])

    def settings(self):
        return dict(id_column=self.id_column, config=self.config, periods=self.periods, freq=self.freq,
                    include_history=self.include_history)

    def run(self, i):
        if i in self.early:
            return None, _failed_record(self.id_column, self.ids[i], self.early[i], 0.0)
        return forecast_series(self.ids[i], self.history(i), self.future_of(i), **self.settings())


def forecast_series(series_id, history, future, id_column, config, periods, freq, include_history):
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
    id_column, config, periods, freq, include_history
        As for :func:`fit_predict_many`.

    Returns
    -------
    (pandas.DataFrame or None, dict)
        The forecast (None when the series failed) and the series' row of the per-series table.
    """
    clock = time.perf_counter()
    try:
        model = config.build()
        model.fit(history)
        dates = _dates_to_predict(model, future, periods, freq, include_history)
        forecast = model.predict(dates)
    except Exception as error:  # one series' failure is recorded, never spread to the others
        message = "%s: %s" % (type(error).__name__, error)
        return None, _failed_record(id_column, series_id, message, time.perf_counter() - clock)
    forecast.insert(0, id_column, series_id)
    info = model.fit_info_
    record = {id_column: series_id, "ok": True, "error": "", "rows_used": model.n_rows_used_,
              "optimizer": info["optimizer"], "status": info["status"],
              "status_message": info["status_message"], "n_iterations": info["n_iterations"],
              "retried_with_newton": info["retried_with_newton"], "fit_seconds": info["seconds"],
              "seconds": time.perf_counter() - clock}
    return forecast, record


def _failed_record(id_column, series_id, message, seconds):
    return {id_column: series_id, "ok": False, "error": message, "rows_used": 0, "optimizer": None,
            "status": None, "status_message": None, "n_iterations": None, "retried_with_newton": None,
            "fit_seconds": None, "seconds": seconds}


def _dates_to_predict(model, future, periods, freq, include_history):
    if future is not None:
        if include_history:
            return pd.concat([model.history_, future], ignore_index=True, sort=False)
        return future
    dates = make_future_dates(model, periods, freq, include_history=include_history)
    if model.growth == "logistic":
        # The capacity is carried forward from the last history row, as the command line does.
        cap = model.history_[model.cap_column].to_numpy()
        values = np.full(len(dates), cap[-1], dtype=float)
        if include_history:
            values[:len(cap)] = cap
        dates[model.cap_column] = values
    return dates


def forecast_partition(rows, future, ids, settings):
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
        id_column, config, periods, freq and include_history.

    Returns
    -------
    list of (pandas.DataFrame or None, dict)
        One pair per series, as :func:`forecast_series` returns them, in the order of `ids`.
    """
    id_column = settings["id_column"]
    position = {series_id: i for i, series_id in enumerate(ids)}
    history_rows = _rows_by_series(rows[id_column].map(position).to_numpy(dtype=np.int64), len(ids))
    future_rows = (None if future is None else
                   _rows_by_series(future[id_column].map(position).to_numpy(dtype=np.int64), len(ids)))
    out = []
    for i, series_id in enumerate(ids):
        out.append(forecast_series(series_id, rows.take(history_rows[i]),
                                   None if future is None else future.take(future_rows[i]), **settings))
    return out


# ------------------------------------------------------------------------------ backends

def _progress_bar(total, enabled):
    from tqdm import tqdm
    return tqdm(total=total, disable=not enabled, unit="series", desc="fitting", smoothing=0.1)


def _run_in_threads(tasks: _Tasks, n_workers: int, bar):
    results: List[Any] = [None] * len(tasks)
    if n_workers == 1:
        # No pool: the same work, without the hand-over between threads.
        for i in range(len(tasks)):
            results[i] = tasks.run(i)
            bar.update(1)
        return results
    with ThreadPoolExecutor(max_workers=n_workers, thread_name_prefix="morvane-fit") as pool:
        pending = {pool.submit(tasks.run, i): i for i in range(len(tasks))}
        try:
            for done in as_completed(pending):
                results[pending[done]] = done.result()
                bar.update(1)
        except BaseException:
            for item in pending:
                item.cancel()
            raise
    return results


def _connect(client, scheduler, connect_timeout):
    """The client to use and whether this call opened it (and so must close it)."""
    try:
        import distributed
    except ImportError:
        raise ImportError("fitting on a Dask cluster needs dask.distributed: "
                          "pip install 'rizizadi-morvane[dask]'") from None
    if client is not None:
        if not isinstance(client, distributed.Client):
            raise TypeError("client must be a distributed.Client, not %s" % type(client).__name__)
        if client.status not in ("running", "connecting", "newly-created"):
            raise ConnectionError("the Dask client given is %s; connect it to a scheduler first" % client.status)
        return client, False
    if not isinstance(scheduler, str) or not scheduler:
        raise TypeError("scheduler must be an address such as 'tcp://host:8786', not %r" % (scheduler,))
    try:
        opened = distributed.Client(scheduler, timeout=connect_timeout, set_as_default=False)
    except (OSError, asyncio.TimeoutError, ValueError) as error:
        raise ConnectionError("cannot reach the Dask scheduler at %r (waited %g s): %s"
                              % (scheduler, connect_timeout, error)) from None
    return opened, True


def _worker_threads(client, connect_timeout, where):
    try:
        client.wait_for_workers(1, timeout=connect_timeout)
    except (OSError, asyncio.TimeoutError) as error:
        raise ConnectionError("the Dask cluster at %r has no worker (waited %g s): %s"
                              % (where, connect_timeout, error)) from None
    workers = client.scheduler_info().get("workers", {})
    return max(sum(int(w.get("nthreads", 1)) for w in workers.values()), 1)


def _run_on_cluster(tasks: _Tasks, client, scheduler, partition_size, connect_timeout, bar):
    client, opened = _connect(client, scheduler, connect_timeout)
    where = scheduler if scheduler is not None else client.scheduler.address
    try:
        n_threads = _worker_threads(client, connect_timeout, where)
        todo = [i for i in range(len(tasks)) if i not in tasks.early]
        size = partition_size or min(max(math.ceil(len(todo) / (PARTITIONS_PER_THREAD * n_threads)), 1),
                                     MAX_PARTITION_SIZE)
        partitions = [todo[start:start + size] for start in range(0, len(todo), size)]
        results: List[Any] = [None] * len(tasks)
        for i in tasks.early:
            results[i] = tasks.run(i)
            bar.update(1)
        if not partitions:
            return results, n_threads
        import distributed
        # The rows go straight to the workers; the tasks then only name them.
        payloads = [(tasks.table.take(np.concatenate([tasks.rows[i] for i in part])),
                     None if tasks.future is None else
                     tasks.future.take(np.concatenate([tasks.future_rows[i] for i in part])))
                    for part in partitions]
        data = client.scatter(payloads, hash=False)
        settings = tasks.settings()
        futures = [client.submit(_partition_task, payload, [tasks.ids[i] for i in part], settings,
                                 pure=False)
                   for payload, part in zip(data, partitions)]
        index = {item.key: n for n, item in enumerate(futures)}
        try:
            for done in distributed.as_completed(futures, loop=client.loop):
                n = index[done.key]
                try:
                    pairs = done.result()
                except Exception as error:
                    part = partitions[n]
                    raise RuntimeError("a partition of %d series (from %s=%r) failed on the cluster: %s: %s"
                                       % (len(part), tasks.id_column, tasks.ids[part[0]],
                                          type(error).__name__, error)) from error
                for i, pair in zip(partitions[n], pairs):
                    results[i] = pair
                bar.update(len(partitions[n]))
        finally:
            client.cancel(futures + list(data))
        return results, n_threads
    finally:
        if opened:
            client.close()


def _partition_task(payload, ids, settings):
    rows, future = payload
    return forecast_partition(rows, future, ids, settings)
