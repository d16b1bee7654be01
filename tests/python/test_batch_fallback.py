"""The batch's fallback: a series whose model fails is forecast by a classical method whenever the
method can forecast it, and the per-series table says what happened."""
import numpy as np
import pandas as pd
import pytest

from rizizadi_morvane.batch import fit_predict_many
from rizizadi_morvane.classical import METHOD_NAMES

from batch_tables import daily_series

OPTIONS = dict(seed=3, uncertainty_samples=40, n_changepoints=5, interval_method="simulation")
PERIODS = 4
GOOD = daily_series("bad", 30, 9)
LAST = GOOD["y"].iloc[-1]
# The columns of the model's forecast that a classical method has its like of.
SHARED_COLUMNS = ["trend", "additive_terms", "multiplicative_terms", "residual_ar", "yhat", "trend_lower",
                  "trend_upper", "yhat_lower", "yhat_upper"]


def batch(bad_rows, fallback="naive", **options):
    """A batch of a good series, the series `bad_rows` and another good one."""
    table = pd.concat([daily_series("first", 40, 1), bad_rows.assign(store="bad"), daily_series("last", 40, 2)],
                      ignore_index=True)
    return fit_predict_many(table, "store", OPTIONS, periods=PERIODS, workers=2, progress=False, fallback=fallback,
                            **options)


def days_after(last, freq="D"):
    return list(pd.date_range(last, periods=PERIODS + 1, freq=freq)[1:])


def with_value_at(rows, position, value):
    rows = rows.astype({"y": object})
    rows.iloc[position, rows.columns.get_loc("y")] = value
    return rows


# (case, the bad series' rows, text of the model's error, the naive forecast, its dates)
RESCUED = [
    ("one value", GOOD.head(1), "at least two are needed", GOOD["y"].iloc[0], days_after(GOOD["ds"].iloc[0])),
    # The last date twice, with two values: counted once, with their mean.
    ("a repeated date", pd.concat([GOOD, GOOD.tail(1).assign(y=LAST + 10.0)]), "more than once", LAST + 5.0,
     days_after(GOOD["ds"].iloc[-1])),
    # Forecast at its own frequency, a week at a time.
    ("weekly among daily series", daily_series("bad", 12, 9, freq="7D"), "7 days apart, not 1 day",
     daily_series("bad", 12, 9, freq="7D")["y"].iloc[-1], days_after(GOOD["ds"].iloc[0] + pd.Timedelta(days=77), "7D")),
    ("a value that is not a number", with_value_at(GOOD, 3, "n/a"), "not a number", LAST,
     days_after(GOOD["ds"].iloc[-1])),
    ("an infinite value", with_value_at(GOOD, 3, np.inf), "infinite", LAST, days_after(GOOD["ds"].iloc[-1])),
]


@pytest.mark.parametrize("case, rows, error, expected, dates", RESCUED, ids=[c[0] for c in RESCUED])
def test_the_fallback_forecasts_what_the_model_refused(case, rows, error, expected, dates):
    result = batch(rows)
    fits = result.fits.set_index("store")
    assert list(fits["ok"]) == [True, False, True]
    bad = fits.loc["bad"]
    assert bad["fallback"] == "naive" and bad["error"].startswith("ValueError: ") and error in bad["error"]
    assert "fallback failed" not in bad["error"]
    forecast = result.forecast[result.forecast["store"] == "bad"]
    assert list(forecast["ds"]) == dates
    np.testing.assert_array_equal(forecast["yhat"], np.full(PERIODS, expected))
    # The model's columns where the method has their like, adding up as the model's do.
    assert set(SHARED_COLUMNS) <= set(forecast.columns)
    np.testing.assert_array_equal(forecast["trend"] + forecast["additive_terms"] + forecast["residual_ar"],
                                  forecast["yhat"])
    if case == "one value":  # one value has no spread to measure
        assert forecast[["yhat_lower", "yhat_upper", "trend_lower", "trend_upper"]].isna().all().all()
    else:
        assert (forecast["yhat_lower"] < forecast["yhat"]).all() and (forecast["yhat"] < forecast["yhat_upper"]).all()
    assert result.n_fallback == 1 and "1 forecast by the naive fallback" in result.summary()


@pytest.mark.parametrize("method", METHOD_NAMES)
def test_every_method_repeats_a_single_value(method):
    result = batch(GOOD.head(1), fallback=method)
    assert result.fits.set_index("store").loc["bad", "fallback"] == method
    forecast = result.forecast[result.forecast["store"] == "bad"]
    np.testing.assert_array_equal(forecast["yhat"], np.full(PERIODS, GOOD["y"].iloc[0]))


def bad_date(rows):
    rows = rows.astype({"ds": object})
    rows.iloc[2, rows.columns.get_loc("ds")] = "not a date"
    return rows


# (case, the bad series' rows, extra arguments of the batch, text of the fallback's error)
NOT_RESCUED = [
    ("no value at all", GOOD.assign(y=np.nan), {}, "no value to forecast from"),
    ("a date that cannot be read", bad_date(GOOD), {}, "not a date"),
]


@pytest.mark.parametrize("case, rows, options, error", NOT_RESCUED, ids=[c[0] for c in NOT_RESCUED])
def test_what_the_fallback_cannot_forecast_is_recorded_with_both_errors(case, rows, options, error):
    result = batch(rows, **options)
    bad = result.fits.set_index("store").loc["bad"]
    assert not bad["ok"] and bad["fallback"] == ""
    assert "the naive fallback failed too" in bad["error"] and error in bad["error"].split("failed too")[1]
    assert "bad" not in set(result.forecast["store"])


def test_a_series_without_future_rows_is_not_forecast_by_the_fallback():
    table = pd.concat([daily_series("first", 40, 1), daily_series("bad", 40, 2)], ignore_index=True)
    future = pd.DataFrame({"store": "first", "ds": pd.date_range("2021-02-10", periods=3)})
    result = fit_predict_many(table, "store", OPTIONS, future=future, progress=False, fallback="naive", workers=1)
    bad = result.fits.set_index("store").loc["bad"]
    assert not bad["ok"] and bad["fallback"] == "" and "no rows for this series" in bad["error"]
    assert set(result.forecast["store"]) == {"first"}


def test_the_per_series_table_keeps_its_types_for_failed_series():
    result = batch(GOOD.head(1), fallback=None)
    fits = result.fits
    # fell_back is a plain boolean column: False where no optimizer ran.
    assert fits["fell_back"].dtype == bool and not fits.set_index("store").loc["bad", "fell_back"]
    assert str(fits["status"].dtype) == "Int64" and pd.isna(fits.set_index("store").loc["bad", "status"])


def test_the_result_prints_short():
    result = batch(GOOD.head(1))
    text = repr(result)
    assert text.startswith("<BatchResult: 3 series, 2 fitted, 1 failed (1 forecast by the naive fallback); "
                           "forecast %d rows x %d columns (store, ds, " % (len(result.forecast),
                                                                          len(result.forecast.columns)))
    assert text.endswith("s on 2 worker processes>") and "\n" not in text


def test_a_series_forecast_by_the_fallback_can_be_plotted():
    pytest.importorskip("matplotlib")
    import matplotlib
    matplotlib.use("Agg")

    result = batch(GOOD.head(1))
    axes = result.plot("bad").axes[0]
    forecast = [line for line in axes.get_lines() if line.get_label() == "forecast"]
    np.testing.assert_array_equal(forecast[0].get_ydata(), np.full(PERIODS, GOOD["y"].iloc[0]))
    without = batch(GOOD.head(1), fallback=None)
    with pytest.raises(ValueError, match="was not forecast: ValueError"):
        without.plot("bad")
