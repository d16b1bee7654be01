"""Many series in a pool of worker processes, the default for more than one worker: the same
batch as the threads give (forecasts, per-series records, their order, the failures), the tasks'
exceptions raised as the threads raise them, and a worker that dies."""
import os

import numpy as np
import pandas as pd
import pytest

from rizizadi_morvane import ModelDefinition
from rizizadi_morvane.backtest import backtest_many
from rizizadi_morvane.batch import BatchInterrupted, ProcessBackend, ThreadBackend, fit_predict_many
from rizizadi_morvane.batch import series as batch_series
from rizizadi_morvane.batch.backends import BackendLost

from batch_tables import daily_series, long_table

OPTIONS = dict(seed=7, uncertainty_samples=60, n_changepoints=5)
SERIES = [("z", 130, 1), ("a", 60, 2), ("m", 90, 3), ("b", 45, 4), ("q", 70, 5), ("c", 50, 6)]
TIMING_COLUMNS = ["seconds", "fit_seconds"]


@pytest.fixture(scope="module")
def table():
    """Six series in shuffled rows, and two that fail: one with a single row, one with a repeated date."""
    good = long_table(SERIES, shuffle_seed=0)
    lone = daily_series("lone", 1, 9)
    twice = daily_series("twice", 20, 10)
    return pd.concat([good.iloc[:200], twice, twice.iloc[[3]], good.iloc[200:], lone], ignore_index=True)


def same_batch(result, expected):
    """The same forecasts and per-series records (but for their times), in the same order."""
    pd.testing.assert_frame_equal(result.forecast, expected.forecast, check_exact=True)
    pd.testing.assert_frame_equal(result.fits.drop(columns=TIMING_COLUMNS), expected.fits.drop(columns=TIMING_COLUMNS),
                                  check_exact=True)


@pytest.fixture(scope="module")
def in_threads(table):
    return fit_predict_many(table, "store", OPTIONS, periods=10, backend=ThreadBackend(2), progress=False)


@pytest.mark.parametrize("backend", [dict(workers=2), dict(backend=ProcessBackend(3, partition_size=1)),
                                     dict(backend=ProcessBackend(2, start_method="spawn"))],
                         ids=["default", "partitions of one", "spawned"])
def test_processes_give_the_threads_batch(table, in_threads, backend):
    result = fit_predict_many(table, "store", OPTIONS, periods=10, progress=False, **backend)
    assert result.backend == "processes"
    same_batch(result, in_threads)
    failed = result.fits.loc[~result.fits["ok"], ["store", "error"]]
    assert list(failed["store"]) == ["twice", "lone"]
    assert "more than once" in failed["error"].iloc[0] and "at least two" in failed["error"].iloc[1]


@pytest.mark.parametrize("workers, backend", [(1, "threads"), (2, "processes"), (None, None)])
def test_the_default_backend_is_processes_for_more_than_one_worker(table, workers, backend):
    if workers is None:  # the cores this process may use
        workers = len(os.sched_getaffinity(0))
        backend = "threads" if workers == 1 else "processes"
        result = fit_predict_many(table, "store", OPTIONS, periods=3, progress=False)
    else:
        result = fit_predict_many(table, "store", OPTIONS, periods=3, workers=workers, progress=False)
    assert (result.backend, result.workers) == (backend, workers)
    assert ("%d worker processes" % workers in str(result)) == (backend == "processes")


def test_backtests_of_many_series_run_on_processes_as_on_threads(table):
    good = table[~table["store"].isin(["lone", "twice"])]
    model = ModelDefinition(**OPTIONS)
    threads = backtest_many(good, "store", model, horizon=5, n_windows=2, backend=ThreadBackend(2), progress=False)
    processes = backtest_many(good, "store", model, horizon=5, n_windows=2, workers=2, progress=False)
    pd.testing.assert_frame_equal(processes, threads, check_exact=True)


class Boom(RuntimeError):
    pass


def explode(series_id, history, future, settings):
    """A series' work that fails outside the per-series guard, as a bug in it would."""
    if series_id == "m":
        raise Boom("series m cannot be fitted here")
    return REAL_FORECAST_SERIES(series_id, history, future, settings)


def die(series_id, history, future, settings):
    """Kill the worker process fitting series 'm' (once, when the marker file is missing;
    always, without one)."""
    marker = os.environ.get("MORVANE_TEST_DIE_ONCE")
    if series_id == "m" and (marker is None or not os.path.exists(marker)):
        if marker is not None:
            open(marker, "w").close()
        os._exit(3)
    return REAL_FORECAST_SERIES(series_id, history, future, settings)


REAL_FORECAST_SERIES = batch_series.forecast_series


def test_an_exception_of_a_task_is_raised_as_the_threads_raise_it(table, monkeypatch):
    # The workers are forked after the change, so they see it.
    monkeypatch.setattr(batch_series, "forecast_series", explode)
    for backend in (ThreadBackend(2), ProcessBackend(2)):
        with pytest.raises(Boom, match="series m cannot be fitted here"):
            fit_predict_many(table, "store", OPTIONS, periods=3, backend=backend, progress=False)


def test_a_worker_that_dies_once_is_replaced_and_the_batch_is_the_same(table, in_threads, monkeypatch, tmp_path):
    monkeypatch.setattr(batch_series, "forecast_series", die)
    monkeypatch.setenv("MORVANE_TEST_DIE_ONCE", str(tmp_path / "died"))
    result = fit_predict_many(table, "store", OPTIONS, periods=10, backend=ProcessBackend(2, partition_size=2),
                              progress=False)
    assert (tmp_path / "died").exists()
    same_batch(result, in_threads)


def test_a_series_that_kills_every_worker_ends_the_batch_keeping_the_others(table, in_threads, monkeypatch):
    monkeypatch.setattr(batch_series, "forecast_series", die)
    monkeypatch.delenv("MORVANE_TEST_DIE_ONCE", raising=False)
    with pytest.raises(BatchInterrupted, match="a worker process of the pool died twice") as raised:
        fit_predict_many(table, "store", OPTIONS, periods=10, backend=ProcessBackend(2, partition_size=1),
                         progress=False)
    assert isinstance(raised.value.__cause__, BackendLost)
    result = raised.value.result
    fits = result.fits.set_index("store")
    assert fits.loc["m", "error"].startswith("BatchInterrupted: not fitted")
    # What was reported before the second loss is kept as the threads made it.
    finished = fits.index[~fits["error"].str.startswith("BatchInterrupted")]
    assert raised.value.n_finished == len(finished)
    expected = in_threads.forecast[in_threads.forecast["store"].isin(finished)].reset_index(drop=True)
    assert len(result.forecast) == len(expected)
    if len(expected):
        pd.testing.assert_frame_equal(result.forecast, expected, check_exact=True)


@pytest.mark.parametrize("arguments, message", [
    (dict(workers=0), "workers"),
    (dict(partition_size=0), "partition_size"),
    (dict(start_method="teleport"), "start_method must be one of"),
])
def test_bad_pool_options_are_refused_naming_them(arguments, message):
    with pytest.raises(ValueError, match=message):
        ProcessBackend(**arguments)


def test_a_pool_runs_only_inside_its_with_block(table):
    tasks = batch_series.SeriesTasks(table=table, rows=[np.arange(3)], ids=["z"], settings=None)
    with pytest.raises(RuntimeError, match="inside its with block"):
        ProcessBackend(2).run(tasks, [0], lambda positions, results: None)
