"""Many series at once: one model, a forecast for every series of a long table.

A long table holds one row per (series, date): a series-id column, the dates, the values and
any regressor columns. :func:`fit_predict_many` splits it by id, fits one model per series and
predicts a horizon for each, on a backend: a pool of processes on this machine (the default,
:class:`~.backends.ProcessBackend`), or of threads (:class:`~.backends.ThreadBackend`; the native
fit releases the interpreter lock, but the Python around it holds it), or the workers of a Dask
cluster (:class:`~.cluster.DaskBackend`), in partitions of many series each.

- :mod:`.run`: the entry point and its result;
- :mod:`.series`: one series' rows, fit, forecast and per-series record (:class:`~.series.SeriesRecord`,
  whose fields are the columns of the per-series table);
- :mod:`.frequency`: the frequency of the forecast dates, inferred from the series;
- :mod:`.backends`, :mod:`.cluster`: the backends, behind one interface.

A series whose fit or forecast fails (too few usable rows, a value that is not a number, a
duplicated date, dates spaced differently from the rest of the batch) is recorded with its
error in the per-series table; the other series go on. Mistakes that concern the whole table
(a missing column, rows without an id, a bad option, a cluster that cannot be reached) raise
before any fitting starts. A Dask worker lost mid-batch is replaced by the others; a whole
cluster lost mid-batch raises :class:`~.run.BatchInterrupted`, which carries the series
finished until then.
"""
from .backends import Backend, BackendLost, ProcessBackend, Tasks, ThreadBackend
from .cluster import DaskBackend
from .run import BatchInterrupted, BatchResult, fit_predict_many
from .series import SeriesRecord, SeriesResult, SeriesSettings, forecast_series

__all__ = ["Backend", "BackendLost", "BatchInterrupted", "BatchResult", "DaskBackend", "ProcessBackend", "SeriesRecord",
           "SeriesResult", "SeriesSettings", "Tasks", "ThreadBackend", "fit_predict_many", "forecast_series"]
