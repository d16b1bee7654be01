"""Fits in many Python threads at once give exactly what they give one after the other, and no
two calls share memory in what they return."""
import threading

import numpy as np

import rizizadi_morvane_cpp as core
from fit_problems import make_problem
from rizizadi_morvane.trend import GROWTH_CODES

N_THREADS = 8
FITS_PER_THREAD = 50
MODES = ("additive", "multiplicative", "mixed")
TRENDS = tuple(GROWTH_CODES)


def independent_problems():
    """One small problem per fit, each of its own data: N_THREADS lists of FITS_PER_THREAD."""
    problems = []
    for thread in range(N_THREADS):
        problems.append([make_problem(T=30, S=2, trend=TRENDS[i % 3], mode=MODES[thread % 3],
                                      regressors=i % 2, seed=1000 * thread + i)
                         for i in range(FITS_PER_THREAD)])
    return problems


def fit(i, problem):
    # Both optimizers, alternately.
    return (core.optimize if i % 2 == 0 else core.newton)(**problem)


def run_in_threads(work):
    """work(thread_index) in N_THREADS threads released together; their results, in order."""
    results = [None] * N_THREADS
    errors = []
    barrier = threading.Barrier(N_THREADS)

    def target(index):
        try:
            barrier.wait()
            results[index] = work(index)
        except BaseException as error:  # reported below, in the main thread
            errors.append(error)

    threads = [threading.Thread(target=target, args=(index,)) for index in range(N_THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors, errors
    return results


def test_concurrent_fits_are_identical_to_sequential_ones():
    problems = independent_problems()
    sequential = [[fit(i, p) for i, p in enumerate(own)] for own in problems]
    concurrent = run_in_threads(lambda index: [fit(i, p) for i, p in enumerate(problems[index])])
    for own_sequential, own_concurrent in zip(sequential, concurrent):
        for want, got in zip(own_sequential, own_concurrent):
            assert np.array_equal(got.params, want.params)
            assert got.loss_trace == want.loss_trace
            assert (got.n_iterations, got.status, got.status_message) == (
                want.n_iterations, want.status, want.status_message)


def memory_range(array):
    start = array.__array_interface__["data"][0]
    return start, start + array.nbytes


def test_gradients_of_concurrent_calls_share_nothing():
    problems = [make_problem(T=60, S=3, mode=MODES[index % 3], seed=index) for index in range(N_THREADS)]
    expected = [core.minus_log_posterior_and_gradient(**problem)[1] for problem in problems]

    def evaluate(index):
        return [core.minus_log_posterior_and_gradient(**problems[index])[1] for _ in range(FITS_PER_THREAD)]

    gradients = run_in_threads(evaluate)
    everything = [g for own in gradients for g in own]
    for index, own in enumerate(gradients):
        for gradient in own:
            assert gradient.flags.writeable
            assert np.array_equal(gradient, expected[index])
            assert not np.shares_memory(gradient, problems[index]["params"])
    # All of them alive at once, and no two overlapping in memory.
    ranges = sorted(memory_range(g) for g in everything)
    assert all(end <= next_start for (_, end), (next_start, _) in zip(ranges, ranges[1:]))

    # Writing into one changes no other, nor what the next call returns.
    everything[0][:] = np.nan
    assert all(np.isfinite(g).all() for g in everything[1:])
    assert np.array_equal(core.minus_log_posterior_and_gradient(**problems[0])[1], expected[0])
