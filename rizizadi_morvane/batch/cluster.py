"""The Dask backend: the series of a batch fitted on the workers of a ``dask.distributed`` cluster.

The series go to the workers in partitions of many series each, so that the cost of a task
(scheduling, moving its rows) is shared by many fits; the rows are scattered straight to the
workers and the tasks only name them.
"""
from __future__ import annotations

import asyncio
import math
from typing import Sequence

from .. import checks
from .backends import Done
from .series import SeriesTasks, forecast_partition

# Partitions sent to a cluster: about this many per worker thread, so that a slow partition at
# the end does not leave the other workers idle for long, and at most this many series each.
PARTITIONS_PER_THREAD = 8
MAX_PARTITION_SIZE = 200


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
        Seconds to wait for the scheduler, and for the cluster to have a worker.
    """

    name = "dask"

    def __init__(self, client=None, scheduler=None, partition_size=None, connect_timeout=10.0):
        if client is not None and scheduler is not None:
            raise ValueError("give a Dask client or a scheduler address, not both")
        self.partition_size = checks.optional_count(partition_size, "partition_size", minimum=1)
        self.connect_timeout = checks.positive(connect_timeout, "connect_timeout")
        self.client, self.scheduler = client, scheduler
        self.workers = 0
        self._opened = False

    def __enter__(self):
        distributed = _distributed()
        if self.client is not None:
            if not isinstance(self.client, distributed.Client):
                raise TypeError("client must be a distributed.Client, not %s" % type(self.client).__name__)
            if self.client.status not in ("running", "connecting", "newly-created"):
                raise ConnectionError("the Dask client given is %s; connect it to a scheduler first"
                                      % self.client.status)
            where = self.client.scheduler.address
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
            where = self.scheduler
        try:
            self.client.wait_for_workers(1, timeout=self.connect_timeout)
        except (OSError, asyncio.TimeoutError) as error:
            self.__exit__()
            raise ConnectionError("the Dask cluster at %r has no worker (waited %g s): %s"
                                  % (where, self.connect_timeout, error)) from None
        workers = self.client.scheduler_info().get("workers", {})
        self.workers = max(sum(int(w.get("nthreads", 1)) for w in workers.values()), 1)
        return self

    def __exit__(self, *exc_info):
        if self._opened:
            self.client.close()
            self._opened = False

    def run(self, tasks: SeriesTasks, todo: Sequence[int], done: Done) -> None:
        if not todo:
            return
        distributed = _distributed()
        client = self.client
        size = self.partition_size or min(
            max(math.ceil(len(todo) / (PARTITIONS_PER_THREAD * self.workers)), 1), MAX_PARTITION_SIZE)
        partitions = [list(todo[start:start + size]) for start in range(0, len(todo), size)]
        payloads = [(tasks.history(part), tasks.future_of(part)) for part in partitions]
        data = client.scatter(payloads, hash=False)
        settings = tasks.settings()
        futures = [client.submit(_partition_task, payload, [tasks.ids[i] for i in part], settings, pure=False)
                   for payload, part in zip(data, partitions)]
        index = {future.key: n for n, future in enumerate(futures)}
        try:
            for finished in distributed.as_completed(futures, loop=client.loop):
                n = index[finished.key]
                try:
                    pairs = finished.result()
                except Exception as error:
                    part = partitions[n]
                    raise RuntimeError("a partition of %d series (from %s=%r) failed on the cluster: %s: %s"
                                       % (len(part), tasks.id_column, tasks.ids[part[0]],
                                          type(error).__name__, error)) from error
                done(partitions[n], pairs)
        finally:
            client.cancel(futures + list(data))


def _partition_task(payload, ids, settings):
    rows, future = payload
    return forecast_partition(rows, future, ids, settings)

