"""The default's settings chosen by the data: the rule's choice for each kind of series, the
options the user gives kept as given, damping 0, the summary and record of the choice, saved
models (of this release and of the one before it), and the automatic mode's default candidate."""
import json
import pickle
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from rizizadi_morvane import Forecaster, ModelDefinition, selection
from rizizadi_morvane.cli import _definition, build_parser

LEVEL = dict(seasonality_mode="multiplicative", changepoint_range=0.95, changepoint_prior_scale=0.5, damping=0.0,
             residual_ar="seasonal")
TREND = dict(changepoint_range=0.95, changepoint_prior_scale=0.05, damping=None, residual_ar="seasonal")
SMOOTHED = dict(residual_ar="smoothed")


def series(freq, n, seed=0, zeros=False, numeric=False):
    """A growing series with a yearly swing at the spacing of `freq` (a daily one for hourly data, a
    cycle of 12 observations for a numeric index), with a few zeros when asked."""
    rng = np.random.default_rng(seed)
    steps = np.arange(n, dtype=float)
    per_year = {"MS": 12, "QS": 4, "YS": 1, "D": 365.25, "W-SUN": 52.18, "h": 24}.get(freq, 12)
    y = 50 + 0.3 * steps + 8 * np.sin(2 * np.pi * steps / per_year) + rng.normal(0, 1.0, n)
    if zeros:
        y[::7] = 0.0
    ds = np.arange(n, dtype=float) if numeric else pd.date_range("2001-01-01", periods=n, freq=freq)
    return pd.DataFrame({"ds": ds, "y": y})


def without(settings, name):
    return {key: value for key, value in settings.items() if key != name}


# (case, options, table, the style, the settings chosen, the options kept as given)
RULE_CASES = [
    ("monthly, above 0: level style", {}, lambda: series("MS", 60), "level", LEVEL, ()),
    ("quarterly, above 0: level style", {}, lambda: series("QS", 32), "level", LEVEL, ()),
    ("monthly with zeros: level style, additive", {}, lambda: series("MS", 60, zeros=True), "level",
     without(LEVEL, "seasonality_mode"), ()),
    ("yearly: trend style", {}, lambda: series("YS", 30), "trend", TREND, ()),
    ("numbers without a season: trend style", {}, lambda: series(None, 40, numeric=True), "trend", TREND, ()),
    ("hourly: the smoothed continuation", {}, lambda: series("h", 24 * 21), "smoothed", SMOOTHED, ()),
    ("daily: the smoothed continuation", {}, lambda: series("D", 400), "smoothed", SMOOTHED, ()),
    ("weekly: the smoothed continuation", {}, lambda: series("W-SUN", 150), "smoothed", SMOOTHED, ()),
    ("daily, the autoregression given: kept", dict(residual_ar="seasonal"), lambda: series("D", 400), "smoothed",
     {}, ("residual_ar",)),
    ("numbers with a season: the defaults", dict(season_length=12), lambda: series(None, 60, numeric=True),
     "defaults", {}, ()),
    ("monthly, a prior scale given equal to the default: kept", dict(changepoint_prior_scale=0.05),
     lambda: series("MS", 60), "level", without(LEVEL, "changepoint_prior_scale"), ("changepoint_prior_scale",)),
    ("monthly, additive given: kept", dict(seasonality_mode="additive"), lambda: series("MS", 60), "level",
     without(LEVEL, "seasonality_mode"), ("seasonality_mode",)),
    ("yearly, a damping given: kept", dict(damping=0.8), lambda: series("YS", 30), "trend", without(TREND, "damping"),
     ("damping",)),
]


@pytest.mark.parametrize("case, options, table, style, settings, kept", RULE_CASES, ids=[c[0] for c in RULE_CASES])
def test_the_rule_chooses_the_settings_the_user_left_at_their_defaults(case, options, table, style, settings, kept):
    model = Forecaster(seed=0, **options).fit(table())
    info = model.fit_info_
    assert info.evidence.style == style and info.settings == settings and info.evidence.kept == kept
    # The model fitted has the settings chosen, and the options given as given.
    fitted = model.fitted_.model.definition
    for name, value in {**settings, **options}.items():
        assert getattr(fitted, name) == value, name
    # The Forecaster's own definition is the one the user wrote.
    assert model.definition == Forecaster(seed=0, **options).definition
    assert model.fitted_.model.seasonalities or style == "trend"
    # One decomposable model: its parameters, and components that add up to the forecast.
    assert model.params_ is model.fitted_.model.params
    forecast = model.predict(model.make_future_dates(6, include_history=True))
    parts = forecast["trend"] * (1 + forecast["multiplicative_terms"]) + forecast["additive_terms"] \
        + forecast["residual_ar"]
    # The same arithmetic as the forecast's, up to rounding of values near 100.
    np.testing.assert_allclose(parts, forecast["yhat"], rtol=1e-12)


def test_values_at_or_below_zero_and_shared_components_keep_the_seasonality_additive():
    table = series("MS", 60).assign(price=np.cos(np.arange(60) / 3.0))
    shared = Forecaster(seed=0).add_regressor("price").fit(table)
    assert "seasonality_mode" not in shared.fit_info_.settings
    assert shared.fit_info_.evidence.notes == ("seasonality_mode stays additive: price takes the model's mode",)
    own = Forecaster(seed=0).add_regressor("price", mode="additive").fit(table)
    assert own.fit_info_.settings["seasonality_mode"] == "multiplicative"
    zeros = Forecaster(seed=0).fit(series("MS", 60, zeros=True))
    assert zeros.fit_info_.evidence.notes == ("seasonality_mode stays additive: a value is 0 or below",)


@pytest.mark.parametrize("options", [dict(settings="fixed"), dict(auto=False, settings="fixed", uncertainty_samples=0),
                                     dict(seasonality_mode="additive", changepoint_range=0.8,
                                          changepoint_prior_scale=0.05, damping=None, residual_ar="seasonal")],
                         ids=["fixed", "fixed, simulated", "every chosen option given"])
def test_a_model_as_written_is_fitted_as_written(options):
    table = series("MS", 60)
    model = Forecaster(seed=0, **options).fit(table)
    assert model.fit_info_.settings is None and "settings:" not in model.summary()
    fitted = model.fitted_.model.definition
    assert fitted.seasonality_mode == "additive" and fitted.damping is None and fitted.changepoint_range == 0.8


def test_options_given_are_recorded_however_they_are_given():
    assert Forecaster().definition.given == () and ModelDefinition().given == ()
    assert Forecaster("linear", None, 3).definition.given == ("changepoints", "growth", "n_changepoints")  # positional
    assert ModelDefinition(changepoint_prior_scale=0.05).given == ("changepoint_prior_scale",)
    model = Forecaster()
    model.damping = 0.9  # set as an attribute: given
    assert not model.definition.left_at_default("damping") and model.definition.left_at_default("seasonality_mode")
    assert ModelDefinition().add_seasonality("m", 30.5, 2).replace(seed=1).given == ("seed",)
    # An immutable value: the record survives pickling (to a worker of a batch) and hashing.
    definition = ModelDefinition(damping=0.5, seed=2)
    again = pickle.loads(pickle.dumps(definition))
    assert again == definition and again.given == ("damping", "seed") and hash(again) == hash(definition)
    assert again != ModelDefinition(seed=2) and ModelDefinition(seed=2).replace(damping=0.5) == definition
    with pytest.raises(ValueError, match="given must be a sequence of option names"):
        ModelDefinition(given=("no_such_option",))


@pytest.mark.parametrize("arguments, left", [
    ([], True), (["--changepoint-prior-scale", "0.05"], False), (["--changepoint-prior-scale", "0.5"], False),
], ids=["left out", "given equal to the default", "given"])
def test_the_command_line_counts_a_flag_given_equal_to_its_default_as_given(arguments, left):
    definition = _definition(build_parser().parse_args(["series.csv"] + arguments))
    assert definition.left_at_default("changepoint_prior_scale") is left
    assert definition.left_at_default("damping")


def trending(n=60, seed=3):
    rng = np.random.default_rng(seed)
    steps = np.arange(n)
    y = 100 + 2.0 * steps + 5 * np.sin(2 * np.pi * steps / 12) + rng.normal(0, 1.0, n)
    return pd.DataFrame({"ds": pd.date_range("2010-01-01", periods=n, freq="MS"), "y": y})


@pytest.mark.parametrize("interval_method", ["simulation", "backtest"])
def test_damping_zero_carries_the_trend_s_last_level_on(interval_method):
    table = trending()
    model = Forecaster(damping=0, seed=0, interval_method=interval_method, uncertainty_samples=50,
                       settings="fixed").fit(table)
    forecast = model.predict(model.make_future_dates(24, include_history=True))
    trend = forecast["trend"].to_numpy()
    # The history's trend climbs about 2 a month; beyond it the trend stays at its last value (to
    # rounding: the same formula evaluated at other times).
    assert trend[59] - trend[47] > 15
    np.testing.assert_allclose(trend[60:], trend[59], rtol=1e-12)
    undamped = Forecaster(seed=0, interval_method=interval_method, uncertainty_samples=50,
                          settings="fixed").fit(table).predict(model.make_future_dates(24))["trend"].to_numpy()
    assert undamped[-1] - undamped[0] > 30
    for bad in (-0.1, 1.5):
        with pytest.raises(ValueError, match=r"damping must be a number in \[0, 1\]"):
            Forecaster(damping=bad)


def test_the_summary_names_the_settings_and_the_evidence():
    model = Forecaster(seed=0, changepoint_prior_scale=0.05).fit(series("MS", 60))
    summary = model.summary()
    assert "settings: level style, chosen by the data: observations 30.4 days apart, a season of 12 observations, " \
           "every value above 0" in summary
    assert ("  seasonality_mode=multiplicative, changepoint_range=0.95, damping=0 (the trend's last level carried "
            "on), residual_ar=seasonal") in summary
    assert "  kept as given: changepoint_prior_scale" in summary
    daily = Forecaster(seed=0).fit(series("D", 400)).summary()
    assert "settings: smoothed style, chosen by the data: observations 1 day apart, a season of 7 observations " \
           "(sampled more often than monthly), every value above 0" in daily and "  residual_ar=smoothed" in daily


@pytest.mark.parametrize("options", [dict(), dict(interval_method="simulation", uncertainty_samples=50)],
                         ids=["calibrated", "simulated"])
def test_a_saved_default_model_reloads_to_the_same_forecast_and_the_definition_written(options, tmp_path):
    table = series("MS", 60)
    model = Forecaster(seed=4, **options).fit(table)
    path = tmp_path / "model.json"
    model.save(path)
    loaded = Forecaster.load(path)
    future = model.make_future_dates(12, include_history=True)
    pd.testing.assert_frame_equal(loaded.predict(future), model.predict(future), check_exact=True)
    assert loaded.fit_info_.settings == LEVEL and loaded.fit_info_.evidence == model.fit_info_.evidence
    # The loaded Forecaster holds the definition as written: a new fit chooses again.
    assert loaded.definition == model.definition
    again = Forecaster.from_definition(loaded.definition).fit(table)
    pd.testing.assert_frame_equal(again.predict(future), model.predict(future), check_exact=True)


DATA = Path(__file__).parent / "data"


@pytest.mark.parametrize("kind", ["monthly_default", "monthly_automatic"])
def test_a_model_saved_by_the_release_before_loads_as_the_model_written(kind):
    """Files of format version 2 written before the default chose its settings: a monthly series
    the default now fits in the level style. They forecast what they did, and their definitions
    count every option as given, so that refitted they are the model as written."""
    model = Forecaster.load(DATA / ("saved_v2_%s.json" % kind))
    expected = json.loads((DATA / ("saved_v2_%s.forecast.json" % kind)).read_text(encoding="utf-8"))
    future = model.make_future_dates(expected["periods"], include_history=True)
    forecast = model.predict(future, levels=expected["levels"], quantiles=expected["quantiles"])
    for column, values in expected["columns"].items():
        if kind == "monthly_automatic" and column in ("trend_lower", "trend_upper"):
            # The combination has no component bands any more (its components are weighted sums of
            # the candidates', whose joint uncertainty it does not know): it forecasts the rest.
            assert column not in forecast.columns
            continue
        wanted = np.array([np.nan if v is None else v for v in values], dtype=float)
        # The same arithmetic on the same doubles, up to the order of a few operations.
        np.testing.assert_allclose(forecast[column].to_numpy(dtype=float), wanted, rtol=1e-12, atol=1e-12,
                                   err_msg=column)
    definition = model.definition
    assert all(not definition.left_at_default(name) for name in selection.CHOSEN_OPTIONS)
    assert model.fit_info_.settings is None
    if kind == "monthly_default":
        # Refitted, the same model: additive, the trend carried on as fitted.
        again = Forecaster.from_definition(definition).fit(model.history_)
        assert again.fit_info_.settings is None
        np.testing.assert_allclose(again.predict(future)["yhat"], np.array(expected["columns"]["yhat"]), rtol=1e-9)


def test_the_automatic_mode_holds_the_default_among_its_candidates():
    table = series("MS", 60)
    model = Forecaster(seed=0, auto=True, backtest_horizon=12).fit(table)
    info = model.fit_info_
    assert info.candidates[0] == "default" and info.settings == LEVEL and info.evidence.style == "level"
    default = model.fitted_.fitted.candidates[0].fitted
    single = Forecaster(seed=0, backtest_horizon=12).fit(table)
    # The candidate is the default single model's fit on the history.
    np.testing.assert_array_equal(default.params, single.params_)
    fixed = Forecaster(seed=0, auto=True, backtest_horizon=12, settings="fixed").fit(table)
    written = fixed.fitted_.fitted.candidates[0]
    assert written.name == "default" and written.fitted.definition.damping is None
    assert fixed.fit_info_.settings is None


@pytest.fixture
def by_backtest(monkeypatch):
    monkeypatch.setattr(selection, "CHOOSE_BY_BACKTEST", True)


def test_the_per_series_choice_leaves_the_level_style_only_for_a_much_smaller_backtest_error(by_backtest):
    # A steady trend: carrying the last level falls ever further behind at each cut-off, the
    # damped trend does not.
    model = Forecaster(seed=0, backtest_horizon=12).fit(trending(96))
    evidence = model.fit_info_.evidence
    (favourite, level_error), (other, other_error) = evidence.backtest
    assert (favourite, other) == ("level", "damped trend") and evidence.cutoffs == 6
    assert other_error < 0.6 * level_error and evidence.style == "damped trend"
    assert model.fit_info_.settings["damping"] == 0.9 and model.fitted_.model.definition.damping == 0.9
    assert len(model.fit_info_.cutoffs) == 3  # the calibration's, the last three of the six
    assert "backtest MAE over 6 cut-offs: level" in model.summary()
    # A level that shifts and stays: the level style is kept.
    rng = np.random.default_rng(1)
    steps = np.arange(96)
    y = 100 + np.where(steps >= 70, 25.0, 0.0) + 5 * np.sin(2 * np.pi * steps / 12) + rng.normal(0, 1.0, 96)
    shifted = Forecaster(seed=0, backtest_horizon=12).fit(
        pd.DataFrame({"ds": pd.date_range("2010-01-01", periods=96, freq="MS"), "y": y}))
    assert shifted.fit_info_.evidence.style == "level" and shifted.fit_info_.settings == LEVEL
