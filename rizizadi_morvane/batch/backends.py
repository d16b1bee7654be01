"""Where the tasks of a batch run: the interface every backend follows, and threads.

A backend is a context manager (entering it connects to whatever it runs on and fixes
`workers`) with one method, :meth:`Backend.run`, which runs the given tasks (the series of a
batch, the cut-offs of a backtest: see :class:`Tasks`) and reports each result as it arrives. A
backend that loses what it runs on for good raises :class:`BackendLost`; the results it
reported until then are kept. The local thread pool is here; the Dask backend is in
:mod:`.cluster`. A new backend is one class with the same three members.
"""
from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor, as_completed
from typing import Any, Callable, List, Optional, Protocol, Sequence

from .. import checks
from ..resources import available_cores

# done(positions, results): the results of the tasks at `positions`, one each.
Done = Callable[[Sequence[int], List[Any]], None]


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


def checked_backend(backend: Any) -> Backend:
    """`backend` when it has what a backend needs (:class:`Backend`), else a TypeError naming it."""
    missing = [name for name in ("name", "workers", "run", "__enter__", "__exit__") if not hasattr(backend, name)]
    if missing:
        raise TypeError("backend must be a ThreadBackend, a DaskBackend or another Backend (with name, workers, "
                        "run and the context manager's methods), not %s, which lacks %s"
                        % (type(backend).__name__, ", ".join(missing)))
    return backend
