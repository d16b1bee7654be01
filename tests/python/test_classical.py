"""Classical methods: forecasts and intervals against hand computation, seasonal adjustment, and
interval coverage on processes whose forecast distribution is known."""
import numpy as np
import pytest

from rizizadi_morvane.classical import (ClassicalFit, DampedTrend, HoltWinters, Naive, Seasonal, SeasonalNaive, Theta,
                                        classical_seasonal, fit_method, holt_winters_fit, smooth, smooth_seasonal)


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


@pytest.mark.parametrize("method", [Naive(), SeasonalNaive(12), Theta(12), DampedTrend(12), HoltWinters(12)],
                         ids=["naive", "seasonal_naive", "theta", "damped_trend", "holt_winters"])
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


# (seasonality, starting seasonal states, expected errors, seasonal states, level, slope) of
# Holt-Winters on y = 3, 5 with level and slope weights 0.5 and 0.5 x 0.5, damping 0.9, seasonal
# weight 0.2, from level 1 and slope 1 (trend forecast 1 + 0.9 = 1.9 at the first step).
HOLT_WINTERS_BY_HAND = [
    # Additive: forecast 1.9 + 1 = 2.9, error 0.1; s0 1 + 0.2 x 0.1, level 1.9 + 0.05, slope
    # 0.9 + 0.025. Then trend 1.95 + 0.8325 = 2.7825, forecast 2.7825 - 1, error 3.2175;
    # s1 -1 + 0.2 x 3.2175, level 2.7825 + 0.5 x 3.2175, slope 0.8325 + 0.25 x 3.2175.
    (False, [1.0, -1.0], [0.1, 3.2175], [1.02, -1.0 + 0.2 * 3.2175], 2.7825 + 0.5 * 3.2175, 0.8325 + 0.25 * 3.2175),
    # Multiplicative: forecast 1.9 x 1.2 = 2.28, error 0.72, 0.6 after dividing by s0 = 1.2;
    # s0 1.2 + 0.2 x 0.72 / 1.9, level 1.9 + 0.3, slope 0.9 + 0.15. Then trend 2.2 + 0.945
    # = 3.145, forecast 3.145 x 0.8 = 2.516, error 2.484, 3.105 after dividing by 0.8; s1 0.8 +
    # 0.2 x 2.484 / 3.145, level 3.145 + 0.5 x 3.105, slope 0.945 + 0.25 x 3.105.
    (True, [1.2, 0.8], [0.72, 2.484], [1.2 + 0.2 * 0.72 / 1.9, 0.8 + 0.2 * 2.484 / 3.145], 3.145 + 0.5 * 3.105,
     0.945 + 0.25 * 3.105),
]


@pytest.mark.parametrize("multiplicative, indices, errors, seasons, level, slope", HOLT_WINTERS_BY_HAND,
                         ids=["additive", "multiplicative"])
def test_holt_winters_recursion_by_hand(multiplicative, indices, errors, seasons, level, slope):
    one = lambda value: np.array([value])  # noqa: E731
    out = smooth_seasonal(np.array([3.0, 5.0]), one(0.5), one(0.5), one(0.9), one(0.2), 1.0, 1.0,
                          np.array(indices), multiplicative)
    np.testing.assert_allclose(out[0][0], errors, rtol=1e-12)
    np.testing.assert_allclose([out[1][0], out[2][0]], [level, slope], rtol=1e-12)
    np.testing.assert_allclose(out[3][0], seasons, rtol=1e-12)
    # The seasonal state each one-step forecast used: the starting ones.
    np.testing.assert_allclose(out[4][0], indices, rtol=1e-12)


def test_holt_winters_forecast_and_spread_by_hand():
    fitted = ClassicalFit("holt_winters", np.zeros(4), np.zeros(4), sigma=2.0, level=10.0, slope=1.0, alpha=0.5,
                          beta=0.5, phi=0.9, seasonal=Seasonal(np.array([2.0, -2.0]), False), season_length=2,
                          gamma=0.2)
    # Positions 4, 5, 6 take the seasonal states of positions 0, 1, 0 of the season.
    np.testing.assert_allclose(fitted.mean(3), [10.9 + 2.0, 11.71 - 2.0, 12.439 + 2.0], rtol=1e-12)
    # Errors reach step 2 with 0.5 (1 + 0.5 x 0.9) = 0.725 (the season has not come round), step 3
    # with 0.5 (1 + 0.5 x 1.71) + 0.2 = 1.1275 (the seasonal state of step 1 comes back).
    np.testing.assert_allclose(fitted.sd(3), 2.0 * np.sqrt([1.0, 1.0 + 0.725 ** 2, 1.0 + 0.725 ** 2 + 1.1275 ** 2]),
                               rtol=1e-12)
    # Split into the adjusted forecast and the seasonal part, which add up to it.
    adjusted, seasonal = fitted.parts(np.array([4, 5]))
    np.testing.assert_allclose(adjusted, [10.9, 11.71], rtol=1e-12)
    np.testing.assert_allclose(seasonal, [2.0, -2.0], rtol=1e-12)


@pytest.mark.parametrize("shape, level", [([0.8, 1.2, 0.9, 1.1], 10.0), ([-3.0, 2.0, -1.0, 2.0], -5.0)],
                         ids=["multiplicative", "additive"])
def test_holt_winters_continues_an_exact_season(shape, level):
    shape = np.array(shape)
    y = level * np.tile(shape, 6) if level > 0 else level + np.tile(shape, 6)
    fitted = HoltWinters(4).fit(y)
    assert fitted.method == "holt_winters"
    np.testing.assert_allclose(fitted.mean(8), y[:8], rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(fitted.fitted, y, rtol=1e-9, atol=1e-9)


def test_holt_winters_chooses_the_seasonal_form_that_fits():
    # A seasonal swing proportional to a rising level is multiplicative; the same swing of a
    # fixed size about that level is additive (and 0.5 of noise does not hide either).
    t = np.arange(48)
    noise = np.random.default_rng(7).normal(0.0, 0.5, 48)
    swing = np.tile([-0.3, 0.2, 0.3, -0.2], 12)
    assert HoltWinters(4).fit((20.0 + 2.0 * t) * (1.0 + swing) + noise).seasonal.multiplicative
    assert not HoltWinters(4).fit(20.0 + 2.0 * t + 30.0 * swing + noise).seasonal.multiplicative


def test_holt_winters_follows_a_seasonal_shape_that_grows():
    # A monthly wave whose size triples over thirteen years about a constant level: the seasonal
    # states grow with it, where indices fixed over the whole history give its average size.
    rng = np.random.default_rng(4)
    wave = 10.0 * np.sin(np.arange(12) * np.pi / 6)
    y = 100.0 + np.linspace(1.0, 3.0, 156) * np.tile(wave, 13) + rng.normal(0.0, 1.0, 156)
    history, future = y[:144], y[144:]
    holt_winters = HoltWinters(12).fit(history)
    assert holt_winters.gamma > 0
    error = np.abs(holt_winters.mean(12) - future).mean()
    fixed = np.abs(DampedTrend(12).fit(history).mean(12) - future).mean()
    # The noise alone gives a mean absolute error of about 0.8; indices of the average size miss
    # the last year's wave (about 29 at its peak against an average of 20) by about 7 on average.
    assert error < 3.0 and error < 0.5 * fixed, (error, fixed)


def test_holt_winters_without_a_seasonality_is_the_damped_trend():
    y = np.random.default_rng(5).normal(100.0, 1.0, 60)
    fitted = HoltWinters(12).fit(y)
    assert fitted.method == "damped_trend"
    np.testing.assert_allclose(fitted.mean(6), DampedTrend(12).fit(y).mean(6), rtol=1e-12)


@pytest.mark.parametrize("seasonal", ["add", "mul"])
def test_holt_winters_matches_statsmodels_at_fixed_parameters(seasonal):
    holtwinters = pytest.importorskip("statsmodels.tsa.holtwinters")
    rng = np.random.default_rng(6)
    t = np.arange(40)
    y = (50.0 + 0.5 * t) * (1.0 + 0.2 * np.sin(t * np.pi / 2)) + rng.normal(0.0, 1.0, 40)
    multiplicative = seasonal == "mul"
    indices = np.array([1.0, 1.2, 1.0, 0.8]) if multiplicative else np.array([0.0, 10.0, 0.0, -10.0])
    one = lambda value: np.array([value])  # noqa: E731
    _, ours = holt_winters_fit(y, one(0.3), one(0.2), one(0.9), one(0.1), 48.0, 0.6, indices, multiplicative)
    # statsmodels' component form is the same recursion: its trend weight is the fraction of the
    # level's (b = beta (l - l_prev) + (1 - beta) phi b_prev), its initial seasonal states those
    # of the season before the first value.
    theirs = holtwinters.ExponentialSmoothing(
        y, trend="add", damped_trend=True, seasonal=seasonal, seasonal_periods=4, initialization_method="known",
        initial_level=48.0, initial_trend=0.6, initial_seasonal=indices).fit(
        smoothing_level=0.3, smoothing_trend=0.2, smoothing_seasonal=0.1, damping_trend=0.9, optimized=False)
    # The one-step forecasts over the history and the states at its end (statsmodels' own
    # forecast from those states is not compared: it differs from level + damped slope + the
    # season's state at the last step of each season).
    np.testing.assert_allclose(ours.fitted, theirs.fittedvalues, rtol=1e-9)
    np.testing.assert_allclose([ours.level, ours.slope], [theirs.level[-1], theirs.trend[-1]], rtol=1e-9)
    np.testing.assert_allclose(ours.seasonal.indices, theirs.season[-4:], rtol=1e-9)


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
