"""The built-in seasonalities as the history's sampling sets them: which are switched on, at
what order, the daily shapes of sub-daily series, the periods refused, and the seasonal lag."""
import numpy as np
import pandas as pd
import pytest

from rizizadi_morvane import Forecaster
from rizizadi_morvane.seasonality_policy import seasonal_lag

# (spacing, observations, the built-in seasonalities switched on automatically, with their orders):
# a seasonality needs two observations per period and two periods of history; its order is at
# most half the observations per period.
SAMPLING_RULES = [
    ("YS", 40, {}),                                  # one observation a year: nothing resolves
    ("QS", 7, {}),                                   # under two years
    ("QS", 9, {"yearly": 2}),                        # 4 a year: order 2 at most
    ("MS", 23, {}),
    ("MS", 24, {"yearly": 6}),                       # 12 a year: 6 at most
    ("W", 110, {"yearly": 10}),                      # 52 a year: the default 10
    ("D", 13, {}),
    ("D", 15, {"weekly": 3}),
    ("D", 800, {"yearly": 10, "weekly": 3}),         # a day apart cannot resolve a day
    ("3D", 300, {"yearly": 10, "weekly": 1}),        # 2.3 a week: order 1
    ("12h", 60, {"weekly": 3, "daily": 1}),          # 2 a day: order 1
    ("h", 24 * 20, {"weekly": 10, "daily": 12}),     # 24 a day: as many as they resolve
    ("h", 30, {}),
]


@pytest.mark.parametrize("freq, n, expected", SAMPLING_RULES, ids=["%s-%d" % c[:2] for c in SAMPLING_RULES])
def test_built_in_seasonalities_follow_the_sampling(freq, n, expected):
    table = pd.DataFrame({"ds": pd.date_range("2015-01-01", periods=n, freq=freq),
                          "y": np.random.default_rng(0).normal(size=n)})
    model = Forecaster(uncertainty_samples=0, n_changepoints=3).fit(table)
    assert {name: s.fourier_order for name, s in model.seasonalities_.items()} == expected


# (frequency, span in periods, expected built-in seasonalities)
AUTO_CASES = [
    ("D", 3 * 365, {"yearly", "weekly"}),
    ("D", 13, set()),
    ("D", 20, {"weekly"}),
    ("h", 24 * 20, {"weekly", "daily"}),
    ("h", 30, set()),
    ("7D", 3 * 52, {"yearly"}),
    ("MS", 36, {"yearly"}),
]


@pytest.mark.parametrize("freq, n, expected", AUTO_CASES)
def test_automatic_seasonalities(freq, n, expected):
    table = pd.DataFrame({"ds": pd.date_range("2015-01-01", periods=n, freq=freq),
                          "y": np.random.default_rng(0).normal(size=n)})
    model = Forecaster(uncertainty_samples=0, n_changepoints=3).fit(table)
    assert set(model.seasonalities_) == expected


@pytest.mark.parametrize("missing, expected", [
    ([], {"weekly": 3}),
    ([3, 4, 5], {"weekly": 3}),       # 12 observations, but 15 days: two weeks are covered
    ([0, 1], {}),                     # 13 days from the first observation to the last
])
def test_a_gap_counts_as_the_observations_it_lacks(missing, expected):
    table = pd.DataFrame({"ds": pd.date_range("2015-01-01", periods=15), "y": np.random.default_rng(0).normal(size=15)})
    model = Forecaster(uncertainty_samples=0, n_changepoints=3).fit(table.drop(index=missing))
    assert {name: s.fourier_order for name, s in model.seasonalities_.items()} == expected


def test_forced_seasonalities_and_orders():
    twice_a_day = pd.DataFrame({"ds": pd.date_range("2022-01-01", periods=30, freq="12h"),
                                "y": np.linspace(1.0, 2.0, 30)})
    model = Forecaster(yearly_seasonality=True, weekly_seasonality=False, daily_seasonality=2,
                       uncertainty_samples=0).fit(twice_a_day)
    assert {n: s.fourier_order for n, s in model.seasonalities_.items()} == {"yearly": 10, "daily": 2}


def half_hourly(weeks=3, weekend_shape=True, seed=0):
    """Half-hourly loads: a working day's two peaks; at weekends the same (lower) or one midday rise."""
    dates = pd.date_range("2024-01-01", periods=weeks * 7 * 48, freq="30min")
    hours = np.asarray(dates.hour + dates.minute / 60.0, dtype=float)
    weekend = np.asarray(dates.day_of_week >= 5)
    working = np.exp(-0.5 * ((hours - 9) / 1.5) ** 2) + np.exp(-0.5 * ((hours - 18) / 1.5) ** 2)
    resting = np.exp(-0.5 * ((hours - 13) / 3.0) ** 2) if weekend_shape else working
    y = 10 + 3 * np.where(weekend, resting - 0.5, working) + np.random.default_rng(seed).normal(0, 0.2, len(dates))
    return pd.DataFrame({"ds": dates, "y": y})


@pytest.mark.parametrize("weekend_shape, expected", [
    (True, {"weekly": 10, "daily_weekdays": 24, "daily_weekends": 24}),
    (False, {"weekly": 10, "daily": 24}),     # weekends only lower: one daily shape
])
def test_sub_daily_defaults_follow_the_days(weekend_shape, expected):
    table = half_hourly(weekend_shape=weekend_shape)
    model = Forecaster(uncertainty_samples=0, n_changepoints=5).fit(table)
    assert {name: s.fourier_order for name, s in model.seasonalities_.items()} == expected
    future = model.make_future_dates(7 * 48)
    forecast = model.predict(future)
    truth = half_hourly(weeks=4, weekend_shape=weekend_shape)["y"].to_numpy()[-7 * 48:]
    # The noise alone has a mean absolute value of 0.16 (0.2 sqrt(2 / pi)); the forecast is within
    # 0.3 of the simulated week, peaks and weekends included (one daily shape of order 4 and a
    # weekly order of 3 were 0.62 and 0.43 off).
    assert np.abs(forecast["yhat"].to_numpy() - truth).mean() < 0.3


# (spacing, the seasonality, the option the error names)
IMPOSSIBLE = [
    ("QS", lambda m: m.add_seasonality("monthly", 30.5, 2), "add_seasonality('monthly'): a period of 30.5 days"),
    ("7D", lambda m: m.add_seasonality("three_days", 3, 1), "add_seasonality('three_days'): a period of 3 days"),
    ("7D", lambda m: m.__setattr__("weekly_seasonality", True), "weekly_seasonality: a period of 7 days"),
    ("7D", lambda m: m.__setattr__("daily_seasonality", 2), "daily_seasonality: a period of 1 days"),
]


@pytest.mark.parametrize("freq, change, text", IMPOSSIBLE, ids=["%s %s" % (c[0], c[2].split(":")[0]) for c in IMPOSSIBLE])
def test_a_seasonality_shorter_than_two_observations_is_refused(freq, change, text):
    table = pd.DataFrame({"ds": pd.date_range("2010-01-01", periods=40, freq=freq), "y": np.arange(40.0)})
    model = Forecaster(uncertainty_samples=0)
    change(model)
    with pytest.raises(ValueError, match="shorter than two observations, which are dates") as raised:
        model.fit(table)
    assert text in str(raised.value)


@pytest.mark.parametrize("freq, n, lag", [("MS", 30, 12), ("QS", 12, 4), ("YS", 30, 1), ("D", 30, 7),
                                          ("h", 100, 24), ("W", 60, 52)])
def test_seasonal_lag_follows_the_spacing(freq, n, lag):
    assert seasonal_lag(pd.Series(pd.date_range("2000-01-01", periods=n, freq=freq))) == lag
