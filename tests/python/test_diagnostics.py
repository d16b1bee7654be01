"""In-sample residuals and their diagnostics: the residuals' table, the autoregression's share,
the Ljung-Box test, and the chi-square tail it reads its p-values from."""
import numpy as np
import pandas as pd
import pytest

from rizizadi_morvane import Forecaster
from rizizadi_morvane import diagnostics
from rizizadi_morvane.diagnostics import ljung_box
from rizizadi_morvane.distributions import chi_square_sf
from rizizadi_morvane.residuals import ResidualAR

# Where the regimes of the tail's computation meet (the series below x / 2 = dof / 2 + 1, the
# continued fraction above), far into each, and fractional degrees of freedom.
CHI_SQUARE_CASES = [(0.5, 1), (3.84, 1), (4.0, 2), (10.0, 3), (100.0, 50), (1e-3, 7), (40.0, 10), (200.0, 120),
                    (1.0, 0.5), (51.9, 50), (52.1, 50), (700.0, 30)]


@pytest.mark.parametrize("x, dof", CHI_SQUARE_CASES)
def test_chi_square_tail_is_scipys(x, dof):
    stats = pytest.importorskip("scipy.stats")
    # Both are exact to a few roundings of double precision (the sums stop below 1e-16 of their
    # value; exp and lgamma round to about 1e-15 relative): 1e-12 leaves room for both.
    assert chi_square_sf(x, dof) == pytest.approx(stats.chi2.sf(x, dof), rel=1e-12, abs=1e-300)


def test_chi_square_tail_at_and_below_zero_and_a_bad_dof():
    assert chi_square_sf(0.0, 3) == 1.0 and chi_square_sf(-1.0, 3) == 1.0
    with pytest.raises(ValueError, match="dof must be above 0"):
        chi_square_sf(1.0, 0)


def ljung_box_by_hand(x, h):
    """Q(h) = n (n + 2) sum_k r_k^2 / (n - k), each r_k a sum written out."""
    n, mean = len(x), sum(x) / len(x)
    denominator = sum((v - mean) ** 2 for v in x)
    total = 0.0
    for k in range(1, h + 1):
        r = sum((x[t] - mean) * (x[t - k] - mean) for t in range(k, n)) / denominator
        total += r * r / (n - k)
    return n * (n + 2) * total


X = [1.0, 3.0, 2.0, 5.0, 4.0, 6.0, 5.5, 8.0, 7.0, 9.5, 8.0, 7.5]


@pytest.mark.parametrize("with_statsmodels", [False, True], ids=["own", "statsmodels"])
def test_ljung_box_by_hand(with_statsmodels, monkeypatch):
    if with_statsmodels:
        pytest.importorskip("statsmodels")
    else:
        monkeypatch.setattr(diagnostics, "_statsmodels_ljung_box", lambda *args: None)
    table = ljung_box(np.array(X), [1, 2, 4], fitted_coefficients=1)
    assert list(table["lag"]) == [1, 2, 4] and list(table["dof"]) == [0, 1, 3]
    expected = [ljung_box_by_hand(X, h) for h in (1, 2, 4)]
    np.testing.assert_allclose(table["ljung_box"], expected, rtol=1e-12)
    assert np.isnan(table["p_value"].iloc[0])  # no degree of freedom left at lag 1
    stats = pytest.importorskip("scipy.stats")
    np.testing.assert_allclose(table["p_value"].iloc[1:], stats.chi2.sf(expected[1:], [1, 3]), rtol=1e-10)


# (a, b, lag, residuals, the one-step predictions)
ONE_STEP = [
    (0.5, 0.0, 1, [2.0, 4.0, -2.0], [np.nan, 1.0, 2.0]),
    (0.5, 0.25, 3, [4.0, 8.0, 0.0, 4.0, -4.0], [np.nan, np.nan, np.nan, 0.0 + 1.0, 2.0 + 2.0]),
    # A seasonal fit whose seasonal coefficient came out 0 predicts from lag 1 alone.
    (0.5, 0.0, 3, [2.0, 4.0, -2.0], [np.nan, 1.0, 2.0]),
    (0.0, 0.0, 1, [1.0], [np.nan]),
]


@pytest.mark.parametrize("a, b, lag, residuals, expected", ONE_STEP)
def test_the_autoregression_predicts_each_residual_from_those_before(a, b, lag, residuals, expected):
    np.testing.assert_array_equal(ResidualAR(a, b, lag).one_step(np.array(residuals)), expected)
    assert ResidualAR(a, b, lag).n_coefficients == (a != 0) + (b != 0)


def ar_series(phi, n=240, seed=0):
    """Monthly values: a straight line plus AR(1) noise with coefficient `phi`."""
    rng = np.random.default_rng(seed)
    noise = np.zeros(n)
    for t in range(1, n):
        noise[t] = phi * noise[t - 1] + rng.normal()
    return pd.DataFrame({"ds": pd.date_range("2000-01-01", periods=n, freq="MS"), "y": 100 + 0.2 * np.arange(n) + noise})


@pytest.fixture(scope="module")
def correlated():
    return ar_series(0.8)


def test_residuals_of_a_model_with_the_residuals_autoregression(correlated):
    table = correlated.copy()
    table.loc[5, "y"] = np.nan  # a row without a value stays, blank
    model = Forecaster(uncertainty_samples=0, residual_ar="lag1").fit(table)
    residuals = model.residuals()
    assert list(residuals.columns) == ["ds", "y", "yhat", "residual", "residual_ar", "residual_after_ar"]
    assert len(residuals) == len(table) and residuals["ds"].equals(model.history_["ds"])
    np.testing.assert_array_equal(residuals["yhat"], model.predict()["yhat"])
    np.testing.assert_array_equal(residuals["residual"], residuals["y"] - residuals["yhat"])
    assert residuals.loc[5, ["residual", "residual_ar", "residual_after_ar"]].isna().all()
    # Lag 1 over the rows with a value: a times the residual before, in the units of y (the
    # scaled residuals times the value scale, equal to rounding: the residuals are about 1% of y,
    # so 1e-9 relative is far above the rounding of the scaling's division).
    used = residuals.dropna(subset=["y"]).reset_index(drop=True)
    a = model.fitted_.model.residual_ar.a
    assert 0.5 < a < 0.99
    np.testing.assert_allclose(used["residual_ar"].iloc[1:], a * used["residual"].to_numpy()[:-1], rtol=1e-9)
    np.testing.assert_allclose(used["residual_after_ar"], used["residual"] - used["residual_ar"], rtol=1e-12)


@pytest.mark.parametrize("options", [dict(residual_ar=None), dict(auto=True, backtest_horizon=12)],
                         ids=["without the autoregression", "automatic mode"])
def test_residuals_without_an_autoregression_of_their_own(correlated, options):
    model = Forecaster(uncertainty_samples=0, **options).fit(correlated)
    residuals = model.residuals()
    assert list(residuals.columns) == ["ds", "y", "yhat", "residual"]
    np.testing.assert_array_equal(residuals["residual"], correlated["y"] - model.predict()["yhat"])
    with pytest.raises(ValueError, match="column must be one of 'residual', not 'residual_after_ar'"):
        model.residual_diagnostics(column="residual_after_ar")


def test_the_test_finds_what_the_model_leaves_and_not_what_its_autoregression_takes(correlated):
    # The AR(1) noise is left in a model without the residuals' autoregression: the test
    # rejects at any usual level (its statistic is in the hundreds on 240 values at phi 0.8).
    plain = Forecaster(uncertainty_samples=0, residual_ar=None).fit(correlated).residual_diagnostics(lags=10)
    assert plain["p_value"].iloc[-1] < 1e-6 and plain["acf"].iloc[0] > 0.5
    # With it, what is left after its one-step prediction is white noise: at the 0.001 level
    # the test rejects one white series in a thousand (the seed is fixed, so this is one draw).
    with_ar = Forecaster(uncertainty_samples=0, residual_ar="lag1").fit(correlated).residual_diagnostics(lags=10)
    assert with_ar["p_value"].iloc[-1] > 1e-3 and abs(with_ar["acf"].iloc[0]) < 0.2
    assert list(with_ar["dof"]) == list(range(0, 10))  # one coefficient fitted to the residuals


# (case, lags asked for, number of residuals, seasonal lag, the lags used)
LAGS = [
    ("default with a season", None, 100, 12, list(range(1, 11)) + [12]),
    ("default, the season beyond a fifth", None, 48, 12, list(range(1, 10))),
    ("default, a short season", None, 100, 7, list(range(1, 11))),
    ("default, few residuals", None, 4, 1, [1]),
    ("up to a lag", 5, 100, 12, [1, 2, 3, 4, 5]),
    ("the lags given", [12, 1, 12], 100, 12, [1, 12]),
]


@pytest.mark.parametrize("case, lags, n, season, expected", LAGS, ids=[c[0] for c in LAGS])
def test_lags(case, lags, n, season, expected):
    assert list(diagnostics._lags(lags, n, season)) == expected


@pytest.mark.parametrize("lags, text", [(0, "lags must be an integer from 1 to 239, not 0"),
                                        ([1, 240], "lags must be an integer from 1 to 239, not 240"),
                                        ([], "lags must name at least one lag")])
def test_lags_out_of_reach_are_refused(correlated, lags, text):
    model = Forecaster(uncertainty_samples=0, residual_ar=None).fit(correlated)
    with pytest.raises(ValueError, match=text):
        model.residual_diagnostics(lags=lags)
