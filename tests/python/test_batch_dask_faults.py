"""Many series on a Dask cluster that loses a worker, or the whole cluster, mid-batch.

The clusters are local clusters of one-thread worker processes, each watched by a nanny that
starts a new worker when one dies. The faults come at known points: a worker kills its own
process (SIGKILL, as the kernel's out-of-memory killer would) when it starts fitting a chosen
series, or the test kills every worker, or closes the cluster, once a chosen number of series
have been reported. The tests whose faults the cluster survives share one cluster; the others
start their own. No worker process may outlive its cluster.
"""
import contextlib
import functools
import importlib
import logging
import os
import signal
import threading
import time

import pandas as pd
import pytest

from rizizadi_morvane.batch import BatchInterrupted, DaskBackend, fit_predict_many
from rizizadi_morvane.batch import run as batch_run
from rizizadi_morvane.batch.cluster import TASK_RETRIES
from rizizadi_morvane.cli import main

from batch_tables import daily_series, long_table

distributed = pytest.importorskip("distributed")
dask = pytest.importorskip("dask")
psutil = pytest.importorskip("psutil")  # a dependency of distributed

OPTIONS = dict(seed=5, uncertainty_samples=40, n_changepoints=4)
PERIODS = 9
# Eight series to fit, and one with a single row, which fails in its fit like any series.
SERIES = [("s%d" % n, 50 + 9 * n, 20 + n) for n in range(8)]
BROKEN = "one-row"
COMPARED = ["store", "ok", "error", "rows_used", "optimizer", "status", "n_iterations"]
# How long a batch waits for a cluster without workers: short where the cluster is gone for
# good, long where a nanny is starting a new worker (which takes seconds on a loaded machine).
GONE_TIMEOUT = 2.0
RESTART_TIMEOUT = 60.0
# A batch that stops must end; these tests only fail, rather than hang, if it does not. The
# bound is far above anything the code waits for (a few times GONE_TIMEOUT, and the nannies'
# restarts of workers), so a slow shared machine cannot trip it.
HANG_BOUND = 300.0


@pytest.fixture(scope="module")
def table():
    return pd.concat([long_table(SERIES[:5]), daily_series(BROKEN, 30, 1).head(1), long_table(SERIES[5:])],
                     ignore_index=True).sample(frac=1.0, random_state=8).reset_index(drop=True)


@pytest.fixture(scope="module")
def in_threads(table):
    return fit_predict_many(table, "store", OPTIONS, periods=PERIODS, workers=2, progress=False)


def worker_processes():
    """This process's children that are live Dask worker processes (started by spawn)."""
    found = set()
    for child in psutil.Process().children(recursive=True):
        try:
            if child.status() != psutil.STATUS_ZOMBIE and "spawn_main" in " ".join(child.cmdline()):
                found.add(child.pid)
        except psutil.NoSuchProcess:
            pass
    return found


@contextlib.contextmanager
def local_cluster(n_workers=2, allowed_failures=3):
    """A local cluster of one-thread worker processes and a client of its address; closed
    after, checking that none of its worker processes is left."""
    before = worker_processes()
    # The scheduler reads how often a task may kill its workers when it starts.
    with dask.config.set({"distributed.scheduler.allowed-failures": allowed_failures}):
        cluster = distributed.LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                                           dashboard_address=None, silence_logs=logging.CRITICAL)
    # A client of the scheduler's address, as for a remote cluster: closing the cluster loses
    # its connection rather than closing it.
    client = distributed.Client(cluster.scheduler_address, timeout=10, set_as_default=False)
    try:
        yield cluster, client
    finally:
        client.close(timeout=10)
        cluster.close()
    deadline = time.monotonic() + 60.0  # the nannies stop their workers in the background
    while worker_processes() - before and time.monotonic() < deadline:
        time.sleep(0.2)
    assert worker_processes() - before == set()


@pytest.fixture(scope="module")
def shared_client():
    """A cluster for the tests whose faults it survives (starting one costs seconds)."""
    with local_cluster() as (_, client):
        yield client


@pytest.fixture
def start_cluster():
    """Start clusters of their own for the tests that take them down."""
    with contextlib.ExitStack() as stack:
        yield lambda **options: stack.enter_context(local_cluster(**options))


def ends_within(seconds, function):
    """function(), run in a thread; fails the test if it has not ended within `seconds`."""
    outcome = {}

    def target():
        try:
            outcome["value"] = function()
        except BaseException as error:  # handed to the test's thread
            outcome["error"] = error

    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), "the batch did not end within %g s" % seconds
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def assert_as_in_threads(result, in_threads, stores=None):
    """The forecasts and per-series records (but the timings) of `stores`, by default all, are
    the threads backend's to the bit; no other series has a forecast."""
    stores = in_threads.fits["store"] if stores is None else list(stores)
    rows = in_threads.fits["store"].isin(stores)
    pd.testing.assert_frame_equal(result.fits[COMPARED][rows], in_threads.fits[COMPARED][rows])
    expected = in_threads.forecast[in_threads.forecast["store"].isin(stores)].reset_index(drop=True)
    pd.testing.assert_frame_equal(result.forecast, expected, check_exact=True)


class OnWorkers(distributed.WorkerPlugin):
    """On every worker, and every worker started later: `module.name` replaced by
    ``make(original)``, the original put back when the plugin is unregistered."""

    def __init__(self, module, name, make):
        self.module, self.name, self.make = module, name, make

    def setup(self, worker):
        module = importlib.import_module(self.module)
        self.original = getattr(module, self.name)
        setattr(module, self.name, self.make(self.original))

    def teardown(self, worker):
        setattr(importlib.import_module(self.module), self.name, self.original)


@contextlib.contextmanager
def on_workers(client, module, name, make):
    """OnWorkers on the cluster of `client` for the duration of the block."""
    # register_plugin since distributed 2023.9; register_worker_plugin before.
    register = getattr(client, "register_plugin", None) or client.register_worker_plugin
    register(OnWorkers(module, name, make), name="test-fault")
    try:
        yield
    finally:
        client.unregister_worker_plugin("test-fault")


def kill_fitting(victim, marker, fit):
    """A fit that kills its worker's process when it fits series `victim`: every time, or
    only the first time anywhere in the cluster when a `marker` file is given (it then holds
    the killed process's id)."""

    def fit_or_die(definition, history, **options):
        if history["store"].iloc[0] == victim:
            if marker is None:
                os.kill(os.getpid(), signal.SIGKILL)
            try:
                handle = os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
            except FileExistsError:  # killed once already
                pass
            else:
                os.write(handle, str(os.getpid()).encode())
                os.close(handle)
                os.kill(os.getpid(), signal.SIGKILL)
        return fit(definition, history, **options)

    return fit_or_die


def kill_on_fit(client, victim, marker=None):
    return on_workers(client, "rizizadi_morvane.batch.series", "fit_definition",
                      functools.partial(kill_fitting, victim, marker))


def raising_partition(victim, tries, forecast_partition):
    """A partition's task that raises (outside any series' own guard) when its partition
    holds series `victim`, noting each try as a line of the file `tries`."""

    def forecast_or_raise(rows, future, ids, settings):
        if victim in ids:
            with open(tries, "a") as note:
                note.write("try\n")
            raise RuntimeError("in the test: a task that fails")
        return forecast_partition(rows, future, ids, settings)

    return forecast_or_raise


def fit_on(client, table, partition_size):
    """The batch on the cluster of `client`, waiting as long as a nanny may take to start a
    worker in place of a dead one."""
    return ends_within(HANG_BOUND, lambda: fit_predict_many(
        table, "store", OPTIONS, periods=PERIODS, client=client, partition_size=partition_size,
        connect_timeout=RESTART_TIMEOUT, progress=False))


@pytest.mark.parametrize("victim, partition_size", [
    ("s0", 1),  # the first series sent: killed before anything is finished
    ("s4", 3),  # mid-batch, in the middle of a partition whose first series are fitted already
])
def test_a_killed_worker_is_replaced_and_the_results_are_unchanged(shared_client, table, in_threads, tmp_path,
                                                                   victim, partition_size):
    marker = tmp_path / "killed"
    with kill_on_fit(shared_client, victim, str(marker)):
        result = fit_on(shared_client, table, partition_size)
    killed = int(marker.read_text())  # the fault happened...
    assert killed not in shared_client.run(os.getpid).values()  # ...to a worker now gone
    assert_as_in_threads(result, in_threads)


def test_rows_that_cannot_be_scattered_are_sent_again(shared_client, table, in_threads, monkeypatch):
    # A worker dying while the rows are on their way makes the scatter fail with a closed
    # connection; the partitions are sent again and nothing else changes.
    calls = []
    real_scatter = shared_client.scatter

    def scatter_failing_once(data, **kwargs):
        calls.append(len(data))
        if len(calls) == 1:
            raise distributed.comm.CommClosedError("in the test: a worker died during the scatter")
        return real_scatter(data, **kwargs)

    monkeypatch.setattr(shared_client, "scatter", scatter_failing_once)
    result = fit_on(shared_client, table, 2)
    assert calls == [5, 5]  # nine series, two to a partition, scattered again as a whole
    assert_as_in_threads(result, in_threads)


def test_a_result_slower_than_the_timeout_is_waited_for_not_sent_again(shared_client, table, in_threads,
                                                                       monkeypatch):
    # Fetching a finished partition's result times out (as when it is large, or being made
    # again after its worker died) the first time; the batch fetches it again rather than
    # sending the partition a second time.
    submitted, fetches = [], []
    real_submit, real_result = shared_client.submit, distributed.Future.result

    def counting_submit(function, *args, **kwargs):
        submitted.append(args[1])
        return real_submit(function, *args, **kwargs)

    def result_late_once(future, timeout=None):
        fetches.append(timeout)
        if len(fetches) == 1:
            raise TimeoutError("in the test: the result is late")
        return real_result(future, timeout=timeout)

    monkeypatch.setattr(shared_client, "submit", counting_submit)
    monkeypatch.setattr(distributed.Future, "result", result_late_once)
    result = fit_on(shared_client, table, 3)
    assert len(submitted) == 3 and len(fetches) == 4  # three partitions, one fetched twice
    assert RESTART_TIMEOUT * 2 in fetches  # and the second time with more patience
    assert_as_in_threads(result, in_threads)


def test_a_task_that_raises_is_retried_then_its_series_are_recorded_as_failed(shared_client, table, in_threads,
                                                                             tmp_path):
    tries = tmp_path / "tries"
    with on_workers(shared_client, "rizizadi_morvane.batch.series", "forecast_partition",
                    functools.partial(raising_partition, "s3", str(tries))):
        result = fit_on(shared_client, table, 3)
    assert tries.read_text().count("try") == 1 + TASK_RETRIES
    stores = list(in_threads.fits["store"])  # in the order of the partitions, three to each
    start = stores.index("s3") // 3 * 3
    partition = result.fits["store"].isin(stores[start:start + 3])
    assert list(result.fits.loc[partition, "error"]) == 3 * [
        "RuntimeError: in the test: a task that fails (on the Dask cluster, fitting this series' partition)"]
    assert_as_in_threads(result, in_threads, result.fits.loc[~partition, "store"])


def test_a_series_that_kills_every_worker_fails_alone_and_does_not_loop(start_cluster, table, in_threads):
    # The scheduler fails a task whose workers died allowed_failures + 1 times (KilledWorker);
    # none allowed here, to spare the test the restarts. Its first death, with its rows only
    # scattered, loses the rows and is the batch's to handle; sent again with the rows inside
    # the task, it is the scheduler's. As in Dask, a worker's death counts against every task
    # it held, so a partition queued behind the killer on the same worker may fail with it:
    # each other series is checked to be either as the threads give it or failed so.
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}):
        _, client = start_cluster(allowed_failures=0)
        with kill_on_fit(client, "s2"):
            result = fit_on(client, table, 1)
    fits = result.fits.set_index("store")
    assert fits.loc["s2", "error"].startswith("KilledWorker: ")
    assert fits.loc["s2", "error"].endswith("(on the Dask cluster, fitting this series' partition)")
    blamed = fits.index[fits["error"].str.startswith("KilledWorker: ")]
    assert_as_in_threads(result, in_threads, fits.index.drop(blamed))


class StopsAfter:
    """A backend that lends everything to a Dask backend and, once `after` series have been
    reported, calls `stop` (which takes the cluster down): a fault at a known point."""

    def __init__(self, inner, after, stop):
        self.inner, self.after, self.stop = inner, after, stop
        self.reported = []

    @property
    def name(self):
        return self.inner.name

    @property
    def workers(self):
        return self.inner.workers

    def __enter__(self):
        self.inner.__enter__()
        return self

    def __exit__(self, *exc_info):
        return self.inner.__exit__(*exc_info)

    def run(self, tasks, todo, done):
        def report(positions, pairs):
            done(positions, pairs)
            self.reported.extend(tasks.ids[i] for i in positions)
            if len(self.reported) >= self.after and self.stop is not None:
                stop, self.stop = self.stop, None
                stop()

        self.inner.run(tasks, todo, report)


def cluster_stopper(how, cluster, client):
    """A function that kills every worker (leaving the scheduler), or closes the whole cluster."""
    if how == "close the cluster":
        return cluster.close
    pids = list(client.run(os.getpid).values())

    def kill_workers():
        for nanny in cluster.workers.values():
            nanny.close_gracefully()  # no new worker in place of the dead one
        for pid in pids:
            os.kill(pid, signal.SIGKILL)

    return kill_workers


# What the error says was lost: for a closed cluster, either no connection for GONE_TIMEOUT or
# the connection closed, whichever the client notices first.
LOST = {"kill every worker": "no worker for %g s" % GONE_TIMEOUT,
        "close the cluster": "its scheduler"}


@pytest.mark.parametrize("how", sorted(LOST))
def test_a_lost_cluster_raises_once_and_keeps_the_finished_series(start_cluster, table, in_threads, how):
    cluster, client = start_cluster(n_workers=1)  # one worker is enough to lose
    address = client.scheduler.address
    backend = StopsAfter(DaskBackend(client, partition_size=1, connect_timeout=GONE_TIMEOUT), 3,
                         cluster_stopper(how, cluster, client))
    with pytest.raises(BatchInterrupted) as raised:
        ends_within(HANG_BOUND, lambda: fit_predict_many(table, "store", OPTIONS, periods=PERIODS,
                                                         backend=backend, progress=False))
    interrupted = raised.value
    assert isinstance(interrupted, RuntimeError)
    assert str(interrupted).startswith("lost the Dask cluster at %r: " % address)
    assert LOST[how] in interrupted.reason
    reported = backend.reported
    assert len(reported) == 3 and interrupted.n_finished == 3
    assert "; 3 of 9 series were finished, 6 were not" in str(interrupted)
    partial = interrupted.result
    assert list(partial.fits["store"]) == list(in_threads.fits["store"])
    assert_as_in_threads(partial, in_threads, reported)  # the finished series, kept as they were
    unfinished = partial.fits.loc[~partial.fits["store"].isin(reported)]
    assert not unfinished["ok"].any()
    assert unfinished["error"].str.startswith(
        "BatchInterrupted: not fitted: lost the Dask cluster at %r: " % address).all()


def test_command_line_writes_the_finished_series_of_a_lost_cluster(start_cluster, table, in_threads, tmp_path,
                                                                   monkeypatch, capsys):
    cluster, client = start_cluster(n_workers=1)  # one worker is enough to lose
    address = client.scheduler.address
    stoppers = []

    def stopping_backend(*args, **kwargs):
        stoppers.append(StopsAfter(DaskBackend(*args, **kwargs), 3, cluster.close))
        return stoppers[-1]

    monkeypatch.setattr(batch_run, "DaskBackend", stopping_backend)
    path, output, fits = tmp_path / "stores.csv", tmp_path / "forecasts.csv", tmp_path / "fits.csv"
    table.to_csv(path, index=False)
    status = ends_within(HANG_BOUND, lambda: main([
        str(path), "--id-column", "store", "--scheduler", address, "--connect-timeout", str(GONE_TIMEOUT),
        "--partition-size", "1", "--no-progress", "--periods", str(PERIODS), "--seed", "5",
        "--uncertainty-samples", "40", "--n-changepoints", "4", "--output", str(output),
        "--fits-output", str(fits)]))
    assert status == 2
    out, err = capsys.readouterr()
    assert err.count("\n") == 1 and err.startswith("error: lost the Dask cluster at %r: " % address)
    assert "3 of 9 series were finished, 6 were not" in err
    reported = stoppers[0].reported
    fitted = [store for store in reported if store != BROKEN]
    assert "wrote %s (forecast, %d rows)" % (output, len(fitted) * PERIODS) in out
    assert "wrote %s (per-series fits, 9 rows)" % fits in out
    written = pd.read_csv(fits)
    assert list(written["store"]) == list(in_threads.fits["store"])
    assert sorted(written.loc[written["ok"], "store"]) == sorted(fitted)
    assert written.loc[~written["store"].isin(reported), "error"].str.startswith(
        "BatchInterrupted: not fitted").all()
    forecast = pd.read_csv(output, parse_dates=["ds"])
    assert list(pd.unique(forecast["store"])) == [s for s in in_threads.fits["store"] if s in fitted]
