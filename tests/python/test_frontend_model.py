"""Front end: fits on synthetic series with a known truth, and the algebra of the forecast."""
import dataclasses
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

import _rizizadi_morvane_second_order as solver
import rizizadi_morvane_cpp as core
from rizizadi_morvane import Forecaster
from rizizadi_morvane import fit as fit_module
from rizizadi_morvane.results import OptimizerRun

EPOCH = pd.Timestamp("1970-01-01")
CHANGE = pd.Timestamp("2021-06-01")


def fourier_truth(dates, period, coefficients):
    """sum_j a_j sin(2 pi j d / P) + b_j cos(2 pi j d / P), d in days since 1970."""
    days = ((dates - EPOCH) / pd.Timedelta(days=1)).to_numpy(dtype=float)
    out = np.zeros(len(days))
    for j, (a, b) in enumerate(coefficients, start=1):
        out += a * np.sin(2 * np.pi * j * days / period) + b * np.cos(2 * np.pi * j * days / period)
    return out


def synthetic(mode, n_days=3 * 365, noise=0.3, seed=1):
    """Daily series: a trend whose slope changes at CHANGE, a weekly and a yearly pattern."""
    dates = pd.Series(pd.date_range("2020-01-01", periods=n_days, freq="D"))
    days = ((dates - dates.iloc[0]) / pd.Timedelta(days=1)).to_numpy(dtype=float)
    after = np.maximum(((dates - CHANGE) / pd.Timedelta(days=1)).to_numpy(dtype=float), 0.0)
    trend = 100.0 + 0.05 * days + 0.1 * after
    weekly = fourier_truth(dates, 7.0, [(1.0, 0.5)])
    yearly = fourier_truth(dates, 365.25, [(3.0, -2.0), (1.0, 0.0)])
    if mode == "multiplicative":
        weekly, yearly = weekly / 100.0, yearly / 100.0
        y = trend * (1 + weekly + yearly)
    else:
        y = trend + weekly + yearly
    y = y + np.random.default_rng(seed).normal(0.0, noise, n_days)
    table = pd.DataFrame({"ds": dates, "y": y})
    return table, dict(trend=trend, weekly=weekly, yearly=yearly, noise=noise)


@pytest.fixture(scope="module", params=["additive", "multiplicative"])
def fitted(request):
    table, truth = synthetic(request.param)
    model = Forecaster(seasonality_mode=request.param, seed=3).fit(table)
    return model, table, truth, model.predict()


class TestRecovery:
    def test_trend_follows_the_change_of_slope(self, fitted):
        model, table, truth, forecast = fitted
        error = np.abs(forecast["trend"].to_numpy() - truth["trend"])
        assert error.max() < 0.01 * truth["trend"].max()
        days = np.arange(len(table))
        before = days < (CHANGE - table["ds"].iloc[0]).days - 30
        after = days > (CHANGE - table["ds"].iloc[0]).days + 30
        slope_before = np.polyfit(days[before], forecast["trend"][before], 1)[0]
        slope_after = np.polyfit(days[after], forecast["trend"][after], 1)[0]
        assert slope_before == pytest.approx(0.05, abs=0.01)
        assert slope_after == pytest.approx(0.15, abs=0.01)

    @pytest.mark.parametrize("name", ["weekly", "yearly"])
    def test_seasonal_patterns(self, fitted, name):
        model, _, truth, forecast = fitted
        amplitude = np.abs(truth[name]).max()
        assert np.abs(forecast[name].to_numpy() - truth[name]).max() < 0.15 * amplitude

    def test_noise_scale_and_chosen_parts(self, fitted):
        model, _, truth, _ = fitted
        assert model.sigma_obs_ == pytest.approx(truth["noise"], rel=0.15)
        assert set(model.seasonalities_) == {"yearly", "weekly"}
        assert model.fit_info_.optimizer == "second_order" and model.fit_info_.status == 0
        assert model.n_rows_used_ == len(model.history_)

    def test_intervals_cover_about_their_level(self, fitted):
        model, table, _, forecast = fitted
        inside = (table["y"] >= forecast["yhat_lower"]) & (table["y"] <= forecast["yhat_upper"])
        assert 0.72 < inside.mean() < 0.88


def test_components_add_up_in_a_mixed_model():
    table, _ = synthetic("additive", n_days=400)
    rng = np.random.default_rng(5)
    table["promo"] = rng.random(len(table))
    table["weekend"] = table["ds"].dt.day_of_week >= 5
    model = (Forecaster(seed=1, uncertainty_samples=50)
             .add_seasonality("monthly", 30.5, 2, mode="multiplicative")
             .add_seasonality("weekend_cycle", 3.5, 1, condition_column="weekend")
             .add_regressor("promo", mode="multiplicative")
             .add_event("launch", ["2020-03-01"], upper_window=2))
    future = model.fit(table).make_future_dates(20)
    future["promo"] = rng.random(len(future))
    future["weekend"] = future["ds"].dt.day_of_week >= 5
    forecast = model.predict(future)
    multiplicative = forecast[["monthly", "promo"]].sum(axis=1)
    additive = forecast[["weekly", "weekend_cycle", "launch"]].sum(axis=1)
    np.testing.assert_allclose(forecast["multiplicative_terms"], multiplicative, atol=1e-12)
    np.testing.assert_allclose(forecast["additive_terms"], additive, atol=1e-9)
    # Beyond the history the residuals' autoregression continues too.
    np.testing.assert_allclose(forecast["yhat"], forecast["trend"] * (1 + multiplicative) + additive
                               + forecast["residual_ar"], rtol=1e-12)
    assert (forecast["weekend_cycle"][~future["weekend"].to_numpy()] == 0).all()
    launch_days = pd.to_datetime(["2020-03-01", "2020-03-02", "2020-03-03"])
    on = forecast["ds"].isin(launch_days)
    assert (forecast.loc[~on, "launch"] == 0).all() and (forecast.loc[on, "launch"] != 0).all()


def independent_objective(model, forecast, table):
    """Minus log posterior written out from the model's definition, from Python's residuals."""
    p = model.fitted_parameters
    inputs = model.model_inputs_
    rows = table["y"].notna().to_numpy()
    residual = (table["y"].to_numpy()[rows] - forecast["yhat"].to_numpy()[rows]) / model.y_scale_
    sigma = p["sigma_obs"]
    return (rows.sum() * p["zeta"] + (residual ** 2).sum() / (2 * sigma ** 2)
            + sigma ** 2 / (2 * inputs["sigma_obs_prior_scale"] ** 2)
            + p["k"] ** 2 / (2 * inputs["sigma_k"] ** 2) + p["m"] ** 2 / (2 * inputs["sigma_m"] ** 2)
            + (p["beta"] ** 2 / (2 * inputs["sigmas"] ** 2)).sum()
            + np.abs(p["delta"]).sum() / inputs["changepoint_prior_scale"])


@pytest.mark.parametrize("growth", ["linear", "logistic", "flat"])
@pytest.mark.parametrize("mode", ["additive", "multiplicative"])
def test_python_fit_is_what_the_objective_saw(growth, mode):
    table, _ = synthetic("additive", n_days=60)
    table.loc[[5, 17], "y"] = np.nan
    table["cap"] = 150.0
    table["temperature"] = np.linspace(-1, 1, len(table)) ** 2
    model = Forecaster(growth=growth, seasonality_mode=mode, uncertainty_samples=0)
    model.add_regressor("temperature").add_event("fair", ["2020-01-20"], lower_window=-1)
    forecast = model.fit(table).predict()
    assert model.fit_info_.optimizer == "second_order"
    value, _ = core.minus_log_posterior_and_gradient(model.params_, **model.model_inputs_)
    assert independent_objective(model, forecast, table) == pytest.approx(value, rel=1e-9, abs=1e-9)
    assert model.fit_info_.objective == pytest.approx(value, rel=1e-12)


def test_logistic_growth_saturates_below_capacity():
    days = np.arange(300.0)
    truth = 10.0 / (1 + np.exp(-0.04 * (days - 120)))
    table = pd.DataFrame({"ds": pd.date_range("2021-01-01", periods=300), "cap": 10.0,
                          # the values must stay below the capacity, so noise is clipped there
                          "y": np.minimum(truth + np.random.default_rng(2).normal(0, 0.05, 300), 9.99)})
    model = Forecaster(growth="logistic", yearly_seasonality=False, weekly_seasonality=False,
                       uncertainty_samples=0).fit(table)
    future = model.make_future_dates(100, include_history=True)
    future["cap"] = 10.0
    forecast = model.predict(future)
    assert np.abs(forecast["trend"][:300] - truth).max() < 0.2
    assert (forecast["trend"] < 10.0).all() and forecast["trend"].iloc[-1] > 9.8


def test_regressor_and_recurring_event_effects_are_recovered():
    dates = pd.date_range("2018-01-01", periods=3 * 365)
    rng = np.random.default_rng(4)
    x = rng.normal(5.0, 2.0, len(dates))
    anniversary = ((dates.month == 7) & (dates.day.isin([4, 5]))).astype(float)
    y = 20 + 1.5 * x + 8.0 * anniversary + rng.normal(0, 0.2, len(dates))
    table = pd.DataFrame({"ds": dates, "y": y, "x": x})
    model = Forecaster(n_changepoints=0, yearly_seasonality=False, weekly_seasonality=False,
                       uncertainty_samples=0)
    model.add_regressor("x").add_event("independence", ["2018-07-04"], upper_window=1, recurring=True)
    forecast = model.fit(table).predict()
    np.testing.assert_allclose(forecast["x"], 1.5 * (x - x.mean()), atol=0.05)
    assert forecast["independence"][anniversary == 1].to_numpy() == pytest.approx(8.0, abs=0.3)


class TestFittingPath:
    def test_missing_values_are_left_out_but_predicted(self):
        table, _ = synthetic("additive", n_days=150)
        gappy = table.copy()
        gappy.loc[[0, 40, 41, 149], "y"] = np.nan
        model = Forecaster(uncertainty_samples=0).fit(gappy)
        reference = Forecaster(uncertainty_samples=0).fit(gappy.dropna())
        np.testing.assert_allclose(model.params_, reference.params_, rtol=1e-9, atol=1e-12)
        forecast = model.predict()
        assert model.n_rows_used_ == 146 and len(forecast) == 150
        assert np.isfinite(forecast["yhat"]).all()

    def test_unsorted_dates_are_sorted(self):
        table, _ = synthetic("additive", n_days=80)
        shuffled = table.sample(frac=1.0, random_state=0)
        a = Forecaster(uncertainty_samples=0).fit(table)
        b = Forecaster(uncertainty_samples=0).fit(shuffled)
        np.testing.assert_array_equal(a.params_, b.params_)
        assert b.predict()["ds"].is_monotonic_increasing


class TestOptimizerPolicy:
    """By default the second-order solver, then L-BFGS-B and Newton's method while none reaches
    status 0; under 'lbfgs', Newton's method below 100 rows and L-BFGS-B above, continued by
    Newton's method when it stalls. Of several runs the lowest objective is kept."""

    @staticmethod
    def inputs(n_days):
        table, _ = synthetic("additive", n_days=n_days)
        model = Forecaster(uncertainty_samples=0).fit(table)
        return fit_module.starting_point("linear", model.model_inputs_), model.model_inputs_

    @staticmethod
    def native(calls, optimize=None, newton=None, second_order=None):
        """Stand-ins for the two native modules that record each call's optimizer."""
        def recorded(name, function):
            def call(*args, **kwargs):
                calls.append(name)
                return function(*args, **kwargs)
            return call
        return (SimpleNamespace(optimize=recorded("optimize", optimize or core.optimize),
                                newton=recorded("newton", newton or core.newton),
                                minus_log_posterior_and_gradient=core.minus_log_posterior_and_gradient),
                SimpleNamespace(minimize=recorded("second_order", second_order or solver.minimize)))

    def run(self, start, inputs, calls, policy="second_order", **replaced):
        native, second_order = self.native(calls, **replaced)
        return fit_module.run_optimizers(start, inputs, native=native, second_order=second_order, policy=policy)

    @staticmethod
    def stalled(params, status=1, **inputs):
        return SimpleNamespace(params=np.asarray(params), status=status, status_message="stalled",
                               n_iterations=3, optimality=float("inf"))

    @pytest.mark.parametrize("n_days", [60, 400])
    def test_second_order_alone_when_it_converges(self, n_days):
        start, inputs = self.inputs(n_days)
        calls = []
        params, info = self.run(start, inputs, calls)
        assert calls == ["second_order"] and info.optimizer == "second_order" and not info.fell_back
        assert info.status == 0 and info.policy == "second_order" and info.optimality < 1e-9
        assert info.objective == pytest.approx(core.minus_log_posterior_and_gradient(params, **inputs)[0])

    def test_a_stalled_second_order_fit_is_continued_by_optimize_then_newton(self):
        start, inputs = self.inputs(120)
        calls = []
        params, info = self.run(start, inputs, calls, second_order=self.stalled,
                                optimize=lambda p, **k: self.stalled(p, status=2))
        assert calls == ["second_order", "optimize", "newton"]
        assert [(r.optimizer, r.status) for r in info.runs] == [("second_order", 1), ("optimize", 2), ("newton", 0)]
        assert info.optimizer == "newton" and info.status == 0 and info.fell_back
        assert info.objective < fit_module.objective(start, inputs)

    @pytest.mark.parametrize("n_days, optimizer", [(99, "newton"), (100, "optimize")])
    def test_lbfgs_policy_chooses_by_size(self, n_days, optimizer):
        start, inputs = self.inputs(n_days)
        calls = []
        params, info = self.run(start, inputs, calls, policy="lbfgs")
        assert calls == [optimizer] and info.optimizer == optimizer
        assert info.status == 0 and not info.fell_back and info.optimality is None

    def test_the_lowest_objective_is_kept(self):
        start, inputs = self.inputs(120)
        stopped_early = core.optimize(start, **inputs)  # a good point, reported as stalled
        worse = SimpleNamespace(params=start, status=0, status_message="converged", n_iterations=1)
        calls = []
        params, info = self.run(start, inputs, calls, policy="lbfgs",
                                optimize=lambda p, **k: self.stalled(stopped_early.params), newton=lambda p, **k: worse)
        assert info.optimizer == "optimize" and info.fell_back and info.status == 1
        np.testing.assert_array_equal(params, stopped_early.params)

    def test_summary_reports_the_fallbacks(self):
        table, _ = synthetic("additive", n_days=60)
        fitted = Forecaster(uncertainty_samples=0).fit(table).fitted_
        runs = (OptimizerRun("second_order", 1, "stalled", 3, 1.0), OptimizerRun("optimize", 0, "converged", 9, 0.5))
        info = dataclasses.replace(fitted.info, optimizer="optimize", runs=runs)
        assert ("optimizer: optimize (second_order ended with status 1: stalled; kept the lowest objective)"
                in dataclasses.replace(fitted, info=info).summary())

    def test_the_option_reaches_the_fit(self):
        table, _ = synthetic("additive", n_days=150)
        model = Forecaster(uncertainty_samples=0, optimizer="lbfgs").fit(table)
        assert (model.fit_info_.policy, model.fit_info_.optimizer) == ("lbfgs", "optimize")
        with pytest.raises(ValueError, match="optimizer"):
            Forecaster(optimizer="bfgs")


@pytest.fixture(scope="module")
def interval_model():
    table, _ = synthetic("additive", n_days=200)
    return Forecaster(seed=11, uncertainty_samples=300, interval_method="simulation").fit(table)


class TestIntervals:
    def test_same_seed_same_intervals(self, interval_model):
        model = interval_model
        future = model.make_future_dates(60)
        a, b = model.predict(future), model.predict(future)
        pd.testing.assert_frame_equal(a, b)
        model.seed = 12
        c = model.predict(future)
        model.seed = 11
        assert not np.array_equal(a["yhat_upper"], c["yhat_upper"])

    def test_future_trend_uncertainty_grows(self, interval_model):
        model = interval_model
        forecast = model.predict(model.make_future_dates(200, include_history=True))
        width = forecast["trend_upper"] - forecast["trend_lower"]
        # On the history the band is the fitted trend's own uncertainty (the posterior's
        # approximation): narrower there than anywhere beyond, where new changepoints add theirs.
        assert (width[:200] > 0).all() and width[:200].max() < width.iloc[220]
        assert width.iloc[-1] > width.iloc[220] > 0
        assert (forecast["yhat_lower"] <= forecast["yhat"]).all()
        assert (forecast["yhat"] <= forecast["yhat_upper"]).all()
