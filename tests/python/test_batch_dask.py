"""Many series on a Dask cluster: a local cluster of two worker processes, started here."""
import logging
import socket

import pandas as pd
import pytest

from rizizadi_morvane import ModelDefinition
from rizizadi_morvane.backtest import backtest
from rizizadi_morvane.batch import series as batch_series
from rizizadi_morvane.batch import DaskBackend, fit_predict_many

from batch_tables import daily_series, long_table

distributed = pytest.importorskip("distributed")

OPTIONS = dict(seed=7, uncertainty_samples=60, n_changepoints=5)
SERIES = [("z", 130, 1), ("a", 60, 2), ("m", 90, 3), ("b", 45, 4), ("k", 70, 5), ("c", 110, 6), ("q", 50, 7)]
COMPARED = ["store", "ok", "error", "rows_used", "optimizer", "status", "n_iterations"]


@pytest.fixture(scope="module")
def client():
    # Worker processes, as on a real cluster: the series and the code travel between processes.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=logging.ERROR) as cluster:
        with distributed.Client(cluster, set_as_default=False) as connected:
            yield connected


@pytest.fixture(scope="module")
def table():
    bad = daily_series("broken", 30, 8).head(1)  # one row: fails, and must not stop the others
    return pd.concat([long_table(SERIES[:3]), bad, long_table(SERIES[3:])], ignore_index=True).sample(
        frac=1.0, random_state=3).reset_index(drop=True)


@pytest.fixture(scope="module")
def in_threads(table):
    return fit_predict_many(table, "store", OPTIONS, periods=12, workers=2, progress=False)


@pytest.mark.parametrize("partition_size", [None, 3])
def test_cluster_gives_what_the_threads_give(client, table, in_threads, partition_size, monkeypatch):
    submitted = []
    real_submit = client.submit

    def counting_submit(function, *args, **kwargs):
        submitted.append(args[1])  # the series ids of the task
        return real_submit(function, *args, **kwargs)

    monkeypatch.setattr(client, "submit", counting_submit)
    result = fit_predict_many(table, "store", OPTIONS, periods=12, client=client,
                              partition_size=partition_size, progress=False)
    assert result.backend == "dask" and result.workers == 2
    pd.testing.assert_frame_equal(result.forecast, in_threads.forecast, check_exact=True)
    pd.testing.assert_frame_equal(result.fits[COMPARED], in_threads.fits[COMPARED])
    assert list(result.fits["store"]) == list(pd.unique(table["store"]))
    assert "at least two" in result.fits.set_index("store").loc["broken", "error"]
    assert [s for ids in submitted for s in ids] == list(pd.unique(table["store"]))
    if partition_size is not None:
        # Eight series, three to a task: three tasks, not one per series.
        assert [len(ids) for ids in submitted] == [3, 3, 2]


def test_scheduler_address_connects_for_the_call(client, table, in_threads):
    address = client.scheduler.address
    result = fit_predict_many(table, "store", OPTIONS, periods=12, scheduler=address, progress=False)
    pd.testing.assert_frame_equal(result.forecast, in_threads.forecast, check_exact=True)
    assert client.status == "running"  # the caller's own client is left alone


def unused_address():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return "tcp://127.0.0.1:%d" % port


def test_unreachable_scheduler_is_named_before_any_work(table, monkeypatch):
    fitted = []
    monkeypatch.setattr(batch_series, "forecast_series", lambda *a, **k: fitted.append(a))
    address = unused_address()
    with pytest.raises(ConnectionError, match="cannot reach the Dask scheduler at '%s'" % address):
        fit_predict_many(table, "store", OPTIONS, periods=3, scheduler=address, connect_timeout=1.0,
                         progress=False)
    assert fitted == []


def test_a_closed_client_is_refused(client, table):
    closed = distributed.Client(client.scheduler.address, set_as_default=False)
    closed.close()
    with pytest.raises(ConnectionError, match="closed"):
        fit_predict_many(table, "store", OPTIONS, periods=3, client=closed, progress=False)


def test_a_backtest_runs_its_cutoffs_on_the_cluster(client, monkeypatch):
    history = daily_series("z", 70, 1)
    model = ModelDefinition(**OPTIONS)
    in_threads = backtest(model, history, horizon=7, initial=35, period=7, workers=2, progress=False)
    submitted = []
    real_submit = client.submit

    def counting_submit(function, *args, **kwargs):
        submitted.append(args[1])  # the cut-offs of the task
        return real_submit(function, *args, **kwargs)

    monkeypatch.setattr(client, "submit", counting_submit)
    on_cluster = backtest(model, history, horizon=7, initial=35, period=7, progress=False,
                          backend=DaskBackend(client=client, partition_size=2))
    pd.testing.assert_frame_equal(on_cluster, in_threads, check_exact=True)
    assert submitted == [[35, 42], [49, 56], [63]]  # numbers of training observations, two to a task


def test_backtests_of_many_series_give_on_the_cluster_what_they_give_in_threads(client, table):
    from rizizadi_morvane import BacktestWarning
    from rizizadi_morvane.backtest import backtest_many

    runs = []
    for where in (dict(client=client, partition_size=3), dict(workers=2)):
        with pytest.warns(BacktestWarning, match="store='broken'"):
            runs.append(backtest_many(table, "store", OPTIONS, horizon=5, n_windows=2, progress=False, **where))
    pd.testing.assert_frame_equal(runs[0], runs[1], check_exact=True)
    assert list(pd.unique(runs[0]["store"])) == [s for s in pd.unique(table["store"]) if s != "broken"]
