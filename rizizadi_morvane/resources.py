"""What the machine can give a fit or a prediction: the memory that is free, the cores."""
from __future__ import annotations

import contextlib
import os
from typing import Iterator


def available_cores() -> int:
    """The cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on every platform
        return os.cpu_count() or 1


def available_memory() -> float:
    """Bytes of physical memory not in use, or 8 GB where the system does not say."""
    try:
        return float(os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE"))
    except (AttributeError, ValueError, OSError):
        return 8e9


@contextlib.contextmanager
def one_linear_algebra_thread() -> Iterator[None]:
    """Within the block, numpy's linear algebra library (BLAS) runs on one thread.

    A batch fits many small models side by side; their matrix products are far too small to
    gain from the library's own threads, which on a 2-core machine made one worker 30% slower and
    two worker processes, each starting its threads, slower than one (0.8x instead of 2x):
    the parallelism is the batch's workers'. Forked worker processes start with the limit as
    this process holds it. The limit is set through threadpoolctl; without it, nothing changes.
    """
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:  # an optional speed-up only
        yield
        return
    with threadpool_limits(limits=1, user_api="blas"):
        yield
