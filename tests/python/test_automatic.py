"""Automatic mode: the candidates, the weights their backtests earn, and calibrated intervals."""
import numpy as np
import pandas as pd
import pytest

from rizizadi_morvane import Forecaster, fit_predict_many
from rizizadi_morvane.cli import main
from rizizadi_morvane.automatic import candidate_definitions, combination_weights, gross_outliers
from rizizadi_morvane.definition import ModelDefinition


def monthly(values, start="2008-01-01"):
    return pd.DataFrame({"ds": pd.date_range(start, periods=len(values), freq="MS"), "y": values})


# (case, each candidate's backtest error per value, expected weights): the squared inverse errors
# of the candidates within 1.5 times the best error, normalised; the others take nothing.
SQUARED = np.array([1.0, 1.0 / 1.2 ** 2, 1.0 / 1.4 ** 2])
WEIGHT_CASES = [
    ("squared inverse errors", [1.0, 1.2, 1.4], SQUARED / SQUARED.sum()),
    ("one beyond 1.5 times the best", [1.0, 1.25, 2.0], [1.0 / 1.64, 0.64 / 1.64, 0.0]),
    ("one clearly best", [1e-3, 1.0, 1.0], [1.0, 0.0, 0.0]),
    ("all equal", [2.0, 2.0, 2.0], np.full(3, 1.0 / 3)),
    ("all exact: a constant series", [0.0, 0.0, 0.0], np.full(3, 1.0 / 3)),
    ("one exact", [0.0, 1.0, 2.0], [1.0, 0.0, 0.0]),
    ("errors near the smallest doubles", [1e-310, 1.2e-310, 1.4e-310], SQUARED / SQUARED.sum()),
    ("a candidate whose backtest overflowed", [1.0, np.inf, 1.0], [0.5, 0.0, 0.5]),
]


@pytest.mark.parametrize("case, errors, expected", WEIGHT_CASES, ids=[c[0] for c in WEIGHT_CASES])
def test_weights_are_squared_inverse_backtest_errors_near_the_best(case, errors, expected):
    # Values near 1e-310 are subnormal: around 0 there, the errors are the values themselves.
    actual = np.array([[1.0, 2.0], [3.0, 4.0]]) * (0.0 if "smallest" in case else 1.0)
    backtest = np.stack([actual + e * np.array([[1.0, -1.0], [-1.0, 1.0]]) for e in errors])
    with np.errstate(invalid="ignore"):
        weights, mae = combination_weights(backtest, actual)
    assert np.isfinite(weights).all() and weights.sum() == pytest.approx(1.0, rel=1e-12)
    # rtol: the weights are a few divisions of exact inputs (subnormal ones carry about 44 bits).
    np.testing.assert_allclose(weights, expected, rtol=1e-9)
    equal, _ = combination_weights(np.zeros((4, 0, 0)), np.zeros((0, 0)))
    np.testing.assert_allclose(equal, 0.25)


def test_candidates_take_the_log_only_for_positive_series():
    definition = ModelDefinition(auto=True, n_changepoints=5)
    positive, other = candidate_definitions(definition, True), candidate_definitions(definition, False)
    assert positive["log_damped"].transform == "log" and other["log_damped"].transform is None
    assert all(s.residual_ar == "seasonal" and not s.auto and s.n_changepoints == 5 for s in positive.values())
    assert positive["recent"].damping == 0.9 and positive["log_damped"].damping == 0.9


def outlier_cases():
    """(case, series, the positions that are gross outliers)."""
    rng = np.random.default_rng(8)
    t = np.arange(120)
    calm = 100.0 + 10.0 * np.sin(t * np.pi / 6) + rng.normal(0.0, 1.0, 120)
    typo, low, below_zero = calm.copy(), calm.copy(), calm - 100.0
    typo[60], low[30], below_zero[90] = 1e6, 0.5, 1e5
    # A series that grows a hundredfold with noise in proportion: its latest values are far from
    # its early ones' spread, but not from their own neighbours.
    growing = np.exp(t / 26.0) * (1.0 + 0.05 * rng.normal(size=120))
    # A calm series whose December is three times its other months, every year.
    peaks = calm.copy()
    peaks[11::12] *= 3.0
    # Mostly zeros with a few sales: 0 or more, judged on the log scale of the values plus their
    # median.
    sparse = np.where(rng.random(120) < 0.3, rng.integers(1, 5, 120), 0).astype(float)
    # A value near 0 in a series of values of 0 or more is kept: a month without sales is no error
    # that the values can tell.
    return [("a typing error of a million", typo, [60]), ("a value near 0", low, []),
            ("a huge value in a series below 0", below_zero, [90]), ("growth", growing, []),
            ("recurring peaks", peaks, []), ("sparse counts", sparse, [])]


@pytest.mark.parametrize("case, y, expected", outlier_cases(), ids=[c[0] for c in outlier_cases()])
def test_gross_outliers_are_errors_not_growth_or_peaks(case, y, expected):
    assert list(np.flatnonzero(gross_outliers(y))) == expected


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_a_saturating_series_leans_on_the_damped_candidates(seed):
    # Growth that slows all along: at every cut-off the damped trends follow what comes next,
    # while the default's last level carried on falls short, and so do the classical methods'
    # seasonally adjusted levels and slopes.
    rng = np.random.default_rng(seed)
    steps = np.arange(96)
    y = 20 + 100 * (1 - np.exp(-steps / 30)) + 3 * np.sin(2 * np.pi * steps / 12) + rng.normal(0, 1.0, 96)
    model = Forecaster(auto=True, backtest_horizon=12).fit(monthly(y))
    info = model.fit_info_
    weights = dict(zip(info.candidates, info.weights))
    mae = dict(zip(info.candidates, info.backtest_mae))
    damped = min(mae["recent"], mae["log_damped"])
    assert damped < mae["straight"]
    assert all(mae[name] > 1.5 * damped for name in ("default", "theta", "damped_trend", "seasonal_naive"))
    # Beyond 1.5 times the best error a candidate takes no weight: the damped ones carry most.
    assert weights["recent"] + weights["log_damped"] > 0.75 and weights["default"] == 0.0
    assert len(info.cutoffs) == 6 and info.horizon == 12 and info.status == 0
    # 96 months hold more than the six seasons of the local candidate: the default, three other
    # decomposable candidates and three classical ones. Against the curve, the swing of 3 is no
    # significant seasonality, and Holt-Winters (which would be the damped trend) stays out.
    assert info.candidates == ("default", "straight", "log_damped", "recent", "theta", "damped_trend",
                               "seasonal_naive")
    summary = model.summary()
    assert "automatic mode: 7 candidates" in summary and "recent       weight %.3f" % weights["recent"] in summary
    recent = next(c for c in model.fitted_.fitted.candidates if c.name == "recent").fitted
    assert recent.n_rows_used == 72 and len(model.history_) == 96


def test_a_trending_series_leans_on_the_candidates_that_carry_the_trend():
    rng = np.random.default_rng(5)
    y = 20 + 2.0 * np.arange(96) + 5 * np.sin(2 * np.pi * np.arange(96) / 12) + rng.normal(0, 1.0, 96)
    model = Forecaster(auto=True, backtest_horizon=12).fit(monthly(y))
    weights = dict(zip(model.fit_info_.candidates, model.fit_info_.weights))
    # A straight trend: the default's last level and the seasonal naive forecast fall behind it.
    assert weights["default"] == weights["seasonal_naive"] == 0.0
    assert weights["straight"] + weights["holt_winters"] == pytest.approx(1.0, rel=1e-12)
    assert "holt_winters" in weights  # a seasonal series
    forecast = model.predict(model.make_future_dates(12, "MS"))
    truth = 20 + 2.0 * np.arange(96, 108) + 5 * np.sin(2 * np.pi * np.arange(96, 108) / 12)
    assert np.abs(forecast["yhat"] - truth).mean() < 4.0
    assert (forecast["yhat_lower"] < forecast["yhat"]).all() and (forecast["yhat"] < forecast["yhat_upper"]).all()
    width = forecast["yhat_upper"] - forecast["yhat_lower"]
    assert width.iloc[-1] > width.iloc[0]  # wider with the horizon


def test_the_automatic_mode_in_a_batch_and_on_the_command_line(tmp_path, capsys):
    rng = np.random.default_rng(6)
    table = pd.concat([monthly(30 + np.arange(48) + rng.normal(0, 1, 48)).assign(id=name) for name in "ab"])
    result = fit_predict_many(table, "id", dict(auto=True), periods=6, progress=False)
    assert result.fits["ok"].all() and set(result.fits["optimizer"]) == {"auto"}
    alone = Forecaster(auto=True).fit(table[table["id"] == "a"])
    expected = alone.predict(alone.make_future_dates(6, "MS"))
    got = result.forecast[result.forecast["id"] == "a"].reset_index(drop=True)
    np.testing.assert_allclose(got["yhat"], expected["yhat"], rtol=1e-12)
    path = tmp_path / "a.csv"
    table[table["id"] == "a"].drop(columns="id").to_csv(path, index=False)
    output = str(tmp_path / "out.csv")
    assert main([str(path), "--auto", "--periods", "6", "--freq", "MS", "--output", output]) == 0
    # 48 months are no more than six seasons: the local candidate is left out.
    assert "automatic mode: 6 candidates" in capsys.readouterr().out


def test_a_single_model_with_intervals_from_its_backtest():
    rng = np.random.default_rng(7)
    y = 40 + 0.5 * np.arange(72) + 4 * np.sin(2 * np.pi * np.arange(72) / 12) + rng.normal(0, 1.5, 72)
    plain = Forecaster(seed=0).fit(monthly(y))
    calibrated = Forecaster(seed=0, interval_method="backtest", backtest_horizon=12).fit(monthly(y))
    future = plain.make_future_dates(12, "MS")
    a, b = plain.predict(future), calibrated.predict(future)
    # The same one model and point forecast; only the intervals differ.
    np.testing.assert_allclose(b["yhat"], a["yhat"], rtol=1e-12)
    info = calibrated.fit_info_
    assert info.candidates == ("model",) and info.optimizer == plain.fit_info_.optimizer
    assert len(info.cutoffs) == 3 and "backtest: 3 cut-offs, horizon 12" in calibrated.summary()
    widths = b["yhat_upper"] - b["yhat_lower"]
    assert (widths > 0).all() and widths.iloc[-1] > widths.iloc[0]


def stationary_seasonal(rng, n):
    # A seasonal mean with AR(1) noise: the error of a forecast levels off after a few steps.
    u = np.zeros(n)
    e = rng.normal(0.0, 2.0, n)
    for i in range(1, n):
        u[i] = 0.6 * u[i - 1] + e[i]
    return 100.0 + 10.0 * np.sin(2 * np.pi * np.arange(n) / 12) + u


def seasonal_random_walk(rng, n):
    # The error of a forecast grows as the square root of the step.
    return 100.0 + np.cumsum(0.3 + rng.normal(0.0, 1.0, n)) + 5.0 * np.sin(2 * np.pi * np.arange(n) / 12)


@pytest.mark.parametrize("process", [stationary_seasonal, seasonal_random_walk])
def test_default_intervals_hold_their_level_at_the_first_and_last_steps(process):
    # The calibrated intervals once held 25% at step 1 and 92-98% at the last steps of a
    # stationary series; here the first two and the last two steps of six are each checked.
    rng = np.random.default_rng(11)
    replicates, n, h = 60, 60, 6
    inside = np.zeros((replicates, h))
    for r in range(replicates):
        y = process(rng, n + h)
        model = Forecaster(backtest_horizon=h, n_changepoints=5).fit(monthly(y[:n]))
        assert model.fit_info_.interval_method == "backtest"
        forecast = model.predict(monthly(y)[n:].drop(columns="y"))
        inside[r] = (y[n:] >= forecast["yhat_lower"]) & (y[n:] <= forecast["yhat_upper"])
    first, last = inside[:, :2].mean(), inside[:, -2:].mean()
    # 120 values per check, correlated in pairs: about 90 independent ones, a binomial standard
    # error of 4.2 points at 80%; the band is three of them, and it excludes what the fixed
    # growth of the errors with the horizon gave.
    assert 0.67 <= first <= 0.93 and 0.67 <= last <= 0.93, (first, last)


@pytest.fixture(scope="module")
def recent_leads():
    # Twenty years whose level and slope changed six years before the end, and whose seasonal
    # swing turned over and grew: the candidate fitted on the latest six seasons carries weight
    # (beside the default, whose trend follows the latest level), and extrapolated back over the
    # fourteen years before its window it would run far below the data.
    rng = np.random.default_rng(4)
    t = np.arange(240)
    late = t >= 168
    y = (75 + 0.01 * t + np.where(late, -30.0 + 0.8 * (t - 168), 0.0)
         + np.where(late, -12.0, 3.0) * np.sin(2 * np.pi * t / 12) + rng.normal(0, 0.5, 240))
    table = monthly(y, start="1990-01-01")
    return table, Forecaster(auto=True, backtest_horizon=12).fit(table)


def test_the_combination_adds_up_and_its_history_rows_come_from_candidates_fitted_on_them(recent_leads):
    table, model = recent_leads
    info = model.fit_info_
    weights = dict(zip(info.candidates, info.weights))
    assert weights["recent"] > 0.1
    forecast = model.predict(model.make_future_dates(12, "MS", include_history=True))
    parts = forecast["trend"] + forecast["additive_terms"] + forecast["residual_ar"]
    # Exact sums of the same arrays, up to rounding of values near 100.
    np.testing.assert_allclose(parts, forecast["yhat"], rtol=1e-12)
    names = model.fitted_.component_names()
    np.testing.assert_allclose(forecast[[n for n in names if n != "residual_ar"]].sum(axis=1),
                               forecast["additive_terms"], rtol=1e-12, atol=1e-9)
    # The combination's components carry no bands (the README says so): only the forecast's.
    assert [c for c in forecast.columns if c.endswith(("_lower", "_upper"))] == ["yhat_lower", "yhat_upper"]
    history = forecast.iloc[:240]
    y = table["y"]
    # One-step forecasts and smooth fits may overshoot the extremes a little: 10% of the range.
    margin = 0.1 * (y.max() - y.min())
    assert y.min() - margin <= history["yhat"].min() and history["yhat"].max() <= y.max() + margin
    candidates = model.candidate_forecasts()
    assert list(candidates.columns) == ["ds"] + list(info.candidates)
    assert candidates["recent"].iloc[:168].isna().all() and candidates["recent"].iloc[168:].notna().all()
    summary = model.summary()
    assert "rows used: 240 of 240" in summary and "history: 1990-01-01 to 2009-12-01" in summary
    assert "recent       weight %.3f" % weights["recent"] in summary and "from 2004-01-01" in summary


@pytest.mark.parametrize("options", [dict(auto=True), dict(), dict(interval_method="simulation")],
                         ids=["automatic", "calibrated", "simulated"])
def test_every_prediction_option_works_for_every_kind_of_fit(recent_leads, options):
    from rizizadi_morvane.interface import FittedForecast

    table, _ = recent_leads
    model = Forecaster(seed=0, uncertainty_samples=200, backtest_horizon=12, **options).fit(table.iloc[-96:])
    fitted = model.fitted_
    assert isinstance(fitted, FittedForecast)
    with pytest.raises(AttributeError):
        getattr(fitted, "scaling_of_the_leader")  # nothing is forwarded
    future = model.make_future_dates(12, "MS")
    forecast = model.predict(future, levels=[50, 95], quantiles=[0.05, 0.5, 0.9])
    assert (forecast["yhat_lower_95"] <= forecast["yhat_lower_50"]).all()
    assert (forecast["yhat_lower_50"] <= forecast["yhat"]).all() and (forecast["yhat"] <= forecast["yhat_upper_50"]).all()
    assert (forecast["yhat_upper_50"] <= forecast["yhat_upper_95"]).all()
    np.testing.assert_allclose(forecast["yhat_q0.5"], forecast["yhat"], rtol=1e-12)
    # The 0.9 quantile is the upper bound of the 80% interval, the default width.
    np.testing.assert_allclose(forecast["yhat_q0.9"], forecast["yhat_upper"], rtol=1e-12)
    point = fitted.predict(future, intervals=False)
    assert "yhat_lower" not in point.columns
    np.testing.assert_allclose(point["yhat"], forecast["yhat"], rtol=1e-12)
    flat = fitted.predict(future, uncertainty_samples=0)
    np.testing.assert_array_equal(flat["yhat_lower"], flat["yhat"])
    wide = fitted.predict(future, interval_width=0.95, seed=5)
    assert (wide["yhat_upper"] - wide["yhat_lower"] > forecast["yhat_upper"] - forecast["yhat_lower"]).all()
    assert np.isfinite(model.fit_info_.objective)
    with pytest.raises(ValueError, match="levels must be percentages"):
        model.predict(future, levels=[0.8])


def test_plot_components_of_the_combination(recent_leads):
    pytest.importorskip("matplotlib")
    import matplotlib
    matplotlib.use("Agg")

    _, model = recent_leads
    forecast = model.predict(model.make_future_dates(12, "MS", include_history=True))
    figure = model.plot_components(forecast)
    # The trend, the residuals' continuation, then the other components.
    panels = ["trend", "residual_ar"] + [n for n in model.fitted_.component_names() if n != "residual_ar"]
    assert [ax.get_ylabel() for ax in figure.axes] == panels
    seasonal = [n for n in panels[2:] if model.fitted_.component_kind(n) == "seasonality"]
    assert seasonal == ["yearly"]
    future = forecast.iloc[240:]
    for ax, name in zip(figure.axes, panels):
        drawn = ax.get_lines()[0].get_ydata()
        if name == "trend":  # the combination's own column over the dates
            np.testing.assert_allclose(drawn, forecast[name], rtol=1e-12)
        elif name == "residual_ar":  # beyond the history, after the history's last three months
            np.testing.assert_allclose(drawn, forecast[name].iloc[-15:], rtol=1e-12)
        else:
            # One period's weighted profile: the combination's column over the first year of the
            # forecast, one value per month, on the months of the year.
            assert ax.get_xlabel() == "month (the year 2009)"
            np.testing.assert_allclose(np.sort(drawn), np.sort(future[name]), rtol=1e-12)
    profile = model.seasonality_profile("yearly")
    np.testing.assert_allclose(profile["value"], future["yearly"].to_numpy()[np.argsort(profile.index)], rtol=1e-12)
    assert profile.attrs["period"] == 365.25 and (np.diff(profile["days"]) > 0).all()
    with pytest.raises(ValueError, match="no seasonality named 'weekly'; the automatic mode's are"):
        model.seasonality_profile("weekly")


def test_levels_and_quantiles_on_the_command_line(tmp_path, capsys):
    path = tmp_path / "series.csv"
    monthly(40 + np.arange(48.0) + 3 * np.sin(np.arange(48) * np.pi / 6)).to_csv(path, index=False)
    output = tmp_path / "out.csv"
    assert main([str(path), "--periods", "6", "--freq", "MS", "--levels", "80", "95", "--quantiles", "0.1", "0.9",
                 "--output", str(output)]) == 0
    table = pd.read_csv(output).tail(6)
    assert {"yhat_lower_80", "yhat_upper_95", "yhat_q0.1", "yhat_q0.9"} <= set(table.columns)
    assert (table["yhat_lower_95"] <= table["yhat_lower_80"]).all() and (table["yhat_q0.9"] >= table["yhat"]).all()
    capsys.readouterr()
    for arguments, text in ((["--levels", "0.8"], "levels must be percentages"),
                            (["--quantiles", "1.5"], "quantiles must be probabilities"),
                            (["--levels", "95", "--id-column", "id"], "--levels is for one series")):
        assert main([str(path), "--periods", "6"] + arguments) == 2
        err = capsys.readouterr().err
        assert err.count("\n") == 1 and text in err


def hourly_wandering(n=24 * 7 * 6, seed=3):
    # A daily shape on a level that wanders (a random walk): the default's trend carries the slope
    # of its last segment; a smoothed level follows where the series is.
    rng = np.random.default_rng(seed)
    ds = pd.date_range("2021-03-01", periods=n, freq="h")
    hour = ds.hour.to_numpy()
    y = 100 + np.cumsum(rng.normal(0, 0.5, n)) + 15 * np.exp(-0.5 * ((hour - 13) / 3.0) ** 2) + rng.normal(0, 1, n)
    return pd.DataFrame({"ds": ds, "y": y})


def test_a_series_observed_more_often_than_monthly_adds_a_smoothed_level_and_the_level_style(tmp_path):
    table = hourly_wandering()
    model = Forecaster(seed=0, auto=True, backtest_horizon=24).fit(table)
    info = model.fit_info_
    assert info.candidates[:3] == ("default", "smoothed", "level") and info.evidence.style == "smoothed"
    combination = model.fitted_.fitted
    # Beside the default, which keeps the model's defaults here, the level style is a candidate.
    level = combination.candidates[2].fitted.definition
    assert level.damping == 0.0 and level.changepoint_prior_scale == 0.5
    smoothed = combination.candidates[1]
    default = combination.candidates[0].fitted
    # The pair's components are the default's own, its level the damped trend of the series less them.
    assert smoothed.profile is default and smoothed.component_names("seasonal") == default.component_names()
    future = model.make_future_dates(24, include_history=True)
    forecast = model.predict(future)
    parts = forecast["trend"] + forecast["additive_terms"] + forecast["residual_ar"]
    np.testing.assert_allclose(parts, forecast["yhat"], rtol=1e-12)
    own = model.candidate_forecasts(future)["smoothed"].to_numpy()
    profile = default.predict(future, intervals=False)
    level = smoothed.fitted.fit.parts(np.arange(len(future)))[0]
    # Exact sums of the same arrays, up to rounding of values near 100; the first rows are left
    # out, before the smoothing has its first one-step forecast.
    np.testing.assert_allclose(own[24:], (level + profile[list(default.component_names())].sum(axis=1))[24:],
                               rtol=1e-12)
    path = tmp_path / "model.json"
    model.save(path)
    pd.testing.assert_frame_equal(Forecaster.load(path).predict(future), forecast, check_exact=True)


@pytest.mark.parametrize("options, table", [
    (dict(), lambda: monthly(50 + np.arange(60) + 5 * np.sin(np.arange(60) * np.pi / 6))),
    (dict(transform="log"), lambda: hourly_wandering()),
], ids=["monthly: the default follows the latest level itself", "a transform: the profile is on its scale"])
def test_the_smoothed_level_is_left_out_where_it_does_not_apply(options, table):
    model = Forecaster(seed=0, auto=True, backtest_horizon=12, **options).fit(table())
    assert "smoothed" not in model.fit_info_.candidates and "default" in model.fit_info_.candidates
    # On monthly data the default is the level style itself; on hourly data it is a candidate of its own.
    assert ("level" in model.fit_info_.candidates) == ("transform" in options)


def test_the_classical_candidates_of_business_days_take_the_business_week():
    rng = np.random.default_rng(2)
    ds = pd.bdate_range("2022-01-03", periods=130)
    y = 50 + np.array([4.0, 1.0, 0.0, -1.0, -4.0])[ds.day_of_week.to_numpy()] + rng.normal(0, 0.5, 130)
    model = Forecaster(seed=0, auto=True, backtest_horizon=10).fit(pd.DataFrame({"ds": ds, "y": y}))
    lags = {c.name: c.fitted.fit.season_length for c in model.fitted_.fitted.candidates
            if c.name in ("theta", "damped_trend", "seasonal_naive", "holt_winters")}
    assert lags and set(lags.values()) == {5}, lags
    assert model.fit_info_.evidence.style == "smoothed" and "smoothed" in model.fit_info_.candidates
