"""Forecasting in one call: forecast(h) and predict(h=...) give what predict(make_future_dates(h))
gives, and what they cannot know is refused with the way round."""
import numpy as np
import pandas as pd
import pytest

from rizizadi_morvane import Forecaster


def monthly(n=48, seed=0):
    dates = pd.date_range("2015-01-01", periods=n, freq="MS")
    y = 50 + 0.5 * np.arange(n) + 4 * np.sin(2 * np.pi * np.arange(n) / 12) + np.random.default_rng(seed).normal(0, 1, n)
    return pd.DataFrame({"ds": dates, "y": y})


@pytest.fixture(scope="module")
def fitted():
    return Forecaster(seed=1, uncertainty_samples=100, n_changepoints=5).fit(monthly())


# (case, the one-call form, the table of dates it stands for, predict's other arguments)
SAME_AS_PREDICT = [
    ("forecast(h)", lambda m: m.forecast(6), lambda m: m.make_future_dates(6), {}),
    ("predict(h=)", lambda m: m.predict(h=6), lambda m: m.make_future_dates(6), {}),
    ("levels and quantiles", lambda m: m.forecast(6, levels=[95], quantiles=[0.1]), lambda m: m.make_future_dates(6),
     dict(levels=[95], quantiles=[0.1])),
    ("another frequency", lambda m: m.forecast(4, freq=pd.offsets.MonthEnd()),
     lambda m: m.make_future_dates(4, pd.offsets.MonthEnd()), {}),
    ("with the history", lambda m: m.forecast(3, include_history=True),
     lambda m: m.make_future_dates(3, include_history=True), {}),
]


@pytest.mark.parametrize("case, call, dates, options", SAME_AS_PREDICT, ids=[c[0] for c in SAME_AS_PREDICT])
def test_one_call_is_predict_of_the_future_dates(fitted, case, call, dates, options):
    pd.testing.assert_frame_equal(call(fitted), fitted.predict(dates(fitted), **options), check_exact=True)


def test_logistic_growth_carries_the_last_capacity_forward():
    table = monthly().assign(cap=80.0)
    model = Forecaster(growth="logistic", uncertainty_samples=0).fit(table)
    expected = model.predict(model.make_future_dates(5).assign(cap=80.0))
    pd.testing.assert_frame_equal(model.forecast(5), expected, check_exact=True)


# (case, call, exception, text of the message)
REFUSED = [
    ("a number as df", lambda m: m.predict(6), TypeError,
     "predict(df) takes a table of the dates to forecast, not the number 6; for the next 6 dates call forecast(6) or "
     "predict(h=6)"),
    ("df and h", lambda m: m.predict(m.make_future_dates(2), h=2), ValueError, "(df) or their number (h), not both"),
    ("h of 0", lambda m: m.forecast(0), ValueError, "h must be an integer of at least 1, not 0"),
    ("h not a number", lambda m: m.forecast("6"), TypeError, "h must be an integer"),
    ("regressors", lambda m: Forecaster(uncertainty_samples=0).add_regressor("price").fit(
        monthly().assign(price=1.0)).forecast(3), ValueError,
     "the model reads the columns 'price' at the dates it predicts, which forecast(h) cannot know; pass a table "
     "of the dates with their values to predict(df)"),
    ("a condition column", lambda m: Forecaster(uncertainty_samples=0).add_seasonality(
        "busy", 365.25, 1, condition_column="busy").fit(monthly().assign(busy=True)).predict(h=3), ValueError,
     "the columns 'busy'"),
    ("not fitted", lambda m: Forecaster().forecast(3), ValueError, "not fitted yet"),
]


@pytest.mark.parametrize("case, call, error, text", REFUSED, ids=[c[0] for c in REFUSED])
def test_what_one_call_cannot_do_is_refused_with_the_way_round(fitted, case, call, error, text):
    with pytest.raises(error) as raised:
        call(fitted)
    assert text in str(raised.value)
