"""The Dask backend: the series of a batch (or the cut-offs of a backtest) fitted on the workers
of a ``dask.distributed`` cluster.

The series go to the workers in partitions of many series each, so that the cost of a task
(scheduling, moving its rows) is shared by many fits; the rows are scattered straight to the
workers and the tasks only name them. A backtest's cut-offs go the same way, each partition
with the rows its cut-offs read.

A worker that dies takes its running tasks and the rows scattered to it along: the lost tasks
run again on the other workers (or on the worker a nanny starts in its place), their rows sent
again where needed, and the batch ends with the same results as without the fault. A cluster
that has no worker, or whose scheduler cannot be reached, for longer than `connect_timeout`
ends the batch with :class:`~.backends.BackendLost`, keeping the series finished until then.
"""
from __future__ import annotations

import asyncio
import math
import queue
import time
from typing import Any, Optional, Sequence

from .. import checks
from .backends import BackendLost, Done, Tasks
from .series import error_text

# Partitions sent to a cluster: about this many per worker thread, so that a slow partition at
# the end does not leave the other workers idle for long, and at most this many series each.
PARTITIONS_PER_THREAD = 8
MAX_PARTITION_SIZE = 200
# Extra runs of a task that raised (outside the per-series guard, which records a series' own
# errors): a worker short of memory, a transient error moving data. A worker's death is not an
# error of the task; the scheduler runs the task again elsewhere by itself.
TASK_RETRIES = 2
# Times a lost partition is sent again before its series are recorded as failed. Its rows die
# with a worker at most once (it is then sent with them inside the task, and the scheduler
# handles later deaths); later losses are of the connection to the scheduler, each one after
# the cluster came back within connect_timeout.
MAX_RESENDS = 3
# Seconds between looks at the cluster's health while no result arrives.
POLL_SECONDS = 0.5


def _distributed():
    try:
        import distributed
    except ImportError:
        raise ImportError("fitting on a Dask cluster needs dask.distributed: "
                          "pip install 'rizizadi-morvane[dask]'") from None
    return distributed


class DaskBackend:
    """A Dask cluster, reached through a client or a scheduler's address.

    Parameters
    ----------
    client : distributed.Client, optional
        A connected client; it is left open.
    scheduler : str, optional
        Address of a scheduler ('tcp://host:8786'), connected to for the batch and closed after.
    partition_size : int, optional
        Series per task; by default about eight tasks per worker thread, at most 200 series each.
    connect_timeout : float
        Seconds to wait for the scheduler, and for the cluster to have a worker: at the start,
        and again whenever, during the batch, every worker is gone or the connection to the
        scheduler is lost, before giving up with :class:`~.backends.BackendLost`.
    """

    name = "dask"

    def __init__(self, client: Any = None, scheduler: Optional[str] = None, partition_size: Optional[int] = None,
                 connect_timeout: float = 10.0) -> None:
        if client is not None and scheduler is not None:
            raise ValueError("give a Dask client or a scheduler address, not both")
        self.partition_size = checks.optional_count(partition_size, "partition_size", minimum=1)
        self.connect_timeout = checks.positive(connect_timeout, "connect_timeout")
        self.client, self.scheduler = client, scheduler
        self.address = scheduler
        self.workers = 0
        self._opened = False

    def __enter__(self) -> "DaskBackend":
        distributed = _distributed()
        if self.client is not None:
            if not isinstance(self.client, distributed.Client):
                raise TypeError("client must be a distributed.Client, not %s" % type(self.client).__name__)
            if self.client.status not in ("running", "connecting", "newly-created"):
                raise ConnectionError("the Dask client given is %s; connect it to a scheduler first"
                                      % self.client.status)
            self.address = self.client.scheduler.address
        else:
            if not isinstance(self.scheduler, str) or not self.scheduler:
                raise TypeError("scheduler must be an address such as 'tcp://host:8786', not %r"
                                % (self.scheduler,))
            try:
                self.client = distributed.Client(self.scheduler, timeout=self.connect_timeout,
                                                 set_as_default=False)
            except (OSError, asyncio.TimeoutError, ValueError) as error:
                raise ConnectionError("cannot reach the Dask scheduler at %r (waited %g s): %s"
                                      % (self.scheduler, self.connect_timeout, error)) from None
            self._opened = True
            self.address = self.scheduler
        try:
            self.client.wait_for_workers(1, timeout=self.connect_timeout)
        except (OSError, asyncio.TimeoutError) as error:
            self.__exit__()
            raise ConnectionError("the Dask cluster at %r has no worker (waited %g s): %s"
                                  % (self.address, self.connect_timeout, error)) from None
        workers = self.client.scheduler_info().get("workers", {})
        self.workers = max(sum(int(w.get("nthreads", 1)) for w in workers.values()), 1)
        return self

    def __exit__(self, *exc_info: Any) -> None:
        if self._opened:
            self._opened = False
            try:
                self.client.close(timeout=self.connect_timeout)
            except (OSError, TimeoutError, asyncio.TimeoutError):
                pass  # the scheduler is gone already; there is nothing left to close

    def run(self, tasks: Tasks, todo: Sequence[int], done: Done) -> None:
        if not todo:
            return
        size = self.partition_size or min(
            max(math.ceil(len(todo) / (PARTITIONS_PER_THREAD * self.workers)), 1), MAX_PARTITION_SIZE)
        partitions = [list(todo[start:start + size]) for start in range(0, len(todo), size)]
        _PartitionRun(self, tasks, partitions, done).run()


class _PartitionRun:
    """The partitions of one batch on the cluster, from their sending until every one is reported.

    First, each partition's rows are scattered to a worker and a task that names them is
    submitted; both futures are held until the task's result has arrived here. When a worker
    dies, the scheduler runs the tasks it was running again on another worker, as long as
    their rows survive. The rows scattered to the dead worker do not (scattered data has only
    the copy it was sent as, and the scheduler cannot make it again), so the tasks that needed
    them come back cancelled. Those partitions are sent again from the table, which this
    process holds anyway, this time with their rows inside the task: the scheduler keeps a
    task's own data until the task is done, so from then on it alone handles the deaths of the
    workers running it, running it elsewhere and, after ``distributed.scheduler.allowed-failures``
    deaths, failing it with KilledWorker (recorded as its series' error). This keeps one copy of
    the rows on the cluster in the common case (replicating every partition to every worker
    would multiply its memory by their number), survives any number of deaths, and blames a
    series that kills every worker it runs on, not the partitions whose rows merely shared a
    worker with it.

    When the cluster cannot take work (no worker, or the connection to the scheduler lost) for
    longer than the backend's `connect_timeout`, :class:`BackendLost` is raised; the partitions
    reported until then stay reported.
    """

    def __init__(self, backend: DaskBackend, tasks: Tasks, partitions, done: Done):
        self.backend, self.client, self.tasks, self.done = backend, backend.client, tasks, done
        self.partitions = partitions
        self.settings = tasks.settings
        # Task key -> (partition number, task future, its rows: the future of their scatter, or
        # themselves when sent inside the task).
        self.held = {}
        self.unsent = list(range(len(partitions)))
        self.losses = [0] * len(partitions)
        self.patience = [backend.connect_timeout] * len(partitions)  # seconds to fetch a result
        # Futures that finished, erred or were cancelled, put here by Dask's callback thread.
        self.arrived: "queue.Queue" = queue.Queue()
        self.unusable_since = None

    def run(self):
        try:
            while self.held or self.unsent:
                if self.unsent and self.usable():
                    self.send()
                try:
                    future = self.arrived.get(timeout=POLL_SECONDS)
                except queue.Empty:
                    self.usable()  # raises once the cluster has been unusable for too long
                    continue
                self.collect(future)
        finally:
            # Released futures let the scheduler forget their tasks and rows (and drop the ones
            # not yet started); unlike a cancel, releasing needs no answer from the scheduler.
            self.held.clear()
            self.arrived = queue.Queue()

    def send(self):
        """Submit a task for each unsent partition: its rows scattered the first time, inside
        the task after a loss."""
        numbers, self.unsent = self.unsent, []
        payloads = {n: self.tasks.payload(self.partitions[n]) for n in numbers}
        first = [n for n in numbers if not self.losses[n]]
        if first:
            try:
                scattered = self.client.scatter([payloads[n] for n in first], hash=False,
                                                timeout=self.backend.connect_timeout)
            except (OSError, TimeoutError, asyncio.TimeoutError):
                # A worker died, or the scheduler went, while the rows were on their way: send
                # them again once the cluster can take them.
                self.unsent = numbers
                return
            payloads.update(zip(first, scattered))
        for n in numbers:
            labels = self.tasks.labels(self.partitions[n])
            try:
                future = self.client.submit(_partition_task, payloads[n], labels, self.settings, pure=False,
                                            retries=TASK_RETRIES)
            except Exception:
                self.usable()  # raises BackendLost if the client was closed under the submit
                raise
            self.held[future.key] = (n, future, payloads[n])
            future.add_done_callback(self.arrived.put)

    def collect(self, future):
        """Report a partition whose task has ended, or send it again if it was lost."""
        entry = self.held.pop(future.key, None)
        if entry is None:  # a future given up for a new one
            return
        n, future, _ = entry
        if future.status == "error":
            # The task raised outside the per-series guard on every try, or killed its workers
            # as often as the scheduler allows (KilledWorker).
            error = future.exception()
            self.fail(n, error_text(error, "on the Dask cluster, fitting this series' partition"))
            return
        try:
            pairs = future.result(timeout=self.patience[n])
        except (TimeoutError, asyncio.TimeoutError):
            # The result is still on its way, or being made again because the worker holding
            # it died: wait more while the cluster can work (usable() raises once it has not
            # been able to for too long), twice as long each time so that a large result is
            # not cut short forever.
            self.held[future.key] = entry
            if self.usable():
                self.patience[n] *= 2
            self.arrived.put(future)
            return
        except Exception as error:  # cancelled: its rows, or the scheduler, are gone
            self.losses[n] += 1
            if self.losses[n] > MAX_RESENDS:
                self.fail(n, error_text(error, "this series' partition was lost %d times on the Dask cluster"
                                        % self.losses[n]))
            else:
                self.unsent.append(n)
            return
        self.done(self.partitions[n], pairs)

    def fail(self, n, message):
        part = self.partitions[n]
        self.done(part, [self.tasks.failed(i, message) for i in part])

    def usable(self) -> bool:
        """Whether the cluster can take work now; raises :class:`BackendLost` once it has not
        been able to for the backend's `connect_timeout`."""
        client, wait = self.client, self.backend.connect_timeout
        lost = "lost the Dask cluster at %r" % self.backend.address
        if client.status == "running":
            try:
                workers = client.nthreads(callback_timeout=wait)
            except (OSError, TimeoutError, asyncio.TimeoutError):
                state = "no answer from its scheduler"
            else:
                if workers:
                    self.unusable_since = None
                    return True
                state = "no worker"
        elif client.status in ("closing", "closed"):
            raise BackendLost("%s: the connection to its scheduler is closed" % lost)
        else:
            state = "no connection to its scheduler"
        now = time.monotonic()
        if self.unusable_since is None:
            self.unusable_since = now
        elif now - self.unusable_since > wait:
            raise BackendLost("%s: %s for %g s" % (lost, state, wait))
        return False


def _partition_task(payload, labels, settings):
    return settings.run_part(payload, labels)

