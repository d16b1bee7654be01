"""Classical methods: forecasts and intervals against hand computation, seasonal adjustment, and
interval coverage on processes whose forecast distribution is known."""
import numpy as np
import pytest

from rizizadi_morvane.classical import (ClassicalFit, DampedTrend, Naive, SeasonalNaive, Theta, classical_seasonal,
                                        fit_method, smooth)


# (method, history, season length, expected forecasts of steps 1-3, expected sd of steps 1-3)
HAND_COMPUTED = [
    # The last value; sigma is the root mean square of the changes 1 and 2.
    ("naive", [1.0, 2.0, 4.0], 1, [4.0, 4.0, 4.0], np.sqrt(2.5) * np.sqrt([1.0, 2.0, 3.0])),
    # The value a season (2) earlier; sigma from the seasonal changes 2 and 3; the third step
    # is a second season ahead.
    ("seasonal_naive", [1.0, 2.0, 3.0, 5.0], 2, [3.0, 5.0, 3.0], np.sqrt(6.5) * np.sqrt([1.0, 1.0, 2.0])),
    # A straight line 0, 2, ..., 10: smoothing follows it exactly (alpha 1), and Theta adds half
    # the line's slope per step; sigma from the one-step errors 0, 2, 2, 2, 2, 2, and with alpha 1
    # the variance grows by sigma^2 a step (1 + (h - 1) alpha^2).
    ("theta", [0.0, 2.0, 4.0, 6.0, 8.0, 10.0], 1, [11.0, 12.0, 13.0],
     2.0 * np.sqrt(5.0 / 6.0) * np.sqrt([1.0, 2.0, 3.0])),
]


@pytest.mark.parametrize("method, y, m, mean, sd", HAND_COMPUTED, ids=[c[0] for c in HAND_COMPUTED])
def test_forecasts_and_spreads_by_hand(method, y, m, mean, sd):
    fitted = fit_method(method, np.array(y), m)
    np.testing.assert_allclose(fitted.mean(3), mean, rtol=1e-12)
    np.testing.assert_allclose(fitted.sd(3), sd, rtol=1e-12)
    table = fitted.predict(3, interval_width=0.8, levels=[95])
    # 1.2815515655446004 and 1.959963984540054: the normal 90% and 97.5% quantiles.
    np.testing.assert_allclose(table["yhat_upper"] - table["yhat"], 1.2815515655446004 * sd, rtol=1e-12)
    np.testing.assert_allclose(table["yhat"] - table["yhat_lower_95"], 1.959963984540054 * sd, rtol=1e-12)


def test_smoothing_recursion_by_hand():
    # Level and slope weights 0.5 and 0.5 x 0.5, damping 0.9, from level 1 and slope 1:
    # forecast 1 + 0.9 = 1.9, error 3 - 1.9 = 1.1, level 1.9 + 0.55 = 2.45, slope 0.9 + 0.275 = 1.175;
    # forecast 2.45 + 1.0575 = 3.5075, error 0.4925.
    errors, level, slope = smooth(np.array([3.0, 4.0]), np.array([[0.5]]), np.array([[0.5]]), np.array([[0.9]]),
                                  1.0, 1.0, with_slope=True)
    np.testing.assert_allclose(errors[0], [1.1, 0.4925], rtol=1e-12)
    np.testing.assert_allclose(level, 3.5075 + 0.5 * 0.4925, rtol=1e-12)
    np.testing.assert_allclose(slope, 0.9 * 1.175 + 0.25 * 0.4925, rtol=1e-12)


def test_damped_trend_forecast_and_spread_by_hand():
    fitted = ClassicalFit("damped_trend", np.zeros(5), np.zeros(5), sigma=2.0, level=10.0, slope=1.0, alpha=0.5,
                          beta=0.5, phi=0.9)
    # 10 + (0.9), 10 + (0.9 + 0.81), 10 + (0.9 + 0.81 + 0.729)
    np.testing.assert_allclose(fitted.mean(3), [10.9, 11.71, 12.439], rtol=1e-12)
    # Errors reach step j + 1 with weight 0.5 (1 + 0.5 (0.9 + ... + 0.9^j)): 0.725, then 0.9275.
    np.testing.assert_allclose(fitted.sd(3), 2.0 * np.sqrt([1.0, 1.0 + 0.725 ** 2, 1.0 + 0.725 ** 2 + 0.9275 ** 2]),
                               rtol=1e-12)
    # A far step costs no more than a near one, and agrees with the series of steps.
    far = fitted.at(np.array([4 + 10 ** 9]))
    np.testing.assert_allclose(far, 10.0 + 0.9 / 0.1, rtol=1e-12)


def test_seasonal_indices_are_recovered_and_put_back():
    shape = np.array([0.8, 1.2, 0.9, 1.1])
    y = 10.0 * np.tile(shape, 6)
    seasonal = classical_seasonal(y, 4)
    assert seasonal.multiplicative
    np.testing.assert_allclose(seasonal.indices, shape, rtol=1e-12)
    # The adjusted series is the constant 10, so every method forecasts 10 times the season.
    for method in (Theta(4), DampedTrend(4)):
        np.testing.assert_allclose(method.fit(y).mean(8), 10.0 * np.tile(shape, 2), rtol=1e-9)
    # A series below 0 is adjusted additively; white noise has no seasonality to remove.
    assert not classical_seasonal(y - 20.0, 4).multiplicative
    assert classical_seasonal(np.random.default_rng(0).normal(size=48), 4).m == 1


@pytest.mark.parametrize("method", [Naive(), SeasonalNaive(12), Theta(12), DampedTrend(12)],
                         ids=["naive", "seasonal_naive", "theta", "damped_trend"])
@pytest.mark.parametrize("y", [[5.0], [5.0, 7.0], [3.0, 3.0, 3.0, 3.0, 3.0]], ids=["one", "two", "constant"])
def test_short_and_constant_histories_give_finite_forecasts(method, y):
    table = method.fit(y).predict(6)
    assert np.isfinite(table[["yhat", "yhat_lower", "yhat_upper"]].to_numpy()).all()
    assert (table["yhat_lower"] <= table["yhat"]).all() and (table["yhat"] <= table["yhat_upper"]).all()
    if len(set(y)) == 1:
        np.testing.assert_allclose(table["yhat"], y[0], rtol=1e-12)


def test_bad_values_are_refused_with_their_position():
    with pytest.raises(ValueError, match="position 2"):
        Theta().fit([1.0, 2.0, np.nan, 4.0])
    with pytest.raises(ValueError, match="method must be one of"):
        fit_method("arima", [1.0, 2.0])


# Processes whose h-step forecast distribution the method's intervals describe exactly.
def random_walk(rng, n):
    return np.cumsum(rng.normal(0.0, 1.0, n))


def local_level(rng, n, alpha=0.3):
    # Simple exponential smoothing's own model: y = level + e, level moves by alpha e.
    e = rng.normal(0.0, 1.0, n)
    return 50.0 + np.concatenate([[0.0], np.cumsum(alpha * e[:-1])]) + e


@pytest.mark.parametrize("method, process", [(Naive(), random_walk), (Theta(), local_level)],
                         ids=["naive on a random walk", "Theta on a local level"])
def test_intervals_hold_their_level_on_their_own_process(method, process):
    rng = np.random.default_rng(3)
    replicates, n, h = 400, 80, 6
    inside = np.zeros(h)
    for _ in range(replicates):
        y = process(rng, n + h)
        table = method.fit(y[:n]).predict(h, interval_width=0.8)
        inside += (y[n:] >= table["yhat_lower"]) & (y[n:] <= table["yhat_upper"])
    coverage = inside / replicates
    # 400 replicates: a binomial standard error of 2 points at 80%, and the fitted sigma and
    # drift add about as much again; 8 points is about three standard errors of both.
    assert np.all(np.abs(coverage - 0.8) < 0.08), coverage
