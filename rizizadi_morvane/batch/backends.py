"""Where the tasks of a batch run: the interface every backend follows, and threads.

A backend is a context manager (entering it connects to whatever it runs on and fixes
`workers`) with one method, :meth:`Backend.run`, which runs the given tasks (the series of a
batch, the cut-offs of a backtest: see :class:`Tasks`) and reports each result as it arrives. A
backend that loses what it runs on for good raises :class:`BackendLost`; the results it
reported until then are kept. The local pools of threads and of processes are here; the Dask
backend is in :mod:`.cluster`. A new backend is one class with the same three members.
"""
from __future__ import annotations

import math
import multiprocessing
import sys
from concurrent.futures import FIRST_COMPLETED, Future, ProcessPoolExecutor, ThreadPoolExecutor, as_completed, wait
from concurrent.futures.process import BrokenProcessPool
from typing import Any, Callable, Dict, List, Optional, Protocol, Sequence

from .. import checks
from ..resources import available_cores

# done(positions, results): the results of the tasks at `positions`, one each.
Done = Callable[[Sequence[int], List[Any]], None]

# The partitions of a pool of processes: each of 1 / (PARTITION_SHARE x workers) of the tasks
# left, at most MAX_PARTITION_SIZE tasks, and at most IN_FLIGHT_PER_WORKER per worker sent ahead
# of their turn (each holds a copy of its rows).
PARTITION_SHARE = 2
MAX_PARTITION_SIZE = 200
IN_FLIGHT_PER_WORKER = 2


class Settings(Protocol):
    """What all the tasks of a :class:`Tasks` share: small, and picklable, so that it travels
    to a cluster's workers with every partition."""

    def run_part(self, payload: Any, labels: Sequence[Any]) -> List[Any]:
        """Run the tasks named `labels` from their `payload` (on a worker), one result each."""


class Tasks(Protocol):
    """Numbered tasks, each giving one result, as a backend runs them: here one at a time, or
    elsewhere in partitions (their data, `payload`, sent ahead; what they share, `settings`,
    with the task)."""

    settings: Settings

    def __len__(self) -> int:
        """Number of tasks."""

    def run(self, i: int) -> Any:
        """Run task `i` here; its result."""

    def payload(self, positions: Sequence[int]) -> Any:
        """The data the tasks at `positions` read, for :meth:`Settings.run_part`."""

    def labels(self, positions: Sequence[int]) -> List[Any]:
        """What names the tasks at `positions` for :meth:`Settings.run_part` (series ids, cut-offs)."""

    def failed(self, i: int, error: str) -> Any:
        """The result of task `i` when the backend could not run it, for the reason `error`
        (:func:`~.series.error_text`)."""


class BackendLost(RuntimeError):
    """Raised by :meth:`Backend.run` when what it runs on is gone for good (every worker of a
    cluster dead, its scheduler unreachable), so that the tasks not yet reported cannot be run.
    The message says what was lost; the tasks reported until then stay reported.
    """


class Backend(Protocol):
    """What :func:`~rizizadi_morvane.batch.fit_predict_many` and
    :func:`~rizizadi_morvane.backtest.backtest` need of a backend."""

    name: str
    workers: int

    def __enter__(self) -> "Backend":
        """Connect (where there is anything to connect to) and set `workers`."""

    def __exit__(self, *exc_info: Any) -> None:
        """Release what `__enter__` took."""

    def run(self, tasks: Tasks, todo: Sequence[int], done: Done) -> None:
        """Run the tasks at positions `todo`, calling `done` as results arrive.

        Raises :class:`BackendLost` when the tasks left cannot be run any more.
        """


class ThreadBackend:
    """A pool of threads in this process.

    The native fit releases the interpreter lock, so the threads' fits run on separate cores;
    the Python work around each fit holds it. With one worker the tasks run one after another
    in the calling thread.

    Parameters
    ----------
    workers : int, optional
        Threads; default: the cores this process may use.
    """

    name = "threads"

    def __init__(self, workers: Optional[int] = None) -> None:
        self.workers = checks.optional_count(workers, "workers", minimum=1) or available_cores()

    def __enter__(self) -> "ThreadBackend":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        return None

    def run(self, tasks: Tasks, todo: Sequence[int], done: Done) -> None:
        if self.workers == 1:
            # No pool: the same work, without the hand-over between threads.
            for i in todo:
                done([i], [tasks.run(i)])
            return
        with ThreadPoolExecutor(max_workers=self.workers, thread_name_prefix="morvane-fit") as pool:
            pending = {pool.submit(tasks.run, i): i for i in todo}
            try:
                for future in as_completed(pending):
                    done([pending[future]], [future.result()])
            except BaseException:
                for future in pending:
                    future.cancel()
                raise


class ProcessBackend:
    """A pool of worker processes on this machine, each running a partition of the tasks at a
    time.

    A fit is native code with Python around it (checks, preparation, the forecast's frames);
    threads share one interpreter lock for that Python, processes do not, so a batch whose
    Python work is a large part of each fit (most are) runs faster on processes. The pool is
    started for each :meth:`run`. Forked workers (the default on Linux) start with the tasks
    themselves, as this process holds them, and run each one as this process would
    (:meth:`Tasks.run`); only the positions of the tasks go to them. Workers started otherwise
    are sent each partition's data (:meth:`Tasks.payload`, with what the tasks share,
    :attr:`Tasks.settings`). Partitions are large first and ever smaller after them
    (:meth:`partitions`), so that the workers finish together; their results come back as they
    finish and every task's result is reported at its own position, so the results are those of
    the threads, in the same order. An exception a task raises is raised here, as the threads
    raise it. A worker that dies takes the partitions that were running with it: the pool is
    started again and the tasks not yet reported run again, once; a second loss raises
    :class:`BackendLost`.

    Parameters
    ----------
    workers : int, optional
        Processes; default: the cores this process may use.
    partition_size : int, optional
        Tasks per partition; by default a share of the tasks left (:meth:`partitions`).
    start_method : {'fork', 'forkserver', 'spawn'}, optional
        How the workers start (:mod:`multiprocessing`). Default 'fork' on Linux, where a worker
        starts in milliseconds with everything this process holds, else 'spawn'.
    """

    name = "processes"

    def __init__(self, workers: Optional[int] = None, partition_size: Optional[int] = None,
                 start_method: Optional[str] = None) -> None:
        self.workers = checks.optional_count(workers, "workers", minimum=1) or available_cores()
        self.partition_size = checks.optional_count(partition_size, "partition_size", minimum=1)
        methods = multiprocessing.get_all_start_methods()
        if start_method is None:
            start_method = "fork" if sys.platform.startswith("linux") and "fork" in methods else "spawn"
        if start_method not in methods:
            raise ValueError("start_method must be one of %s on this platform, not %r"
                             % (", ".join(repr(m) for m in methods), start_method))
        self.start_method = start_method
        self._pool: Optional[ProcessPoolExecutor] = None
        self._entered = False

    def __enter__(self) -> "ProcessBackend":
        self._entered = True
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self._stop()
        self._entered = False

    def run(self, tasks: Tasks, todo: Sequence[int], done: Done) -> None:
        if not self._entered:
            raise RuntimeError("a ProcessBackend runs tasks inside its with block")
        partitions = self.partitions(todo)
        for _ in range(2):
            if not partitions:
                return
            # A new pool: after a worker died, its partitions and those that were waiting run on it.
            self._start(tasks)
            partitions = self._run_partitions(tasks, partitions, done)
        if not partitions:
            return
        raise BackendLost("a worker process of the pool died twice while fitting (the second time with %d tasks "
                          "not yet reported)" % sum(len(p) for p in partitions))

    def _start(self, tasks: Tasks) -> None:
        self._stop()
        context = multiprocessing.get_context(self.start_method)
        # A forked worker starts with the tasks as this process holds them (the arguments of
        # its start are not pickled), and keeps them for the partitions it runs.
        inherit = self.start_method == "fork"
        self._pool = ProcessPoolExecutor(self.workers, mp_context=context, initializer=_adopt if inherit else None,
                                         initargs=(tasks,) if inherit else ())
        self._inherited = inherit

    def _stop(self) -> None:
        if self._pool is not None:
            self._pool.shutdown(wait=True, cancel_futures=True)
            self._pool = None

    def partitions(self, todo: Sequence[int]) -> List[List[int]]:
        """The tasks `todo` in partitions, in order: of `partition_size` each when it is given;
        else each of a share of the tasks left (1 / (:data:`PARTITION_SHARE` x workers)), so that
        the first are large (fewer to send) and the last small (the workers finish together),
        from :data:`MAX_PARTITION_SIZE` down to one task."""
        todo = list(todo)
        if self.partition_size:
            return [todo[start:start + self.partition_size] for start in range(0, len(todo), self.partition_size)]
        out, start = [], 0
        while start < len(todo):
            size = min(max(math.ceil((len(todo) - start) / (PARTITION_SHARE * self.workers)), 1), MAX_PARTITION_SIZE)
            out.append(todo[start:start + size])
            start += size
        return out

    def _submit(self, tasks: Tasks, positions: List[int]) -> Future:
        if self._inherited:
            return self._pool.submit(_run_adopted, positions)
        return self._pool.submit(tasks.settings.run_part, tasks.payload(positions), tasks.labels(positions))

    def _run_partitions(self, tasks: Tasks, partitions: List[List[int]], done: Done) -> List[List[int]]:
        """Run the partitions, a few per worker at a time (data sent to the workers is made as
        they go, so that the batch's rows are not all copied at once); the partitions that were
        lost with a worker."""
        waiting = list(reversed(partitions))
        running: Dict[Future, List[int]] = {}
        lost: List[List[int]] = []
        try:
            while waiting or running:
                while waiting and len(running) < IN_FLIGHT_PER_WORKER * self.workers and not lost:
                    positions = waiting.pop()
                    try:
                        future = self._submit(tasks, positions)
                    except BrokenProcessPool:
                        lost.append(positions)
                        continue
                    running[future] = positions
                finished, _ = wait(running, return_when=FIRST_COMPLETED)
                for future in finished:
                    positions = running.pop(future)
                    try:
                        results = future.result()
                    except BrokenProcessPool:
                        lost.append(positions)
                        continue
                    done(positions, results)
                if lost:
                    # The pool is broken: whatever is still running was lost with it.
                    lost += [running.pop(future) for future in list(running)]
                    lost += list(reversed(waiting))
                    waiting = []
        except BaseException:
            for future in running:
                future.cancel()
            raise
        return lost


# The tasks of the pool a forked worker belongs to: set once, when it starts (_adopt), in the
# worker's own memory.
_ADOPTED: Optional[Tasks] = None


def _adopt(tasks: Tasks) -> None:
    global _ADOPTED
    _ADOPTED = tasks


def _run_adopted(positions: Sequence[int]) -> List[Any]:
    """The results of the adopted tasks at `positions`, in a forked worker."""
    return [_ADOPTED.run(i) for i in positions]


def checked_backend(backend: Any) -> Backend:
    """`backend` when it has what a backend needs (:class:`Backend`), else a TypeError naming it."""
    missing = [name for name in ("name", "workers", "run", "__enter__", "__exit__") if not hasattr(backend, name)]
    if missing:
        raise TypeError("backend must be a ThreadBackend, a ProcessBackend, a DaskBackend or another Backend (with "
                        "name, workers, run and the context manager's methods), not %s, which lacks %s"
                        % (type(backend).__name__, ", ".join(missing)))
    return backend
