"""Where a forecast starts and how it extrapolates: transformations, damping, the residuals'
autoregression, and positivity."""
import numpy as np
import pandas as pd
import pytest

from rizizadi_morvane import Forecaster
from rizizadi_morvane.transforms import REFERENCE_LOG_LEVEL, guerrero_lambda


def monthly(n=72, level=100.0, growth=0.01, amplitude=0.2, noise=0.02, seed=0):
    """A positive monthly series whose seasonal swings grow with its level."""
    dates = pd.date_range("2010-01-01", periods=n, freq="MS")
    season = amplitude * np.sin(2 * np.pi * dates.month.to_numpy() / 12)
    log_y = np.log(level) + growth * np.arange(n) + season + np.random.default_rng(seed).normal(0, noise, n)
    return pd.DataFrame({"ds": dates, "y": np.exp(log_y)})


def test_a_log_fit_is_mapped_back():
    table = monthly()
    # The model as written: left to the data, a monthly series' trend would carry its last level.
    model = Forecaster(transform="log", seed=0, uncertainty_samples=200, settings="fixed").fit(table)
    forecast = model.predict(model.make_future_dates(24, "MS", include_history=True))
    # The components are on the log scale of the values over their unit, the history's geometric
    # mean at the reference level, and the forecast is their sum mapped back.
    inside = forecast["trend"] * (1 + forecast["multiplicative_terms"]) + forecast["additive_terms"]
    unit = np.exp(np.log(table["y"]).mean() - REFERENCE_LOG_LEVEL)
    np.testing.assert_allclose(forecast["yhat"], unit * np.exp(inside), rtol=1e-12)
    future = forecast.iloc[72:]
    truth = 100.0 * np.exp(0.01 * np.arange(72, 96) + 0.2 * np.sin(2 * np.pi * future["ds"].dt.month.to_numpy() / 12))
    assert np.abs(future["yhat"] / truth - 1).max() < 0.05
    assert (forecast["yhat_lower"] > 0).all() and (forecast["yhat_lower"] < forecast["yhat"]).all()
    # The bounds are the transformed bounds mapped back: their ratio to the forecast is even.
    assert (forecast["yhat_upper"] / forecast["yhat"]).iloc[:72].std() < 1e-9


def test_guerrero_lambda_finds_the_log_of_a_multiplicative_series():
    y = monthly(n=120, amplitude=0.3, growth=0.03)["y"].to_numpy()
    assert abs(guerrero_lambda(y, 12)) <= 0.2
    additive = 100 + np.arange(120) + 10 * np.sin(2 * np.pi * np.arange(120) / 12)
    assert guerrero_lambda(additive, 12) >= 0.7


def test_transformations_need_positive_values():
    table = monthly().assign(y=lambda t: t["y"] - 150)
    for option in (dict(transform="log"), dict(transform="boxcox"), dict(positive=True)):
        with pytest.raises(ValueError, match="column 'y' holds -"):
            Forecaster(**option).fit(table)


def line(n=60, slope=1.0):
    dates = pd.date_range("2020-01-01", periods=n, freq="D")
    return pd.DataFrame({"ds": dates, "y": 10 + slope * np.arange(n)})


@pytest.mark.parametrize("phi", [0.5, 0.9])
def test_damping_levels_the_trend_off(phi):
    options = dict(uncertainty_samples=0, n_changepoints=0, weekly_seasonality=False)
    damped = Forecaster(damping=phi, **options).fit(line())
    straight = Forecaster(**options).fit(line())
    future = damped.make_future_dates(400, include_history=True)
    a, b = damped.predict(future), straight.predict(future)
    np.testing.assert_allclose(a["trend"].iloc[:60], b["trend"].iloc[:60], rtol=1e-12)
    last = b["trend"].iloc[59]
    # The j-th day after the history adds slope * phi^j: the sum tends to slope * phi / (1 - phi).
    assert a["trend"].iloc[60] == pytest.approx(last + phi * 1.0, rel=1e-3)
    assert a["trend"].iloc[-1] == pytest.approx(last + phi / (1 - phi), rel=1e-3)
    assert b["trend"].iloc[-1] == pytest.approx(last + 400.0, rel=1e-3)


def ar_series(n=200, phi=0.9, seed=3):
    rng = np.random.default_rng(seed)
    noise = np.zeros(n)
    for i in range(1, n):
        noise[i] = phi * noise[i - 1] + rng.normal(0, 1.0)
    noise[-1] = 12.0  # the series ends far above its trend
    dates = pd.date_range("2020-01-01", periods=n, freq="D")
    return pd.DataFrame({"ds": dates, "y": 50 + 0.1 * np.arange(n) + noise})


def test_the_residual_ar_starts_the_forecast_where_the_series_ends():
    options = dict(uncertainty_samples=0, n_changepoints=5, weekly_seasonality=False)
    table = ar_series()
    with_ar = Forecaster(residual_ar="lag1", **options).fit(table)
    without = Forecaster(residual_ar=None, **options).fit(table)
    future = with_ar.make_future_dates(60)
    a, b = with_ar.predict(future), without.predict(future)
    last = table["y"].iloc[-1]
    assert abs(a["yhat"].iloc[0] - last) < 0.5 * abs(b["yhat"].iloc[0] - last)
    correction = a["yhat"] - (a["trend"] * (1 + a["multiplicative_terms"]) + a["additive_terms"])
    np.testing.assert_allclose(a["residual_ar"], correction, atol=1e-9)
    assert (np.diff(np.abs(a["residual_ar"])) < 0).all() and abs(a["residual_ar"].iloc[-1]) < 0.1 * abs(
        a["residual_ar"].iloc[0])
    assert "residual_ar" not in b.columns
    history = with_ar.predict()
    assert (history["residual_ar"] == 0).all()  # the history is the model's own


def test_positive_keeps_a_falling_series_above_zero():
    table = line(n=60, slope=-1.0).assign(y=lambda t: t["y"] + 60)  # from 70 down to 11
    options = dict(uncertainty_samples=100, seed=0, n_changepoints=0, weekly_seasonality=False)
    future_dates = pd.DataFrame({"ds": pd.date_range("2020-03-01", periods=200)})
    free = Forecaster(**options).fit(table).predict(future_dates)
    kept = Forecaster(positive=True, **options).fit(table).predict(future_dates)
    assert (free["yhat"] < 0).any() and (free["yhat_lower"] < 0).any()
    for column in ("yhat", "yhat_lower", "yhat_upper"):
        assert (kept[column] >= 11 * 1e-3).all()
    np.testing.assert_allclose(kept["yhat"].iloc[:10], free["yhat"].iloc[:10])
