"""Series without a calendar, periods given in observations, and what a fit reports."""
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from rizizadi_morvane import Forecaster
from rizizadi_morvane.fit import ConvergenceWarning


def seasonal_steps(n, period, start=0.0, step=1.0, seed=0):
    """A series on a numeric index: a line, a cycle of `period` steps and a little noise."""
    index = start + step * np.arange(n)
    y = 50 + 0.2 * index + 4 * np.sin(2 * np.pi * index / period) + np.random.default_rng(seed).normal(0, 0.2, n)
    return pd.DataFrame({"t": index, "y": y})


class TestNumericIndex:
    def test_fit_and_forecast_with_a_period_in_steps(self):
        table = seasonal_steps(120, period=10.0, start=3.0, step=0.5)
        model = Forecaster(date_column="t", uncertainty_samples=100, seed=0).add_seasonality("cycle", 10.0, 3)
        model.fit(table)
        assert set(model.seasonalities_) == {"cycle"}  # no calendar: no built-in seasonality
        future = model.make_future_dates(20)
        np.testing.assert_allclose(future["t"], table["t"].iloc[-1] + 0.5 * np.arange(1, 21))
        forecast = model.predict(future)
        truth = 50 + 0.2 * future["t"] + 4 * np.sin(2 * np.pi * future["t"] / 10.0)
        assert np.abs(forecast["yhat"] - truth).max() < 1.0
        assert (forecast["yhat_lower"] < forecast["yhat"]).all() and (forecast["yhat"] < forecast["yhat_upper"]).all()
        assert "period 10 steps" in model.summary()

    @pytest.mark.parametrize("call, text", [
        (lambda m: m.add_event("sale", ["2020-01-01"]), "needs dates"),
        (lambda m: m.add_seasonality("cycle", 10.0, 2, unit="days"), "in days"),
        (lambda m: m.add_seasonality("cycle", 10.0, 2).__setattr__("yearly_seasonality", True), "needs dates"),
    ])
    def test_calendar_components_are_refused(self, call, text):
        model = Forecaster(date_column="t", uncertainty_samples=0)
        call(model)
        with pytest.raises(ValueError, match=text):
            model.fit(seasonal_steps(60, 10.0))

    def test_make_future_dates_takes_a_numeric_step(self):
        model = Forecaster(date_column="t", uncertainty_samples=0).fit(seasonal_steps(40, 10.0))
        with pytest.warns(UserWarning, match="freq 2.5 steps 2.5, but the history's values are 1 apart"):
            assert list(model.make_future_dates(3, freq=2.5)["t"]) == [41.5, 44.0, 46.5]
        with pytest.raises(ValueError, match="freq must be a positive number"):
            model.make_future_dates(3, freq="D")


def test_a_period_in_observations_is_the_same_as_in_days():
    dates = pd.date_range("2010-01-01", periods=60, freq="MS")
    y = 10 + np.sin(2 * np.pi * dates.month.to_numpy() / 12) + 0.01 * np.arange(60)
    table = pd.DataFrame({"ds": dates, "y": y})
    in_observations = Forecaster(yearly_seasonality=False, uncertainty_samples=0).add_seasonality(
        "annual", 12, 3, unit="observations").fit(table)
    period = in_observations.seasonalities_["annual"].period
    # Twelve mean months of these five years (30.42 days each, the mean of their lengths).
    assert period == pytest.approx(365.25, rel=2e-3)
    in_days = Forecaster(yearly_seasonality=False, uncertainty_samples=0).add_seasonality(
        "annual", period, 3).fit(table)
    np.testing.assert_array_equal(in_observations.params_, in_days.params_)


def test_a_fit_that_does_not_converge_warns(stalled_fits):
    table = seasonal_steps(50, 10.0)
    with pytest.warns(ConvergenceWarning, match="status 2 \\(reached max_iterations\\)"):
        Forecaster(date_column="t", uncertainty_samples=0).fit(table)
    stalled_fits()
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        Forecaster(date_column="t", uncertainty_samples=0).fit(table)


def test_point_forecasts_without_paths():
    model = Forecaster(date_column="t", uncertainty_samples=1000, seed=0).fit(seasonal_steps(80, 10.0))
    future = model.make_future_dates(10, include_history=True)
    point = model.predict(future, intervals=False)
    full = model.predict(future)
    assert not {"yhat_lower", "yhat_upper", "trend_lower", "trend_upper"} & set(point.columns)
    pd.testing.assert_frame_equal(point, full[point.columns])


def test_an_event_outside_the_history_warns():
    table = pd.DataFrame({"ds": pd.date_range("2020-01-01", periods=60), "y": np.arange(60.0)})
    model = Forecaster(uncertainty_samples=0).add_event("launch", ["2021-06-01"], upper_window=3)
    with pytest.warns(UserWarning, match="event 'launch' has no day within the history") as caught:
        model.fit(table)
    assert Path(caught[0].filename).name == Path(__file__).name
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        Forecaster(uncertainty_samples=0).add_event("launch", ["2020-01-20"]).fit(table)
