"""Front end: checks of user input, automatic seasonalities and future dates."""
import numpy as np
import pandas as pd
import pytest

from rizizadi_morvane import Forecaster, NotFittedError, make_future_dates


def daily(n=30, start="2022-01-01"):
    return pd.DataFrame({"ds": pd.date_range(start, periods=n).astype(str),
                         "y": np.linspace(1.0, 2.0, n)})


def with_changes(change):
    def build():
        table = daily()
        change(table)
        return table
    return build


def set_cell(column, row, value):
    def change(table):
        table[column] = table[column].astype(object)
        table.loc[row, column] = value
    return change


# (case, model options, table builder, exception, text the message must contain)
FIT_ERRORS = [
    ("missing value column", {}, lambda: daily().drop(columns="y"), ValueError, "'y'"),
    ("missing date column", {}, lambda: daily().drop(columns="ds"), ValueError, "'ds'"),
    ("renamed value column", {"value_column": "sales"}, daily, ValueError, "'sales'"),
    ("non-numeric value", {}, with_changes(set_cell("y", 3, "abc")), ValueError, "'y'"),
    ("infinite value", {}, with_changes(set_cell("y", 3, np.inf)), ValueError, "'y'"),
    ("unparseable date", {}, with_changes(set_cell("ds", 4, "not a date")), ValueError, "'ds'"),
    ("blank date", {}, with_changes(set_cell("ds", 4, None)), ValueError, "'ds'"),
    ("booleans as dates", {}, lambda: daily().assign(ds=np.arange(30) % 2 == 0), ValueError, "'ds'"),
    ("time spans as dates", {}, lambda: daily().assign(ds=pd.to_timedelta(np.arange(30), unit="D")),
     ValueError, "'ds'"),
    ("duplicated date", {}, with_changes(set_cell("ds", 5, "2022-01-02")), ValueError, "more than once"),
    ("one usable row", {}, lambda: daily().assign(y=[1.0] + [np.nan] * 29), ValueError, "at least two"),
    ("empty table", {}, lambda: daily().iloc[:0], ValueError, "at least two"),
    ("logistic without capacity", {"growth": "logistic"}, daily, ValueError, "'cap'"),
    ("capacity not above values", {"growth": "logistic"}, lambda: daily().assign(cap=1.5),
     ValueError, "above"),
    ("non-numeric capacity", {"growth": "logistic"}, lambda: daily().assign(cap="high"), ValueError,
     "'cap'"),
    ("not a table", {}, lambda: [[1, 2]], TypeError, "DataFrame"),
]


@pytest.mark.parametrize("case, options, build, error, text", FIT_ERRORS, ids=[c[0] for c in FIT_ERRORS])
def test_bad_history_is_refused_before_fitting(case, options, build, error, text):
    model = Forecaster(**options)
    with pytest.raises(error, match=text):
        model.fit(build())
    with pytest.raises(NotFittedError):  # a failed fit leaves the model unfitted
        model.params_


def test_missing_regressor_and_condition_columns():
    model = Forecaster().add_regressor("price")
    with pytest.raises(ValueError, match="'price'"):
        model.fit(daily())
    model = Forecaster().add_seasonality("busy", 7, 2, condition_column="is_busy")
    with pytest.raises(ValueError, match="'is_busy'"):
        model.fit(daily())
    with pytest.raises(ValueError, match="'is_busy'"):
        model.fit(daily().assign(is_busy=2))


def test_future_without_needed_columns():
    table = daily().assign(price=np.arange(30.0), cap=10.0)
    model = Forecaster(growth="logistic", uncertainty_samples=0).add_regressor("price").fit(table)
    future = model.make_future_dates(5, include_history=False)
    with pytest.raises(ValueError, match="'price'"):
        model.predict(future.assign(cap=10.0))
    with pytest.raises(ValueError, match="'price'"):
        model.predict(future.assign(cap=10.0, price=[1.0, np.nan, 2.0, 3.0, 4.0]))
    with pytest.raises(ValueError, match="'cap'"):
        model.predict(future.assign(price=1.0))
    assert len(model.predict(future.assign(price=1.0, cap=10.0))) == 5


@pytest.mark.parametrize("options, text", [
    ({"growth": "exponential"}, "growth"),
    ({"changepoint_prior_scale": 0}, "changepoint_prior_scale"),
    ({"seasonality_prior_scale": -1}, "seasonality_prior_scale"),
    ({"interval_width": 1.0}, "interval_width"),
    ({"changepoint_range": 1.5}, "changepoint_range"),
    ({"n_changepoints": -2}, "n_changepoints"),
    ({"seasonality_mode": "both"}, "seasonality_mode"),
    ({"weekly_seasonality": "sometimes"}, "weekly_seasonality"),
    ({"uncertainty_samples": 2.5}, "uncertainty_samples"),
])
def test_bad_options_name_the_option(options, text):
    with pytest.raises(ValueError, match=text):
        Forecaster(**options)


@pytest.mark.parametrize("call, text", [
    (lambda m: m.add_seasonality("monthly", 0, 3), "period"),
    (lambda m: m.add_seasonality("monthly", 30.5, 0), "fourier_order"),
    (lambda m: m.add_seasonality("monthly", 30.5, 2, mode="sideways"), "mode"),
    (lambda m: m.add_seasonality("yhat", 30.5, 2), "reserved"),
    (lambda m: m.add_regressor("x").add_event("x", ["2022-01-01"]), "more than one"),
    (lambda m: m.add_event("sale", ["2022-01-01"], lower_window=1), "lower_window"),
    (lambda m: m.add_event("sale", ["someday"]), "dates"),
])
def test_bad_components_name_the_option(call, text):
    with pytest.raises(ValueError, match=text):
        call(Forecaster())


def test_changepoints_outside_the_history():
    with pytest.raises(ValueError, match="changepoints"):
        Forecaster(changepoints=["2023-01-01"]).fit(daily())


def test_explicit_changepoints_are_used():
    model = Forecaster(changepoints=["2022-01-10", "2022-01-20"], uncertainty_samples=0).fit(daily())
    assert list(model.changepoints_) == list(pd.to_datetime(["2022-01-10", "2022-01-20"]))
    np.testing.assert_allclose(model.model_inputs_["changepoints_t"], [9 / 29, 19 / 29])


# Everything that reads the fit raises the same error before it, with the same message.
BEFORE_FIT = {
    "predict": lambda model: model.predict(daily()),
    "params_": lambda model: model.params_,
    "fit_info_": lambda model: model.fit_info_,
    "changepoints_": lambda model: model.changepoints_,
    "sigma_obs_": lambda model: model.sigma_obs_,
    "summary": lambda model: model.summary(),
}


@pytest.mark.parametrize("what", BEFORE_FIT)
def test_reading_the_fit_before_fit(what):
    with pytest.raises(NotFittedError, match="not fitted yet; call fit"):
        BEFORE_FIT[what](Forecaster())


def test_changepoints_default_placement():
    table = daily(n=200)
    model = Forecaster(uncertainty_samples=0).fit(table)
    assert len(model.changepoints_) == 25
    assert model.changepoints_.iloc[-1] <= pd.Timestamp("2022-01-01") + pd.Timedelta(days=0.8 * 199)
    short = Forecaster(uncertainty_samples=0).fit(daily(n=10))
    assert len(short.changepoints_) == 7


@pytest.fixture(scope="module")
def renamed_model():
    return Forecaster(date_column="when", value_column="v", uncertainty_samples=0).fit(
        daily().rename(columns={"ds": "when", "y": "v"}))


class TestFutureDates:
    def test_from_model(self, renamed_model):
        model = renamed_model
        with pytest.warns(UserWarning, match="freq '7D' steps 7 days, but the history's dates are 1 day apart"):
            future = make_future_dates(model, 3, "7D")
        assert list(future.columns) == ["when"]
        assert list(future["when"]) == list(pd.to_datetime(["2022-02-06", "2022-02-13", "2022-02-20"]))
        with_history = model.make_future_dates(3, "D", include_history=True)
        assert len(with_history) == 33 and with_history["when"].is_monotonic_increasing

    def test_from_a_date(self):
        future = make_future_dates("2022-01-31", 2, "MS")
        assert list(future["ds"]) == list(pd.to_datetime(["2022-02-01", "2022-03-01"]))

    @pytest.mark.parametrize("args, text", [
        (("2022-01-01", -1, "D"), "periods"),
        (("2022-01-01", 2, "fortnightly"), "freq"),
        (("not a date", 2, "D"), "model_or_last_date"),
    ])
    def test_bad_arguments(self, args, text):
        with pytest.raises(ValueError, match=text):
            make_future_dates(*args)


# ------------------------------------------------------------------------------ input mending

def series_by_date(n=30):
    return pd.Series(np.linspace(1.0, 2.0, n) + np.sin(np.arange(n)), index=pd.date_range("2022-01-01", periods=n))


# (case, what is given to fit, the columns the history gets)
TABLES = [
    ("a Series indexed by dates", series_by_date(), ["ds", "y"]),
    ("a frame indexed by dates", series_by_date().to_frame("y"), ["ds", "y"]),
    ("a frame whose index is named as the date column", series_by_date().rename_axis("ds").to_frame("y"),
     ["ds", "y"]),
    ("a Series indexed by periods", series_by_date().to_period("D"), ["ds", "y"]),
]


@pytest.mark.parametrize("case, given, columns", TABLES, ids=[t[0] for t in TABLES])
def test_a_series_or_a_frame_indexed_by_dates_is_a_history(case, given, columns):
    model = Forecaster(uncertainty_samples=0).fit(given)
    assert list(model.history_.columns) == columns
    assert model.history_["ds"].iloc[-1] == pd.Timestamp("2022-01-30")
    expected = model.predict(model.make_future_dates(2))["yhat"]
    # Dates to predict may come as an index too.
    np.testing.assert_array_equal(model.predict(pd.date_range("2022-01-31", periods=2))["yhat"], expected)
    np.testing.assert_array_equal(model.predict(pd.DataFrame(index=pd.date_range("2022-01-31", periods=2)))["yhat"],
                                  expected)


@pytest.mark.parametrize("given, error, text", [
    (pd.Series(np.arange(30.0)), TypeError, "reset_index()"),
    (pd.DataFrame({"y": np.arange(30.0)}), ValueError, "index it by its dates"),
])
def test_a_table_without_dates_says_how_to_give_them(given, error, text):
    with pytest.raises(error) as raised:
        Forecaster().fit(given)
    assert text in str(raised.value)


@pytest.mark.parametrize("name, close", [("interval_widht", "interval_width"), ("sead", "seed"),
                                         ("yearly_seasonalty", "yearly_seasonality")])
def test_a_misspelt_option_names_the_closest(name, close):
    model = Forecaster()
    with pytest.raises(AttributeError, match="no option %r; did you mean %r" % (name, close)):
        setattr(model, name, 0.5)
    with pytest.raises(AttributeError, match="did you mean %r" % close):
        getattr(model, name)
    model.interval_width = 0.5  # the option itself is set and checked as ever
    assert model.definition.interval_width == 0.5
