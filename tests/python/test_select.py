"""Automatic mode: the candidates, the weights their backtests earn, and calibrated intervals."""
import numpy as np
import pandas as pd
import pytest

from rizizadi_morvane import Forecaster, fit_predict_many
from rizizadi_morvane.cli import main
from rizizadi_morvane.select import (Calibration, calibrate, candidate_definitions, combination_weights, cutoffs,
                                     student_quantile)
from rizizadi_morvane.definition import ModelDefinition


def monthly(values, start="2008-01-01"):
    return pd.DataFrame({"ds": pd.date_range(start, periods=len(values), freq="MS"), "y": values})


@pytest.mark.parametrize("n, horizon, season, expected", [
    (60, 12, 12, ([36, 42, 48], 12)),   # back from 48 by 6
    (30, 12, 12, ([24], 6)),                                              # horizon shrinks to keep 2 seasons
    (20, 6, 1, ([8, 11, 14], 6)),
    (6, 6, 1, ([5], 1)),
    (5, 6, 1, ([], 0)),
])
def test_cutoffs(n, horizon, season, expected):
    assert cutoffs(n, horizon, season) == expected


# (case, each candidate's backtest error per value, expected weights): the inverse errors of the
# candidates within three times the best error, normalised, then a quarter of the way to equal
# weights among them; the others take nothing.
WEIGHT_CASES = [
    ("inverse errors, shrunk", [1.0, 2.0, 2.5], 0.75 * np.array([1.0, 0.5, 0.4]) / 1.9 + 0.25 / 3),
    ("one beyond three times the best", [1.0, 2.0, 4.0], [0.75 * 2 / 3 + 0.125, 0.75 / 3 + 0.125, 0.0]),
    ("one clearly best", [1e-3, 1.0, 1.0], [1.0, 0.0, 0.0]),
    ("all equal", [2.0, 2.0, 2.0], np.full(3, 1.0 / 3)),
    ("all exact: a constant series", [0.0, 0.0, 0.0], np.full(3, 1.0 / 3)),
    ("one exact", [0.0, 1.0, 2.0], [1.0, 0.0, 0.0]),
    ("errors near the smallest doubles", [1e-310, 2e-310, 2.5e-310],
     0.75 * np.array([1.0, 0.5, 0.4]) / 1.9 + 0.25 / 3),
    ("a candidate whose backtest overflowed", [1.0, np.inf, 1.0], [0.5, 0.0, 0.5]),
]


@pytest.mark.parametrize("case, errors, expected", WEIGHT_CASES, ids=[c[0] for c in WEIGHT_CASES])
def test_weights_are_shrunk_inverse_backtest_errors(case, errors, expected):
    # Values near 1e-310 are subnormal: around 0 there, the errors are the values themselves.
    actual = np.array([[1.0, 2.0], [3.0, 4.0]]) * (0.0 if "smallest" in case else 1.0)
    backtest = np.stack([actual + e * np.array([[1.0, -1.0], [-1.0, 1.0]]) for e in errors])
    with np.errstate(invalid="ignore"):
        weights, mae = combination_weights(backtest, actual)
    assert np.isfinite(weights).all() and weights.sum() == pytest.approx(1.0, rel=1e-12)
    # rtol: the weights are a few divisions of exact inputs.
    np.testing.assert_allclose(weights, expected, rtol=1e-9)
    equal, _ = combination_weights(np.zeros((4, 0, 0)), np.zeros((0, 0)))
    np.testing.assert_allclose(equal, 0.25)


@pytest.mark.parametrize("probability, dof, expected", [
    (0.9, 2, 1.885618083), (0.9, 6, 1.439755747), (0.9, 30, 1.310415025),
    (0.995, 1, 63.65674116), (0.9995, 2, 31.59905453), (0.975, 3, 3.182446305),
])
def test_student_quantile(probability, dof, expected):
    # Student's t quantiles from their closed forms (1 and 2 degrees of freedom) and tables;
    # those beyond 60 were once cut off there.
    assert student_quantile(probability, dof) == pytest.approx(expected, rel=1e-8)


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


def test_candidates_take_the_log_only_for_positive_series():
    definition = ModelDefinition(auto=True, n_changepoints=5)
    positive, other = candidate_definitions(definition, True), candidate_definitions(definition, False)
    assert positive["log_damped"].transform == "log" and other["log_damped"].transform is None
    assert all(s.residual_ar == "seasonal" and not s.auto and s.n_changepoints == 5 for s in positive.values())
    assert positive["flat"].growth == "flat" and positive["damped"].damping == 0.9


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_a_saturating_series_leans_on_the_damped_candidate(seed):
    # Growth that slows all along: at every cut-off a straight trend overshoots what follows,
    # a damped one less, and no trend at all falls far short.
    rng = np.random.default_rng(seed)
    steps = np.arange(96)
    y = 20 + 100 * (1 - np.exp(-steps / 30)) + 3 * np.sin(2 * np.pi * steps / 12) + rng.normal(0, 1.0, 96)
    model = Forecaster(auto=True, backtest_horizon=12).fit(monthly(y))
    info = model.fit_info_
    weights = dict(zip(info.candidates, info.weights))
    assert weights["damped"] > weights["straight"] > weights["flat"]
    assert len(info.cutoffs) == 3 and info.horizon == 12 and info.status == 0
    # 96 months hold more than the six seasons of the local candidate: five decomposable
    # candidates and the two classical ones.
    assert info.candidates == ("damped", "straight", "flat", "log_damped", "recent", "theta", "damped_trend")
    summary = model.summary()
    assert "automatic mode: 7 candidates" in summary and "damped       weight %.3f" % weights["damped"] in summary
    recent = next(c for c in model.fitted_.candidates if c.name == "recent").fitted
    assert recent.n_rows_used == 72 and len(model.history_) == 96


def test_a_trending_series_leans_away_from_the_flat_candidate():
    rng = np.random.default_rng(5)
    y = 20 + 2.0 * np.arange(96) + 5 * np.sin(2 * np.pi * np.arange(96) / 12) + rng.normal(0, 1.0, 96)
    model = Forecaster(auto=True, backtest_horizon=12).fit(monthly(y))
    weights = dict(zip(model.fit_info_.candidates, model.fit_info_.weights))
    assert weights["flat"] == min(weights.values())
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
