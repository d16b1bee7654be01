"""Where the series of a batch are fitted: the interface every backend follows, and threads.

A backend is a context manager (entering it connects to whatever it runs on and fixes
`workers`) with one method, :meth:`Backend.run`, which fits the given series of a
:class:`~.series.SeriesTasks` and reports each result as it arrives. A backend that loses what
it runs on for good raises :class:`BackendLost`; the results it reported until then are kept.
The local thread pool is here; the Dask backend is in :mod:`.cluster`. A new backend is one
class with the same three members.
"""
from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor, as_completed
from typing import Any, Callable, List, Optional, Protocol, Sequence

from .. import checks
from ..resources import available_cores
from .series import SeriesTasks

# done(positions, pairs): the results of the series at `positions`, one (forecast, record) pair each.
Done = Callable[[Sequence[int], List[tuple]], None]


class BackendLost(RuntimeError):
    """Raised by :meth:`Backend.run` when what it runs on is gone for good (every worker of a
    cluster dead, its scheduler unreachable), so that the series not yet reported cannot be
    fitted. The message says what was lost; the series reported until then stay reported.
    """


class Backend(Protocol):
    """What :func:`~rizizadi_morvane.batch.fit_predict_many` needs of a backend."""

    name: str
    workers: int

    def __enter__(self) -> "Backend":
        """Connect (where there is anything to connect to) and set `workers`."""

    def __exit__(self, *exc_info: Any) -> None:
        """Release what `__enter__` took."""

    def run(self, tasks: SeriesTasks, todo: Sequence[int], done: Done) -> None:
        """Fit and forecast the series at positions `todo`, calling `done` as results arrive.

        Raises :class:`BackendLost` when the series left cannot be fitted any more.
        """


class ThreadBackend:
    """A pool of threads in this process.

    The native fit releases the interpreter lock, so the threads' fits run on separate cores;
    the Python work around each fit holds it.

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

    def run(self, tasks: SeriesTasks, todo: Sequence[int], done: Done) -> None:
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
