"""Rolling-origin backtests: where the cut-offs fall, what each forecasts, and the scores."""
import numpy as np
import pandas as pd
import pytest

from rizizadi_morvane import Forecaster
from rizizadi_morvane.backtest import backtest, metrics, naive_scale, plot_metric, seasonal_lag


def monthly(n=48, seed=0, gaps=()):
    dates = pd.date_range("2015-01-01", periods=n, freq="MS")
    y = 100 + np.arange(n) + 8 * np.sin(2 * np.pi * dates.month.to_numpy() / 12) \
        + np.random.default_rng(seed).normal(0, 1, n)
    table = pd.DataFrame({"ds": dates, "y": y})
    table.loc[list(gaps), "y"] = np.nan
    return table


@pytest.mark.parametrize("freq, n, lag", [("MS", 30, 12), ("QS", 12, 4), ("YS", 30, 1), ("D", 30, 7),
                                          ("h", 100, 24), ("W", 60, 52)])
def test_seasonal_lag_follows_the_spacing(freq, n, lag):
    assert seasonal_lag(pd.Series(pd.date_range("2000-01-01", periods=n, freq=freq))) == lag


def test_cutoffs_and_horizons_on_a_small_series():
    table = monthly(40, gaps=(5,))  # 39 observations with a value
    model = Forecaster(uncertainty_samples=50, seed=0, n_changepoints=3)
    result = backtest(model, table.sample(frac=1.0, random_state=1), horizon=6, initial=20, period=5,
                      workers=2, progress=False)
    observed = table.dropna().reset_index(drop=True)
    # Cut-offs from the latest (39 - 6 = 33 training observations) back by 5, none under 20.
    cuts = [33, 28, 23][::-1]
    assert list(pd.unique(result["cutoff"])) == [observed["ds"].iloc[c - 1] for c in cuts]
    assert len(result) == 3 * 6 and list(result["horizon"]) == list(range(1, 7)) * 3
    for cut, rows in zip(cuts, (result.iloc[6 * i:6 * i + 6] for i in range(3))):
        assert list(rows["ds"]) == list(observed["ds"].iloc[cut:cut + 6])
        np.testing.assert_array_equal(rows["y"], observed["y"].iloc[cut:cut + 6])
        # Each cut-off's forecast is that of a model fitted to the observations before it.
        alone = Forecaster(uncertainty_samples=50, seed=0, n_changepoints=3).fit(observed.iloc[:cut])
        np.testing.assert_allclose(rows["yhat"], alone.predict(observed.iloc[cut:cut + 6][["ds"]])["yhat"],
                                   rtol=1e-12)
        assert rows["scale"].iloc[0] == pytest.approx(naive_scale(observed["y"].iloc[:cut].to_numpy(), 12))


def test_defaults_come_from_the_length_and_spacing():
    result = backtest(Forecaster(uncertainty_samples=0), monthly(48), progress=False)
    assert result["horizon"].max() == 12  # one seasonal cycle of monthly data
    cut_positions = [int(np.flatnonzero(monthly(48)["ds"] == c)[0]) + 1 for c in pd.unique(result["cutoff"])]
    assert cut_positions == [24, 30, 36]  # from 48 - 12 back by 6, none under half the history


def test_too_short_for_the_window_is_refused():
    with pytest.raises(ValueError, match="too few for an initial window of 20 and a horizon of 12"):
        backtest(Forecaster(), monthly(25), horizon=12, initial=20, progress=False)


def test_metrics_by_horizon():
    table = pd.DataFrame({"horizon": [1, 1, 2, 2], "y": [10.0, 0.0, 4.0, 2.0], "yhat": [8.0, 1.0, 4.0, 4.0],
                          "yhat_lower": [9.0, -1.0, 3.0, 1.0], "yhat_upper": [11.0, 2.0, 5.0, 3.0],
                          "scale": [2.0, 2.0, 0.0, 1.0]})
    scores = metrics(table).set_index("horizon")
    assert scores.loc[1, "mae"] == 1.5 and scores.loc[2, "rmse"] == pytest.approx(np.sqrt(2.0))
    assert scores.loc[1, "mape"] == pytest.approx(20.0)          # the zero observation is left out
    assert scores.loc[1, "smape"] == pytest.approx((200 * 2 / 18 + 200) / 2)
    assert scores.loc[2, "mase"] == pytest.approx(2.0)           # the zero scale is left out
    assert list(scores["coverage"]) == [100.0, 100.0] and list(scores["n"]) == [2, 2]
    assert metrics(table, by=None)["n"].iloc[0] == 4


def test_plot_of_a_metric():
    pytest.importorskip("matplotlib")
    result = backtest(Forecaster(uncertainty_samples=0), monthly(48), progress=False)
    figure = plot_metric(result, "mase")
    assert figure.axes[0].get_ylabel() == "mase" and len(figure.axes[0].lines[0].get_xdata()) == 12
