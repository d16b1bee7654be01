"""Memory stays flat over 10,000 calls of each function, succeeding or failing.

Three measures are read before and after the calls, once a warm-up has let the allocators settle:
the bytes that the C allocator has handed out and not taken back (native leaks: every block
counts at least 32 bytes, so one block leaked per call adds 320 kB), the number of blocks that
Python's own allocator holds (leaked Python objects), and the resident set size (what a user
sees). The resident size still grows by a step now and then (a new arena, a page kept back); a
leak grows in every round of calls, so a round over a limit is repeated, twice at most, before
it counts.
"""
import ctypes
import gc
import os
import sys

import numpy as np
import pytest

import _rizizadi_morvane_second_order as second_order
import rizizadi_morvane_cpp as core
from model_inputs import module_inputs

CALLS = 10_000
WARM_UP = 1_000
HEAP_ALLOWANCE = 64 * 1024  # bytes in use in the C allocator
PYTHON_BLOCKS_ALLOWANCE = 100
RESIDENT_ALLOWANCE = 1024 * 1024  # bytes
PAGE = os.sysconf("SC_PAGE_SIZE")

# Under AddressSanitizer freed memory is held in quarantine and its allocator replaces the C
# library's, so these measures say nothing there.
pytestmark = pytest.mark.skipif(os.environ.get("MORVANE_SANITIZED") == "1",
                                reason="memory measures are meaningless under AddressSanitizer")


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


_libc = ctypes.CDLL(None)
_mallinfo2 = getattr(_libc, "mallinfo2", None)  # glibc 2.33 and later
if _mallinfo2 is not None:
    _mallinfo2.restype = _MallInfo2


def heap_bytes_in_use():
    """Bytes handed out by the C allocator and not yet freed (0 where it cannot tell)."""
    if _mallinfo2 is None:
        return 0
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


def measures():
    gc.collect()
    return np.array([heap_bytes_in_use(), sys.getallocatedblocks(), resident_bytes()])


LIMITS = np.array([HEAP_ALLOWANCE, PYTHON_BLOCKS_ALLOWANCE, RESIDENT_ALLOWANCE])


T = 16
_t = np.linspace(0.0, 1.0, T)
SMALL = module_inputs(_t, 0.3 + 0.4 * _t + 0.1 * np.sin(np.arange(T)),
                      params=np.array([0.5, 0.2, 0.05, 0.1, -0.1, -1.0]), changepoints_t=[0.5],
                      fourier_orders=[1], seasonality_periods=[7.0], modes=[1.0, 0.0])


def variant(**changes):
    return dict(SMALL, **changes)


# (function, arguments, what the call must do): returns normally, or raises that exception.
SCENARIOS = {
    "objective": (core.minus_log_posterior_and_gradient, SMALL, None),
    "objective on converted copies": (core.minus_log_posterior_and_gradient,
                                      variant(t=list(_t), y_scaled=(SMALL["y_scaled"] * 100).astype(int),
                                              data_columns=np.ones((T, 1)), sigmas=np.full(3, 10.0),
                                              s_m=np.array([1.0, 0.0, 0.0]),
                                              params=np.array([0.5, 0.2, 0.05, 0.1, -0.1, 0.0, -1.0])),
                                      None),
    "objective, bad input": (core.minus_log_posterior_and_gradient, variant(sigma_k=-1.0), ValueError),
    "objective, bad length": (core.minus_log_posterior_and_gradient, variant(params=np.zeros(4)), ValueError),
    # The binding's message shows every argument, so this one is kept short.
    "objective, unconvertible": (core.minus_log_posterior_and_gradient,
                                 dict(SMALL, params=np.zeros(3), t=np.zeros(1), changepoints_t=np.zeros(0),
                                      t_seasonality=np.zeros(1), y_scaled=np.ones((2, 2)), sigmas=np.ones(2),
                                      s_m=np.zeros(0)),
                                 TypeError),
    "optimize": (core.optimize, SMALL, None),
    "optimize, failure in the result": (core.optimize, variant(trend_indicator=3), None),
    "optimize, line search failing on NaN": (core.optimize, variant(params=np.full(6, np.nan)), None),
    "optimize, bad input": (core.optimize, variant(params=np.zeros(2)), ValueError),
    "newton": (core.newton, SMALL, None),
    "newton, error at the first evaluation": (core.newton, variant(trend_indicator=3), ValueError),
    "newton, bad input": (core.newton, variant(seasonality_periods=[-7.0]), ValueError),
    "second-order": (second_order.minimize, SMALL, None),
    "second-order, NaN start": (second_order.minimize, variant(params=np.full(6, np.nan)), None),
    "second-order, error at the first evaluation": (second_order.minimize, variant(trend_indicator=3), ValueError),
    "second-order, bad input": (second_order.minimize, variant(params=np.zeros(2)), ValueError),
    "second-order derivatives": (second_order.derivatives, SMALL, None),
    "second-order derivatives, bad input": (second_order.derivatives, variant(sigma_k=-1.0), ValueError),
}


def call(function, arguments, raises):
    if raises is None:
        function(**arguments)
    else:
        try:
            function(**arguments)
        except raises:
            pass
        else:
            raise AssertionError("no %s" % raises.__name__)


@pytest.mark.parametrize("name", SCENARIOS)
def test_memory_stays_flat_over_many_calls(name):
    function, arguments, raises = SCENARIOS[name]
    for _ in range(WARM_UP):
        call(function, arguments, raises)
    rounds = []
    for _ in range(3):
        before = measures()
        for _ in range(CALLS):
            call(function, arguments, raises)
        rounds.append(measures() - before)
        if np.all(rounds[-1] < LIMITS):
            return
    raise AssertionError("every round of %d calls grew [C heap bytes, Python blocks, resident bytes]"
                         " beyond %s: %s" % (CALLS, LIMITS.tolist(), [r.tolist() for r in rounds]))
