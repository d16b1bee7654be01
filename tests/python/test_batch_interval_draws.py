"""The interval simulation's random changepoints: Poisson counts per path, uniform times beyond
the history, Laplace rate changes, the same draws for the same seed; and the linear and
logistic trends they give, for all paths at once."""
import numpy as np
import pytest

from rizizadi_morvane import uncertainty
from rizizadi_morvane.trend import logistic_gamma, trend
from rizizadi_morvane.uncertainty import future_changepoints


@pytest.mark.parametrize("mean, horizon, scale", [(2.0, 0.5, 0.1), (0.05, 3.0, 0.02), (40.0, 0.2, 1.5)])
def test_draws_follow_their_laws(mean, horizon, scale):
    n_paths = 20000
    rows, times, deltas = future_changepoints(np.random.default_rng(8), n_paths, mean, horizon, scale)
    counts = np.bincount(rows, minlength=n_paths)
    # Tolerances: four standard errors or more of each estimate, so that a correct sampler
    # passes whatever the generator's stream. Relative standard errors over n paths: the
    # Poisson mean's 1 / sqrt(n mean), its sample variance's sqrt((2 + 1 / mean) / n); over N
    # rate changes, the median of |d|'s (|d| exponential) 1 / (ln 2 sqrt(N)).
    assert counts.mean() == pytest.approx(mean, rel=4 / np.sqrt(n_paths * mean))
    assert counts.var() == pytest.approx(mean, rel=4 * np.sqrt((2 + 1 / mean) / n_paths))
    assert times.min() > 1.0 and times.max() < 1.0 + horizon
    # Uniform times: their mean is the middle of the horizon (standard error horizon / sqrt(12 n)).
    assert times.mean() == pytest.approx(1.0 + horizon / 2, abs=4 * horizon / np.sqrt(12 * len(times)))
    # Laplace rate changes: symmetric, with median |d| = scale ln 2.
    assert np.median(np.abs(deltas)) == pytest.approx(scale * np.log(2.0), rel=6 / np.sqrt(len(deltas)))
    assert abs(np.mean(deltas > 0) - 0.5) < 4 * 0.5 / np.sqrt(len(deltas))
    # Grouped by path, each path's changepoints in time order.
    assert np.all(np.diff(rows) >= 0)
    same_path = np.diff(rows) == 0
    assert np.all(np.diff(times)[same_path] > 0)


@pytest.mark.parametrize("mean, scale", [(0.0, 0.02), (1.5, 0.0)], ids=["no changepoints", "no rate changes"])
def test_paths_without_changes(mean, scale):
    rows, times, deltas = future_changepoints(np.random.default_rng(0), 50, mean, 0.3, scale)
    assert len(rows) == len(times) == len(deltas) == 0


def test_the_same_seed_gives_the_same_draws():
    first, again, other = (future_changepoints(np.random.default_rng(seed), 300, 3.0, 0.4, 0.05)
                           for seed in (5, 5, 6))
    for mine, same in zip(first, again):
        np.testing.assert_array_equal(mine, same)
    assert not np.array_equal(first[1], other[1])


def test_linear_changes_in_one_pass_match_a_trend_per_path():
    # Unsorted times that run past the history, so that some changepoints fall between them.
    rng = np.random.default_rng(21)
    t = rng.permutation(np.linspace(0.0, 1.3, 60))
    changepoints_t, delta = np.array([0.2, 0.5, 0.8]), np.array([0.3, -0.2, 0.1])
    rows, times, deltas = future_changepoints(rng, 40, 2.5, 0.3, 0.2)
    added = uncertainty.linear_trend_changes(t, rows, times, deltas, 40)
    g = trend("linear", 0.7, 0.1, delta, t, changepoints_t)
    for path in range(40):
        mine = rows == path
        expected = trend("linear", 0.7, 0.1, np.concatenate([delta, deltas[mine]]), t,
                         np.concatenate([changepoints_t, times[mine]]))
        # Sums of a few terms of order 1 in two orders: a few ulps apart.
        np.testing.assert_allclose(g + added[path], expected, rtol=1e-12, atol=1e-12)
    assert (added[np.setdiff1d(np.arange(40), rows)] == 0).all()


def test_logistic_paths_in_one_pass_match_a_trend_per_path():
    rng = np.random.default_rng(3)
    k, m, changepoints_t, delta = 0.8, 0.1, np.array([0.2, 0.5, 0.8]), np.array([0.3, -0.2, 0.1])
    # Rows past the history, where the simulation follows the paths; capacity changing.
    t = np.linspace(1.0, 1.6, 50)
    cap = np.linspace(2.0, 2.5, 50)
    # One new changepoint a path on average: some paths have none, some several.
    rows, times, deltas = future_changepoints(rng, 30, 1.0, 0.6, 0.3)
    rate = np.full(30, k + delta.sum())
    offset = np.full(30, m + logistic_gamma(k, m, delta, changepoints_t).sum())
    after_rate, after_offset = rate.copy(), offset.copy()
    gammas = uncertainty.logistic_offsets(after_rate, after_offset, rows, times, deltas)
    paths = uncertainty.logistic_paths(t, cap, rate, offset, rows, times, deltas, gammas)
    for path in range(30):
        mine = rows == path
        expected = trend("logistic", k, m, np.concatenate([delta, deltas[mine]]), t,
                         np.concatenate([changepoints_t, times[mine]]), cap)
        # The same sigmoid in another form (a hyperbolic tangent) and sums in another order:
        # values of order 1 a few ulps apart.
        np.testing.assert_allclose(paths[path], expected, rtol=1e-12, atol=1e-12)
        # The rate and offset after every change are each path's last.
        assert after_rate[path] == pytest.approx(k + delta.sum() + deltas[mine].sum(), rel=1e-12)
    counts = np.bincount(rows, minlength=30)
    assert counts.min() == 0 and counts.max() > 1
