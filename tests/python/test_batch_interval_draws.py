"""The interval simulation's random changepoints, drawn in one block for speed, must be the
draws of the path-by-path loop: same counts and times, same rate changes (to the last bit of a
logarithm), and the generator left in the same state for the noise drawn after them."""
import numpy as np
import pytest

from rizizadi_morvane import uncertainty
from rizizadi_morvane.trend import trend
from rizizadi_morvane.uncertainty import future_changepoints, future_changepoints_path_by_path

# (mean number of new changepoints per path, Laplace scale, paths): small and large means, the
# last below the multiplication method's limit and one above it, a zero scale (counts drawn,
# nothing else), a zero mean, and a single path.
CASES = [(0.01, 0.02, 500), (1.03, 0.02, 1000), (4.0, 0.5, 300), (9.99, 0.02, 200), (12.5, 0.02, 200),
         (1.5, 0.0, 400), (0.0, 0.02, 50), (2.0, 0.1, 1)]


@pytest.mark.parametrize("mean, scale, n_paths", CASES)
@pytest.mark.parametrize("seed", [0, 1, 12345])
def test_block_draws_are_the_loop_draws(mean, scale, n_paths, seed):
    by_loop, in_block = np.random.default_rng(seed), np.random.default_rng(seed)
    rows, times, deltas = future_changepoints_path_by_path(by_loop, n_paths, mean, 0.04, scale)
    if 0.0 < mean < uncertainty.POISSON_MULTIPLICATION_BELOW:
        # Where the block method applies it must serve, not hand over to the loop.
        drawn = uncertainty._in_one_block(in_block, n_paths, mean, 0.04, scale)
        assert drawn is not None
    else:
        drawn = future_changepoints(in_block, n_paths, mean, 0.04, scale)
    got_rows, got_times, got_deltas = drawn
    np.testing.assert_array_equal(got_rows, rows)
    np.testing.assert_array_equal(got_times, times)
    np.testing.assert_allclose(got_deltas, deltas, rtol=4 * np.finfo(float).eps, atol=0)
    assert by_loop.bit_generator.state == in_block.bit_generator.state
    if scale == 0.0 or mean == 0.0:
        assert len(rows) == 0


def test_draws_follow_their_laws():
    rows, times, deltas = future_changepoints(np.random.default_rng(8), 20000, 2.0, 0.5, 0.1)
    counts = np.bincount(rows, minlength=20000)
    assert counts.mean() == pytest.approx(2.0, rel=0.03) and counts.var() == pytest.approx(2.0, rel=0.06)
    assert times.min() > 1.0 and times.max() < 1.5
    assert np.median(np.abs(deltas)) == pytest.approx(0.1 * np.log(2.0), rel=0.03)
    assert np.all(np.diff(rows) >= 0)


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
                         np.concatenate([changepoints_t, np.sort(times[mine])]))
        np.testing.assert_allclose(g + added[path], expected, rtol=1e-12, atol=1e-12)
    assert (added[np.setdiff1d(np.arange(40), rows)] == 0).all()
