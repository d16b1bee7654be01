"""Rolling-origin backtests: where the cut-offs fall, what each forecasts, and the scores."""
import re

import numpy as np
import pandas as pd
import pytest

from rizizadi_morvane import Forecaster
from rizizadi_morvane.backtest import backtest, metrics, naive_scale, plot_metric
from rizizadi_morvane.classical import fit_method
from rizizadi_morvane.batch import ThreadBackend


def monthly(n=48, seed=0, gaps=()):
    dates = pd.date_range("2015-01-01", periods=n, freq="MS")
    y = 100 + np.arange(n) + 8 * np.sin(2 * np.pi * dates.month.to_numpy() / 12) \
        + np.random.default_rng(seed).normal(0, 1, n)
    table = pd.DataFrame({"ds": dates, "y": y})
    table.loc[list(gaps), "y"] = np.nan
    return table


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


class Recording:
    """A backend that runs the tasks on another one, noting the positions it is given and
    reporting every task as failed when `fail` gives the error (as the Dask backend does for a
    partition whose task keeps raising)."""

    def __init__(self, inner, fail=None):
        self.inner, self.fail, self.given = inner, fail, []
        self.name, self.workers = inner.name, inner.workers

    def __enter__(self):
        self.inner.__enter__()
        return self

    def __exit__(self, *exc_info):
        self.inner.__exit__(*exc_info)

    def run(self, tasks, todo, done):
        self.given.append(list(todo))
        if self.fail is not None:
            done(todo, [tasks.failed(i, self.fail) for i in todo])
        self.inner.run(tasks, todo, done)


@pytest.mark.parametrize("backend", [ThreadBackend(1), ThreadBackend(2)], ids=["serial", "two threads"])
def test_cutoffs_run_on_the_backend_given(backend):
    table = monthly(40)
    model = Forecaster(uncertainty_samples=50, seed=0, n_changepoints=3)
    expected = backtest(model, table, horizon=6, initial=20, period=5, workers=3, progress=False)
    recording = Recording(backend)
    result = backtest(model, table, horizon=6, initial=20, period=5, progress=False, backend=recording)
    assert recording.given == [[0, 1, 2]]  # cut-offs 24, 29 and 34, by position
    pd.testing.assert_frame_equal(result, expected, check_exact=True)


def test_a_cutoff_the_backend_could_not_fit_ends_the_backtest():
    failing = Recording(ThreadBackend(1), fail="KilledWorker: in the test (on the Dask cluster)")
    with pytest.raises(RuntimeError, match=r"could not fit the 24 observations up to 2016-12-01: KilledWorker: "):
        backtest(Forecaster(uncertainty_samples=0), monthly(40), horizon=6, initial=20, period=5, progress=False,
                 backend=failing)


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
    scores = metrics(table, by="horizon").set_index("horizon")
    assert scores.loc[1, "mae"] == 1.5 and scores.loc[2, "rmse"] == pytest.approx(np.sqrt(2.0))
    assert scores.loc[1, "mape_pct"] == pytest.approx(20.0)      # the zero observation is left out
    assert scores.loc[1, "smape_pct"] == pytest.approx((200 * 2 / 18 + 200) / 2)
    assert scores.loc[2, "mase"] == pytest.approx(2.0)           # the zero scale is left out
    assert list(scores["coverage_pct"]) == [100.0, 100.0] and list(scores["n"]) == [2, 2]


def test_plot_of_a_metric():
    pytest.importorskip("matplotlib")
    result = backtest(Forecaster(uncertainty_samples=0), monthly(48), progress=False)
    figure = plot_metric(result, "mase")
    assert figure.axes[0].get_ylabel() == "mase" and len(figure.axes[0].lines[0].get_xdata()) == 12


# Quarterly values with a season of 4 that repeats plus 2 a year: the seasonal naive forecast
# misses by exactly 2 at every step, the naive forecast by much more.
QUARTERLY = pd.DataFrame({"ds": pd.date_range("2015-01-01", periods=12, freq="QS"),
                          "y": [10.0, 20, 30, 40, 12, 22, 32, 42, 14, 24, 34, 44]})


@pytest.fixture(scope="module")
def quarterly_backtest():
    model = Forecaster(uncertainty_samples=0, n_changepoints=0)
    return backtest(model, QUARTERLY, horizon=3, initial=8, period=1, workers=1, progress=False)


def test_baseline_forecasts_by_hand(quarterly_backtest):
    result = quarterly_backtest
    # Cut-offs after 8 and 9 observations: the naive forecast repeats 42, then 14; the
    # seasonal naive one the last four quarters (12, 22, 32, then 22, 32, 42).
    assert list(result["naive"]) == [42, 42, 42, 14, 14, 14]
    assert list(result["seasonal_naive"]) == [12, 22, 32, 22, 32, 42]
    assert list(result["scale"]) == [2.0] * 6  # every in-sample seasonal difference is 2


def test_baseline_scores_by_hand(quarterly_backtest):
    scores = metrics(quarterly_backtest, by="horizon").set_index("horizon")
    # MASE: naive |14 - 42| / 2 and |24 - 14| / 2 at horizon 1, |24 - 42| / 2 and |34 - 14| / 2
    # at 2, |34 - 42| / 2 and |44 - 14| / 2 at 3; the seasonal naive 2 / 2 everywhere.
    np.testing.assert_allclose(scores["mase_naive"], [9.5, 9.5, 9.5], rtol=1e-12)
    np.testing.assert_allclose(scores["mase_seasonal_naive"], [1.0, 1.0, 1.0], rtol=1e-12)
    # sMAPE of the naive forecast at horizon 1: 200 * 28 / 56 and 200 * 10 / 38.
    assert scores.loc[1, "smape_pct_naive"] == pytest.approx((100.0 + 2000.0 / 38.0) / 2, rel=1e-12)
    assert scores.loc[1, "smape_pct_seasonal_naive"] == pytest.approx((200 * 2 / 26 + 200 * 2 / 46) / 2, rel=1e-12)
    # The model's own MASE, by hand from its forecasts, and its skill against 1.
    model_mase = (quarterly_backtest["y"] - quarterly_backtest["yhat"]).abs().div(2.0).groupby(
        quarterly_backtest["horizon"]).mean()
    np.testing.assert_allclose(scores["mase"], model_mase, rtol=1e-12)
    np.testing.assert_allclose(scores["skill"], 1.0 - model_mase, rtol=1e-12)
    overall = metrics(quarterly_backtest)
    assert overall["mase_naive"].iloc[0] == pytest.approx(9.5) and overall["n"].iloc[0] == 6


@pytest.mark.parametrize("values, lag, horizon, expected", [
    ([1, 2, 3, 4, 5, 6, 7, 8], 4, 6, [5, 6, 7, 8, 5, 6]),   # the last season, repeated
    ([1, 2, 3], 4, 2, [3, 3]),                             # shorter than a season: naive
    ([1, 2, 3, 4], 1, 3, [4, 4, 4]),                        # lag 1 is the naive forecast
    ([5, 6, 7, 8], 4, 2, [5, 6]),                           # exactly one season
])
def test_seasonal_naive(values, lag, horizon, expected):
    assert list(fit_method("seasonal_naive", np.array(values, dtype=float), lag).mean(horizon)) == expected


def test_baselines_can_be_left_out():
    result = backtest(Forecaster(uncertainty_samples=0, n_changepoints=0), QUARTERLY, horizon=3, initial=8,
                      period=1, workers=1, progress=False, baselines=False)
    assert "naive" not in result.columns and "seasonal_naive" not in result.columns
    scores = metrics(result)
    assert not any(column.endswith("naive") or column == "skill" for column in scores.columns)
    with pytest.raises(ValueError, match="no seasonal naive forecasts"):
        plot_metric(result, "skill")


def test_metrics_leave_the_baselines_out_on_request(quarterly_backtest):
    plain = metrics(quarterly_backtest, by="horizon", baselines=False)
    assert list(plain.columns) == ["horizon", "n", "mae", "rmse", "mape_pct", "smape_pct", "mase", "coverage_pct"]
    with pytest.raises(TypeError, match="baselines must be True or False"):
        metrics(quarterly_backtest, baselines="yes")


@pytest.mark.parametrize("metric, lines", [("mase", ["model", "naive", "seasonal naive"]),
                                           ("rmse", ["model", "naive", "seasonal naive"]),
                                           ("coverage_pct", ["model"]), ("skill", ["model"])])
def test_plot_metric_draws_the_baselines(quarterly_backtest, metric, lines):
    pytest.importorskip("matplotlib")
    axes = plot_metric(quarterly_backtest, metric).axes[0]
    drawn = [line for line in axes.get_lines() if not line.get_label().startswith("_")]
    assert [line.get_label() for line in drawn] == lines
    if metric == "rmse":  # the naive forecast's RMSE by horizon, by hand
        naive = quarterly_backtest.assign(e=(quarterly_backtest["y"] - quarterly_backtest["naive"]) ** 2)
        np.testing.assert_allclose(drawn[1].get_ydata(), np.sqrt(naive.groupby("horizon")["e"].mean()))
    # From a table of metrics, the baselines it holds.
    table = metrics(quarterly_backtest, by="horizon")
    if metric in ("mase", "skill"):
        again = plot_metric(table, metric).axes[0]
        assert [line.get_label() for line in again.get_lines() if not line.get_label().startswith("_")] == lines


# ------------------------------------------------------ cut-offs as windows, many series, plots

def cut_positions(result, table):
    observed = table.dropna().reset_index(drop=True)
    return [int(np.flatnonzero(observed["ds"] == c)[0]) + 1 for c in pd.unique(result["cutoff"])]


# (case, arguments, training observations at each cut-off of 40 observations, horizon 6)
WINDOWS = [
    ("windows tiling the end", dict(n_windows=3), [22, 28, 34]),
    ("windows two apart", dict(n_windows=3, step=2), [30, 32, 34]),
    ("one window", dict(n_windows=1), [34]),
    ("initial and period", dict(initial=20, period=5), [24, 29, 34]),
    ("period alone", dict(period=10), [24, 34]),
]


@pytest.mark.parametrize("case, arguments, cuts", WINDOWS, ids=[c[0] for c in WINDOWS])
def test_cutoffs_from_windows_or_from_an_initial_window(case, arguments, cuts):
    table = monthly(40)
    result = backtest(Forecaster(uncertainty_samples=0, n_changepoints=3), table, horizon=6, progress=False,
                      workers=1, **arguments)
    assert cut_positions(result, table) == cuts
    assert list(result["horizon"]) == list(range(1, 7)) * len(cuts)


# (case, arguments, exception, text of the message)
WINDOW_MISTAKES = [
    ("windows and an initial window", dict(n_windows=2, initial=20), ValueError,
     "give initial and period (cut-offs from initial observations on, every period) or n_windows and step"),
    ("a step and a period", dict(step=2, period=2), ValueError, "not both"),
    ("a step alone", dict(step=2), ValueError, "step is the spacing of the n_windows cut-offs; give n_windows too"),
    ("more windows than the history holds", dict(n_windows=7), ValueError,
     "n_windows=7 cut-offs 6 apart, each forecasting a horizon of 6, need 44 observations (two to fit before the "
     "first); the history has 40"),
    ("no window", dict(n_windows=0), ValueError, "n_windows must be an integer of at least 1, not 0"),
    ("a step of 0", dict(n_windows=2, step=0), ValueError, "step must be an integer of at least 1, not 0"),
]


@pytest.mark.parametrize("case, arguments, error, text", WINDOW_MISTAKES, ids=[c[0] for c in WINDOW_MISTAKES])
def test_cutoff_conventions_are_checked(case, arguments, error, text):
    with pytest.raises(error) as raised:
        backtest(Forecaster(uncertainty_samples=0), monthly(40), horizon=6, progress=False, **arguments)
    assert text in str(raised.value)


def test_metrics_give_one_overall_row_by_default(quarterly_backtest):
    overall = metrics(quarterly_backtest)
    assert len(overall) == 1 and overall.columns[0] == "n"
    errors = quarterly_backtest["y"] - quarterly_backtest["yhat"]
    assert overall["n"].iloc[0] == 6 and overall["mae"].iloc[0] == pytest.approx(errors.abs().mean(), rel=1e-12)
    # Every measure in percent says so in its name.
    assert {"mape_pct", "smape_pct", "coverage_pct", "smape_pct_naive"} <= set(overall.columns)
    assert not {"mape", "smape", "coverage"} & set(overall.columns)
    by_cutoff = metrics(quarterly_backtest, by="cutoff")
    assert list(by_cutoff["cutoff"]) == sorted(pd.unique(quarterly_backtest["cutoff"]))
    with pytest.raises(ValueError, match="one overall row, nothing to draw against"):
        plot_metric(overall, "mase")


@pytest.fixture(scope="module")
def three_series():
    table = pd.concat([monthly(40, seed=1).assign(shop="b"), monthly(30, seed=2).assign(shop="a"),
                       monthly(2, seed=3).assign(shop="tiny")], ignore_index=True)
    return table.sample(frac=1.0, random_state=4).reset_index(drop=True)


def test_backtest_many_is_each_series_backtest(three_series):
    from rizizadi_morvane import BacktestWarning
    from rizizadi_morvane.backtest import backtest_many

    model = Forecaster(uncertainty_samples=20, seed=0, n_changepoints=3)
    with pytest.warns(BacktestWarning, match=r"1 of 3 series could not be backtested and are left out: "
                                             r"shop='tiny': ValueError: the history has 2 observations"):
        together = backtest_many(three_series, "shop", model, horizon=4, n_windows=2, workers=2, progress=False)
    assert together.columns[0] == "shop" and list(pd.unique(together["shop"])) == list(
        s for s in pd.unique(three_series["shop"]) if s != "tiny")
    for shop in ("a", "b"):
        alone = backtest(model, three_series[three_series["shop"] == shop], horizon=4, n_windows=2, progress=False)
        got = together[together["shop"] == shop].drop(columns="shop").reset_index(drop=True)
        pd.testing.assert_frame_equal(got, alone, check_exact=True)
    by_shop = metrics(together, by="shop").set_index("shop")
    assert list(by_shop["n"]) == [8, 8]


def test_plot_backtest_draws_each_cutoff_against_the_actuals(three_series):
    pytest.importorskip("matplotlib")
    import matplotlib
    matplotlib.use("Agg")
    from rizizadi_morvane.backtest import backtest_many, plot_backtest

    table = monthly(40)
    result = backtest(Forecaster(uncertainty_samples=30, seed=0, n_changepoints=3), table, horizon=6, n_windows=3,
                      progress=False)
    axes = plot_backtest(result).axes[0]
    lines = {line.get_label(): line for line in axes.get_lines() if not line.get_label().startswith("_")}
    cutoffs = sorted(pd.unique(result["cutoff"]))
    assert list(lines) == ["observed"] + ["cut-off %s" % pd.Timestamp(c).date() for c in cutoffs]
    for cutoff in cutoffs:
        rows = result[result["cutoff"] == cutoff]
        np.testing.assert_array_equal(lines["cut-off %s" % pd.Timestamp(cutoff).date()].get_ydata(), rows["yhat"])
    np.testing.assert_array_equal(lines["observed"].get_ydata(), result.drop_duplicates("ds")["y"])
    latest = [line.get_label() for line in plot_backtest(result, cutoffs=1).axes[0].get_lines()
              if line.get_label().startswith("cut-off")]
    assert latest == ["cut-off %s" % pd.Timestamp(cutoffs[-1]).date()]
    picked = plot_backtest(result, cutoffs=[str(pd.Timestamp(cutoffs[0]).date())]).axes[0]
    assert [line.get_label() for line in picked.get_lines() if line.get_label().startswith("cut-off")] == [
        "cut-off %s" % pd.Timestamp(cutoffs[0]).date()]
    many = backtest_many(three_series[three_series["shop"] != "tiny"], "shop", Forecaster(uncertainty_samples=0),
                         horizon=4, n_windows=2, workers=1, progress=False)
    assert len(plot_backtest(many, series="a").axes[0].get_lines()) >= 3
    for call, text in ((lambda: plot_backtest(many), "holds 2 series (column 'shop'); name the one to draw"),
                       (lambda: plot_backtest(many, series="z"), "no series shop='z'"),
                       (lambda: plot_backtest(result, cutoffs=["1999-01-01"]), "is not a cut-off"),
                       (lambda: plot_backtest(result.drop(columns="cutoff")), "needs a backtest table")):
        with pytest.raises(ValueError, match=re.escape(text)):
            call()
