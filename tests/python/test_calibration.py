"""Intervals calibrated on backtest errors: the calibration itself, and the wrapper any fitted
model wears (a single model, the automatic mode's combination, a classical method's fit)."""
import numpy as np
import pandas as pd
import pytest

from rizizadi_morvane import Forecaster
from rizizadi_morvane.calibration import Calibrated, Calibration, backtest_calibration, calibrate, wear
from rizizadi_morvane.classical import ClassicalModel, fit_classical, fit_method
from rizizadi_morvane.definition import ModelDefinition
from rizizadi_morvane.fit import Observations, prepare_history
from rizizadi_morvane.persistence import from_data, to_data
from rizizadi_morvane.rolling import backtest_arrays, observed_cutoffs


def test_calibrated_intervals_hold_their_level_on_their_own_errors():
    rng = np.random.default_rng(1)
    # A history whose range (6) leaves the bounds uncapped (see WIDEST).
    y = 10.0 + 3.0 * np.sin(np.arange(200.0))
    combined = np.full((3, 12), 10.0)
    actual = combined * np.exp(rng.normal(0, 0.05, (3, 12)) * np.arange(1, 13) ** 0.75)
    calibration = calibrate(y, combined, actual, positive=True)
    lower, upper = calibration.bounds(combined.ravel(), np.tile(np.arange(1, 13), 3), 0.8)
    inside = ((actual.ravel() >= lower) & (actual.ravel() <= upper)).mean()
    # The scale is the errors' own 80% quantile, widened by t(6) over the normal quantile.
    assert 0.8 <= inside <= 0.95
    wider = calibration.bounds(np.array([10.0]), np.array([1.0]), 0.95)
    narrower = calibration.bounds(np.array([10.0]), np.array([1.0]), 0.5)
    assert wider[1] > upper[0] > narrower[1] > 10.0
    assert isinstance(calibrate(y, np.zeros((0, 0)), np.zeros((0, 0)), positive=True), Calibration)


def monthly(n=72, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    y = 100 + 0.5 * t + 10 * np.sin(2 * np.pi * t / 12) + rng.normal(0, 2, n)
    return pd.DataFrame({"ds": pd.date_range("2010-01-01", periods=n, freq="MS"), "y": y})


@pytest.fixture(scope="module")
def calibrated_theta():
    """The Theta method's fit wearing intervals calibrated on its own backtest."""
    definition = ModelDefinition(interval_width=0.8)
    history, used = prepare_history(definition, monthly())
    observed = Observations.of(definition, history, used)
    cuts, horizon = observed_cutoffs(definition, observed)
    y, lag = observed.values, observed.season_length
    forecasts = [fit_method("theta", y[:cut], lag).mean(horizon) for cut in cuts]
    backtest, actual = backtest_arrays([forecasts], y, cuts, horizon)
    fitted = fit_classical("theta", definition, observed)
    calibration = backtest_calibration(y, backtest[0], actual)
    return fitted, wear(definition, fitted, calibration, observed), observed


def test_a_classical_fit_wears_calibrated_intervals(calibrated_theta):
    fitted, calibrated, observed = calibrated_theta
    assert isinstance(fitted, ClassicalModel) and isinstance(calibrated, Calibrated)
    future = pd.concat([observed.rows[["ds"]], pd.DataFrame({"ds": pd.date_range("2016-01-01", periods=12,
                                                                                     freq="MS")})])
    own, worn = fitted.predict(future), calibrated.predict(future, levels=[95])
    # The point forecast is the method's own; the bounds are the calibration's.
    np.testing.assert_array_equal(worn["yhat"], own["yhat"])
    lower, upper = calibrated.calibration.bounds(own["yhat"].to_numpy()[72:], np.arange(1, 13), 0.8)
    np.testing.assert_array_equal(worn["yhat_lower"].to_numpy()[72:], lower)
    np.testing.assert_array_equal(worn["yhat_upper"].to_numpy()[72:], upper)
    assert (worn["yhat_upper_95"] >= worn["yhat_upper"]).all()
    # On the history the band holds the 80% quantile of the method's own errors (its first values,
    # which have no one-step forecast, forecast themselves), so 80% of the values give or take
    # the two rows around the quantile.
    y = observed.values
    inside = ((y >= worn["yhat_lower"][:72]) & (y <= worn["yhat_upper"][:72])).mean()
    assert abs(inside - 0.8) <= 2 / 72
    # The method's seasonally adjusted forecast is its trend; the trend's band is the forecast's
    # moved onto it, exactly as wide.
    np.testing.assert_allclose(worn["trend_upper"] - worn["trend_lower"], worn["yhat_upper"] - worn["yhat_lower"],
                               rtol=1e-12, atol=1e-9)
    np.testing.assert_allclose(worn["trend"] + worn["additive_terms"], worn["yhat"], rtol=1e-12)
    assert "intervals: calibrated on" in calibrated.summary()


def test_a_calibrated_classical_fit_is_saved_and_loaded_as_data(calibrated_theta):
    _, calibrated, observed = calibrated_theta
    loaded = from_data(to_data(calibrated))
    pd.testing.assert_frame_equal(loaded.predict(), calibrated.predict(), check_exact=True)


@pytest.mark.parametrize("options", [dict(), dict(auto=True)], ids=["single model", "automatic mode"])
def test_the_wrapper_forecasts_what_the_wrapped_model_does(options):
    model = Forecaster(seed=0, backtest_horizon=6, **options).fit(monthly(48))
    calibrated = model.fitted_
    assert isinstance(calibrated, Calibrated)
    future = model.make_future_dates(6, include_history=True)
    worn, inner = calibrated.predict(future), calibrated.fitted.predict(future, intervals=False)
    # The point forecast and its components are the wrapped model's, column for column.
    pd.testing.assert_frame_equal(worn[inner.columns], inner, check_exact=True)
    # Without paths to draw, the bounds are the forecast itself.
    flat = calibrated.predict(future, uncertainty_samples=0)
    np.testing.assert_array_equal(flat["yhat_lower"], flat["yhat"])
