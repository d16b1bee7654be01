"""The objective runs without the interpreter lock, so other Python threads keep running."""
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import rizizadi_morvane_cpp
from model_inputs import UNIT_PRIOR_SCALES, design_width, module_inputs, params_length


def long_evaluation_inputs(T=400_000, order=10):
    # Twenty Fourier columns over many observations: a call of a few hundred milliseconds.
    t = np.linspace(0.0, 1.0, T)
    return module_inputs(
        t, np.sin(20.0 * t), params=np.full(params_length(0, design_width([order])), 0.1),
        t_seasonality=365.0 * t, fourier_orders=[order], seasonality_periods=[7.0], **UNIT_PRIOR_SCALES)


def test_main_thread_runs_while_a_call_is_in_progress():
    inputs = long_evaluation_inputs()
    interval = []

    def worker():
        start = time.perf_counter()
        rizizadi_morvane_cpp.minus_log_posterior_and_gradient(**inputs)
        interval.extend([start, time.perf_counter()])

    stamps = []
    # No forced switches: a thread that holds the lock keeps it until it gives it up. The worker
    # thus runs from its first time stamp to its last without interruption unless the call itself
    # lets go of the lock; the main thread gives it up in every round of its loop.
    previous = sys.getswitchinterval()
    sys.setswitchinterval(5.0)
    try:
        thread = threading.Thread(target=worker)
        thread.start()
        while thread.is_alive():
            stamps.append(time.perf_counter())
            time.sleep(0.0005)
        thread.join()
    finally:
        sys.setswitchinterval(previous)

    start, end = interval
    assert any(start < stamp < end for stamp in stamps)


def test_concurrent_calls_match_sequential_ones(random_problem):
    problems = [random_problem(trend, n_changepoints=n, T=2000)
                for trend in ("linear", "logistic", "flat") for n in (0, 5)]
    sequential = [problem() for problem in problems]
    with ThreadPoolExecutor(max_workers=4) as pool:
        concurrent = list(pool.map(lambda problem: problem(), problems * 3))
    for i, (value, grad) in enumerate(concurrent):
        expected_value, expected_grad = sequential[i % len(problems)]
        assert value == expected_value
        np.testing.assert_array_equal(grad, expected_grad)
