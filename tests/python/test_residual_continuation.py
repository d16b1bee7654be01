"""The residuals' smoothed continuation: a departure that stays is carried on, one that dies out
decays through the autoregression, a seasonal shape that drifts is repeated, and the smoothing
recursions computed in blocks are the recursions written step by step."""
import numpy as np
import pytest

from rizizadi_morvane.residuals import (LEVEL_WEIGHTS, ResidualAR, SmoothedResiduals, fit_continuation,
                                        last_piece_start, seasonal_departures, smoothed_levels)


def stepwise_levels(r, alpha, first):
    """Simple exponential smoothing from 0, one residual at a time: the squared one-step errors
    from `first` on, the final level and the level before each residual."""
    level, squares, before = 0.0, 0.0, []
    for i, value in enumerate(r):
        before.append(level)
        if i >= first:
            squares += (value - level) ** 2
        level += alpha * (value - level)
    return squares, level, np.array(before)


def test_block_smoothing_is_the_step_by_step_recursion():
    r = np.random.default_rng(0).normal(size=257)  # several blocks and a partial one
    squares, levels, before = smoothed_levels(r, LEVEL_WEIGHTS, 40, path=True)
    for j, alpha in enumerate(LEVEL_WEIGHTS):
        s, level, path = stepwise_levels(r, alpha, 40)
        # Sums of a few hundred terms of order 1: agreement to rounding, with room for the block
        # products' other order of additions.
        assert squares[j] == pytest.approx(s, rel=1e-10)
        assert levels[j] == pytest.approx(level, rel=1e-10, abs=1e-12)
        np.testing.assert_allclose(before[j], path, rtol=1e-10, atol=1e-12)


def test_seasonal_departures_are_each_place_smoothed_season_by_season():
    rng = np.random.default_rng(1)
    lag, gamma = 5, 0.3
    r = rng.normal(size=23)  # the last season incomplete
    before, after = seasonal_departures(r, lag, [0.0, gamma])
    assert not before[0].any() and not after[0].any()
    state = np.zeros(lag)
    for i, value in enumerate(r):
        assert before[1][i] == pytest.approx(state[i % lag])
        state[i % lag] += gamma * (value - state[i % lag])
    np.testing.assert_allclose(after[1], state)


def test_a_departure_that_stays_is_carried_on():
    """Noise about 0, then the residuals step up by 3 and stay there: the level is carried on at
    about 3 (the autoregression would have taken it back to 0)."""
    rng = np.random.default_rng(2)
    r = np.concatenate([rng.normal(0, 0.3, 200), 3.0 + rng.normal(0, 0.3, 100)])
    smoothed = SmoothedResiduals.fit(r, 7, first=150)
    assert smoothed.carried
    ahead = smoothed.correction(50)
    # The noise's standard deviation is 0.3; the level's error is a fraction of it.
    np.testing.assert_allclose(ahead, 3.0, atol=0.5)
    assert "carried on" in smoothed.describe()


def test_departures_that_die_out_decay_through_the_autoregression():
    """Stationary AR(1) residuals (coefficient 0.6): the autoregression predicts them better than
    a carried level, and its continuation decays towards 0."""
    rng = np.random.default_rng(3)
    r = np.zeros(600)
    for i in range(1, len(r)):
        r[i] = 0.6 * r[i - 1] + rng.normal(0, 1.0)
    smoothed = fit_continuation(r, "smoothed", 12)
    assert isinstance(smoothed, SmoothedResiduals) and not smoothed.carried
    ahead = smoothed.correction(60)
    assert abs(ahead[-1]) < 0.1 * max(abs(ahead[0]), 0.1) + 0.05
    np.testing.assert_allclose(smoothed.correction(60), smoothed.path(60))


def test_a_drifting_seasonal_shape_is_repeated_beyond_the_history():
    """Residuals whose shape within a season of 4 moves from 0 to (2, -2, 1, -1) over the
    history: the continuation repeats the latest shape, season after season, at the right places."""
    rng = np.random.default_rng(4)
    lag, seasons = 4, 120
    shape = np.array([2.0, -2.0, 1.0, -1.0])
    grow = np.repeat(np.linspace(0.0, 1.0, seasons), lag)
    r = grow * np.tile(shape, seasons) + rng.normal(0, 0.1, lag * seasons)
    smoothed = SmoothedResiduals.fit(r, lag)
    assert smoothed.gamma > 0
    ahead = smoothed.correction(3 * lag)
    departures = ahead - ahead.mean()
    # The history ends after a whole season, so step 1 is the season's first place; the level
    # carried (or decayed) adds the same to every place of one season only approximately, hence
    # the comparison after the mean and with the noise's scale times a few.
    np.testing.assert_allclose(departures[:lag], shape - shape.mean(), atol=0.4)
    np.testing.assert_allclose(ahead[:lag], ahead[lag:2 * lag], atol=0.2)


def test_kinds_give_their_continuations_and_the_at_steps_match_the_correction():
    rng = np.random.default_rng(5)
    r = rng.normal(size=120).cumsum() * 0.1
    assert isinstance(fit_continuation(r, "seasonal", 12), ResidualAR)
    smoothed = fit_continuation(r, "smoothed", 12, first=60)
    steps = np.array([-1.0, 0.0, 1.0, 2.0, 5.0])
    expected = np.concatenate([[0.0, 0.0], smoothed.correction(5)[[0, 1, 4]]])
    np.testing.assert_allclose(smoothed.at(steps), expected)


@pytest.mark.parametrize("t, changepoints_t, expected", [
    (np.linspace(0, 1, 11), np.array([0.2, 0.55]), 6),
    (np.linspace(0, 1, 11), np.array([0.5]), 5),
    (np.linspace(0, 1, 11), np.array([]), 0),
])
def test_the_last_piece_starts_at_the_last_changepoint(t, changepoints_t, expected):
    assert last_piece_start(t, changepoints_t) == expected
