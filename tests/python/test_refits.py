"""Refits at cut-offs through arrays (rolling.refit_forecasts, rizizadi_morvane.refits) against the
refits they replace, one fit_observations of each window and the fitted model's point forecast
of the rows after it; and the private module's refit_windows as a caller meets it."""
import warnings

import numpy as np
import pandas as pd
import pytest

import _rizizadi_morvane_second_order as second_order
from rizizadi_morvane.definition import ModelDefinition
from rizizadi_morvane.fit import Observations, fit_observations, prepare_fit, prepare_history
from rizizadi_morvane.refits import PreparedSeries, Refit, forecast, window_design
from rizizadi_morvane.rolling import for_rows, for_window, refit_forecasts

N_DAYS = 400
RNG_SEED = 3


def daily_table(n=N_DAYS, seed=RNG_SEED, level=50.0):
    """A daily series with a trend that changes slope, weekly and yearly swings, a regressor, a
    weekend flag and a capacity, every value above 0."""
    rng = np.random.default_rng(seed)
    days = np.arange(n, dtype=float)
    regressor = rng.normal(0.0, 1.0, n)
    weekend = pd.date_range("2021-01-04", periods=n, freq="D").day_of_week >= 5
    y = (level + 0.04 * days - 0.03 * np.maximum(days - 0.6 * n, 0.0) + 4.0 * np.sin(2 * np.pi * days / 7.0)
         + 3.0 * np.sin(2 * np.pi * days / 365.25) + 2.0 * regressor + 3.0 * weekend + rng.normal(0.0, 1.0, n))
    return pd.DataFrame({"ds": pd.date_range("2021-01-04", periods=n, freq="D"), "y": y, "x": regressor,
                         "weekend": weekend, "cap": 1.5 * y.max()})


def monthly_table(n=96, seed=RNG_SEED):
    rng = np.random.default_rng(seed)
    months = np.arange(n, dtype=float)
    y = 200.0 * (1.0 + 0.01 * months) * (1.0 + 0.2 * np.sin(2 * np.pi * months / 12.0)) * np.exp(
        rng.normal(0.0, 0.05, n))
    return pd.DataFrame({"ds": pd.date_range("2010-01-01", periods=n, freq="MS"), "y": y})


def hourly_table(n=24 * 7 * 5, seed=RNG_SEED):
    """Hourly loads whose weekend days have a daily shape of their own (the daily seasonality
    then acts on weekdays and weekends apart: two conditional seasonalities)."""
    rng = np.random.default_rng(seed)
    dates = pd.date_range("2022-03-07", periods=n, freq="h")
    hour = dates.hour.to_numpy()
    weekend = dates.day_of_week.to_numpy() >= 5
    shape = np.where(weekend, 5.0 * np.exp(-((hour - 20) / 3.0) ** 2), 10.0 * np.exp(-((hour - 9) / 2.0) ** 2))
    return pd.DataFrame({"ds": dates, "y": 30.0 + shape + rng.normal(0.0, 0.5, n)})


# Each kind of series the refits must reproduce: (table, definition, cut-offs, horizon, keep).
KINDS = {
    "linear_additive_daily": (daily_table, ModelDefinition(), [330, 352, 372], 14, None),
    "multiplicative_monthly_log": (monthly_table, ModelDefinition(seasonality_mode="multiplicative",
                                                                  transform="log"), [60, 72, 84], 12, None),
    "logistic_with_capacity": (daily_table, ModelDefinition(growth="logistic"), [300, 350], 21, None),
    "flat_boxcox": (monthly_table, ModelDefinition(growth="flat", transform="boxcox"), [48, 60], 12, None),
    "regressor_and_condition": (
        daily_table,
        ModelDefinition(weekly_seasonality=False).add_regressor("x").add_seasonality(
            "weekend_week", 7.0, 2, condition_column="weekend", mode="multiplicative"),
        [300, 340], 14, None),
    "explicit_changepoints": (
        daily_table, ModelDefinition(changepoints=[pd.Timestamp("2021-03-01"), pd.Timestamp("2021-09-01"),
                                                   pd.Timestamp("2021-12-20")]), [200, 340], 14, None),
    "latest_seasons_positive": (monthly_table, ModelDefinition(positive=True, damping=0.9), [60, 84], 12, 36),
    "weekday_and_weekend_days": (hourly_table, ModelDefinition(yearly_seasonality=False), [24 * 28, 24 * 32], 24,
                                 None),
    "business_days": (lambda: daily_table().assign(ds=pd.bdate_range("2021-01-04", periods=N_DAYS)),
                      ModelDefinition(), [300, 360], 10, None),
    "stated_frequency_lbfgs": (daily_table, ModelDefinition(freq="D", optimizer="lbfgs"), [340, 370], 14, None),
}


def observations(table, definition):
    history, used = prepare_history(definition, table)
    return Observations.of(definition, history, used)


def reference(definition, observed, cuts, horizon, keep=None, start=None):
    """The refits as they were made before the array-level path: one fit_observations of each
    window (its Observations, built from its rows) and the point forecast of the rows after it."""
    out, fits = [], []
    for cut in cuts:
        window = observed.head(cut)
        window = window if keep is None or keep >= cut else window.tail(keep)
        fitted = fit_observations(for_window(definition, window.dates), window, warn=False, start=start)
        out.append(fitted.point(observed.rows.iloc[cut:cut + horizon]))
        fits.append(fitted)
    return np.array(out), fits


def prepared_windows(series, definition, cuts, fits, keep):
    """Per cut-off: the cut, the reference fit of its window, the window's first row, the model as
    it applies to the window, and the window prepared from the series as the refits prepare it."""
    for cut, fitted in zip(cuts, fits):
        first = 0 if keep is None or keep >= cut else cut - keep
        part = series.part(first, cut)
        model = for_rows(definition, len(part), lambda: (part.dates.iloc[0], part.dates.iloc[-1]))
        yield cut, fitted, first, model, prepare_fit(model, part, warn=False, design=False)


@pytest.fixture(params=sorted(KINDS), scope="module")
def kind(request):
    make, definition, cuts, horizon, keep = KINDS[request.param]
    observed = observations(make(), definition)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        start = fit_observations(definition, observed, warn=False).params
        expected, fits = reference(definition, observed, cuts, horizon, keep, start)
    return definition, observed, cuts, horizon, keep, start, expected, fits


def test_each_window_gets_the_inputs_of_its_own_fit(kind):
    """The prepared series cuts each window's native inputs, and the design's rows, to what a
    fit of that window alone builds: the same numbers, exactly."""
    definition, observed, cuts, horizon, keep, start, _, fits = kind
    series = PreparedSeries(observed)
    for cut, fitted, first, model, prepared in prepared_windows(series, definition, cuts, fits, keep):
        for name in ("t", "changepoints_t", "y_scaled", "sigmas", "s_m", "cap_scaled"):
            np.testing.assert_array_equal(prepared.inputs[name], fitted.inputs[name], err_msg=name)
        for name in ("sigma_obs_prior_scale", "sigma_k", "sigma_m", "trend_indicator", "changepoint_prior_scale",
                     "fourier_orders", "seasonality_periods"):
            assert prepared.inputs[name] == fitted.inputs[name], name
        design = window_design(series, prepared)
        rows = slice(first, cut)
        np.testing.assert_array_equal(design["t_seasonality"][rows], fitted.inputs["t_seasonality"])
        for name in ("seasonality_conditions", "data_columns"):
            expected = fitted.inputs[name]
            got = design[name][rows] if expected.size else design[name]
            np.testing.assert_array_equal(got, expected, err_msg=name)
        assert prepared.step == fitted.step and prepared.season_length == fitted.season_length
        assert prepared.transform == fitted.transform and prepared.scaling == fitted.scaling
        assert prepared.changepoints.equals(fitted.changepoints)


def test_forecast_from_arrays_is_the_fitted_models_point_forecast(kind):
    """Given a window's fitted parameters, the forecast computed from the prepared arrays is the
    fitted model's own (its trend, damping, terms, the residuals' continuation fitted to the
    window, the transform's inverse and the positive floor).

    Basis of the tolerance: the same formulas on the same numbers; only the products of a term's
    columns with its coefficients may be summed in another order (a slice of the series' columns
    against columns built for those rows), a few units of 2^-52 of the sum of the terms'
    magnitudes, which the residuals' autoregression carries into its continuation."""
    definition, observed, cuts, horizon, keep, _, _, fits = kind
    series = PreparedSeries(observed)
    for cut, fitted, first, model, prepared in prepared_windows(series, definition, cuts, fits, keep):
        refit = Refit(model, first, cut, prepared, fitted.params, params=np.array(fitted.params))
        got = forecast(series, refit, definition, horizon)
        expected = fitted.point(observed.rows.iloc[cut:cut + horizon])
        np.testing.assert_allclose(got, expected, rtol=1e-10, atol=1e-10 * np.abs(observed.values).max())


def test_refit_forecasts_equal_the_refits_of_each_window(kind):
    """The whole path: the windows fitted natively over one design, their forecasts from arrays.

    Basis of the tolerance: both fits of a window are verified optima of the same inputs (the
    second-order solver's status 0: half the squared Newton decrement below 1e-12 of the
    objective, at most about 1e4 here), so their end points lie within 2 sqrt(2e-8), about 3e-4,
    of each other in the norm of the posterior's Hessian, and any forecast within 3e-4 of its
    posterior standard deviation, which on the scale of the values is below the noise plus the
    trend's spread over the horizon, a fraction of the values' range. Where they run the same
    arithmetic they agree to the last bit; the bound covers sums that the native core adds in
    another order."""
    definition, observed, cuts, horizon, keep, start, expected, _ = kind
    got = refit_forecasts(definition, observed, cuts, horizon, keep=keep, start=start)
    assert got.shape == (1, len(cuts), horizon)
    np.testing.assert_allclose(got[0], expected, rtol=0, atol=3e-4 * np.ptp(observed.values))


def test_variants_are_refitted_as_their_own_definitions():
    """Each variant is the definition with its changes: priors and modes refit, damping and the
    residuals' continuation only change the forecast (they share the fit), and threads change
    nothing."""
    observed = observations(monthly_table(), ModelDefinition())
    definition, cuts, horizon = ModelDefinition(), [60, 66, 72, 78, 84], 12
    variants = [{}, {"damping": 0.8}, {"residual_ar": None}, {"residual_ar": "smoothed"}, {"changepoint_prior_scale": 0.5},
                {"seasonality_mode": "multiplicative", "seasonality_prior_scale": 0.1}, {"changepoint_range": 0.95}]
    got = refit_forecasts(definition, observed, cuts, horizon, variants, threads=2)
    assert got.shape == (len(variants), len(cuts), horizon)
    for v, changes in enumerate(variants):
        expected, _ = reference(definition.replace(**changes), observed, cuts, horizon)
        np.testing.assert_allclose(got[v], expected, rtol=0, atol=3e-4 * np.ptp(observed.values), err_msg=str(changes))
    # The variants differ from each other where they should.
    assert not np.allclose(got[0], got[1]) and not np.allclose(got[0], got[4])
    np.testing.assert_array_equal(refit_forecasts(definition, observed, cuts, horizon, variants, threads=1), got)


@pytest.mark.parametrize("variant, message", [
    ({"positive": True}, "positive=True keeps the forecasts of a series of values of 0 or more"),
    ({"transform": "log"}, "above 0"),
])
def test_a_window_that_cannot_be_fitted_raises_as_its_fit_does(variant, message):
    table = monthly_table().assign(y=lambda t: t.y - 300.0)
    observed = observations(table, ModelDefinition())
    with pytest.raises(ValueError, match=message):
        refit_forecasts(ModelDefinition(), observed, [40, 60], 12, [{}, variant])
    with pytest.raises(ValueError, match=message):
        reference(ModelDefinition(**variant), observed, [40], 12)


def module_window(first=0, rows=40, **changes):
    """A window of a daily design of 60 rows: weekly order 2, one data column."""
    days = np.arange(first, first + rows, dtype=float)
    t = (days - days[0]) / (days[-1] - days[0])
    y = (10.0 + 0.1 * days + np.sin(2 * np.pi * days / 7.0) + 0.3 * np.cos(days * 1.7)) / 20.0
    arguments = dict(first=first, rows=rows, params=np.zeros(3 + 5 + 3), t=t, changepoints_t=np.array([0.2, 0.5, 0.8]),
                     y_scaled=y, sigma_obs_prior_scale=0.5, sigma_k=5.0, sigma_m=5.0, sigmas=np.full(5, 10.0),
                     changepoint_prior_scale=0.05)
    arguments.update(changes)
    return second_order.Window(**arguments)


DESIGN = dict(t_seasonality=np.arange(60.0), fourier_orders=[2], seasonality_periods=[7.0],
              data_columns=np.asfortranarray(np.cos(np.arange(60.0) / 9.0)[:, None]))


def test_module_refits_are_minimize_on_each_window():
    """refit_windows on windows of one design: each result is minimize's on the window's rows
    (the module's second-order solver converging: every optimizer after it is skipped)."""
    windows = [module_window(0, 40), module_window(10, 50, changepoint_prior_scale=0.5),
               module_window(0, 60, s_m=np.array([1.0, 1.0, 0.0, 0.0, 1.0]))]
    results = second_order.refit_windows(windows, **DESIGN, threads=2)
    assert len(results) == 3 and list(results.optimizer) == ["second_order"] * 3
    assert list(results.status) == [0, 0, 0] and list(results.runs) == [1, 1, 1]
    for window, params, objective in zip(windows, results.params, results.objective):
        rows = slice(window.first, window.first + window.rows)
        days = DESIGN["t_seasonality"][rows]
        kwargs = dict(t=(days - days[0]) / (days[-1] - days[0]), changepoints_t=np.array([0.2, 0.5, 0.8]),
                      t_seasonality=days, sigma_obs_prior_scale=0.5, sigma_k=5.0, sigma_m=5.0, sigmas=np.full(5, 10.0),
                      fourier_orders=[2], seasonality_periods=[7.0],
                      data_columns=np.asfortranarray(DESIGN["data_columns"][rows]))
        kwargs["y_scaled"] = (10.0 + 0.1 * days + np.sin(2 * np.pi * days / 7.0) + 0.3 * np.cos(days * 1.7)) / 20.0
        kwargs["changepoint_prior_scale"] = 0.5 if window.first == 10 else 0.05
        if window.rows == 60:
            kwargs["s_m"] = np.array([1.0, 1.0, 0.0, 0.0, 1.0])
        alone = second_order.minimize(np.zeros(11), **kwargs)
        # Basis: two verified optima of the same posterior (status 0, a decrement below 1e-12 of
        # an objective of about 100) are within about 1e-10 of each other in value.
        assert objective == pytest.approx(alone.objective, rel=1e-10)
        np.testing.assert_allclose(params, alone.params, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("windows, keywords, message", [
    ([module_window(), None], {}, r"windows\[1\] is None; every entry must be a Window"),
    ([module_window(30, 40)], {}, r"windows\[0\]: a window of 40 rows from row 30 does not lie within the design's "
                                  r"60 rows"),
    ([module_window(), module_window(y_scaled=np.ones(39))], {},
     r"windows\[1\]: y_scaled has 39 entries but t has 40"),
    ([module_window(sigmas=np.full(4, 1.0))], {}, r"windows\[0\]: sigmas has 4 entries but the design matrix has 5"),
    ([module_window(trend_indicator=1)], {}, r"windows\[0\]: cap_scaled has 0 entries but t has 40"),
    ([module_window()], {"policy": "newton"}, "policy must be 'second_order' or 'lbfgs', not 'newton'"),
    ([module_window()], {"threads": 0}, "threads is 0; at least one thread must fit the windows"),
    ([module_window()], {"seasonality_periods": [-7.0]}, r"seasonality_periods\[0\] is -7.000000"),
])
def test_module_refuses_bad_windows_naming_them(windows, keywords, message):
    with pytest.raises(ValueError, match=message):
        second_order.refit_windows(windows, **{**DESIGN, **keywords})


def test_module_refuses_what_is_not_a_window():
    with pytest.raises(TypeError):
        second_order.refit_windows([object()], **DESIGN)
    with pytest.raises(TypeError):
        second_order.Window(first=0, rows=2, params="x", t=np.zeros(2), changepoints_t=np.zeros(0),
                            y_scaled=np.zeros(2), sigma_obs_prior_scale=1.0, sigma_k=1.0, sigma_m=1.0,
                            sigmas=np.zeros(0), changepoint_prior_scale=1.0)
