"""Country holidays: the days they fall on, the effects fitted, what the summary, plots and
command line show, and the mistakes a user can make with them."""
import pickle
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from rizizadi_morvane import EventWarning, Forecaster, ModelDefinition, fit_predict_many
from rizizadi_morvane.cli import main

holidays = pytest.importorskip("holidays")

ROOT = Path(__file__).resolve().parents[2]

# Public holidays of 2024, written out by hand from the calendars (not read from the package).
US_2024 = ["2024-01-01", "2024-01-15", "2024-02-19", "2024-05-27", "2024-06-19", "2024-07-04", "2024-09-02",
           "2024-10-14", "2024-11-11", "2024-11-28", "2024-12-25"]
# Germany: New Year, Good Friday, Easter Monday, Labour Day, Ascension, Whit Monday, German Unity
# Day, the two days of Christmas; Bavaria adds Epiphany, Corpus Christi and All Saints' Day.
DE_2024 = ["2024-01-01", "2024-03-29", "2024-04-01", "2024-05-01", "2024-05-09", "2024-05-20", "2024-10-03",
           "2024-12-25", "2024-12-26"]
BAVARIA_2024 = ["2024-01-06", "2024-05-30", "2024-11-01"]


def daily_history(start, end, country, subdivision=None, effect=-30.0, christmas=None, seed=0):
    """A daily series with a weekly swing, noise of scale 1 and a dip of `effect` on every
    public holiday of the calendar (`christmas` on Christmas Day, when given)."""
    dates = pd.date_range(start, end, freq="D")
    calendar = holidays.country_holidays(country, subdiv=subdivision, years=range(dates[0].year, dates[-1].year + 1))
    dips = np.zeros(len(dates))
    for i, day in enumerate(dates.date):
        if day in calendar:
            names = calendar.get_list(day)
            dips[i] = christmas if christmas is not None and "Christmas Day" in names else effect
    rng = np.random.default_rng(seed)
    y = 200 + 10 * np.sin(2 * np.pi * dates.day_of_week.to_numpy() / 7) + dips + rng.normal(0, 1, len(dates))
    return pd.DataFrame({"ds": dates, "y": y})


@pytest.fixture(scope="module")
def us_model():
    """Two and a half years of a US series whose holidays lower it by 10, Christmas by 40."""
    table = daily_history("2021-06-01", "2023-12-31", "US", effect=-10.0, christmas=-40.0)
    return Forecaster(uncertainty_samples=0, seed=0).add_country_holidays("US").fit(table)


def holiday_dates(forecast, column="holidays"):
    return sorted(d.strftime("%Y-%m-%d") for d in forecast.loc[forecast[column] != 0, "ds"])


@pytest.mark.parametrize("country, subdivision, upper_window, expected", [
    ("US", None, 0, US_2024),
    ("US", None, 1, sorted(set(US_2024) | {(pd.Timestamp(d) + pd.Timedelta(days=1)).strftime("%Y-%m-%d")
                                            for d in US_2024})),
    ("DE", None, 0, DE_2024),
    ("DE", "BY", 0, sorted(DE_2024 + BAVARIA_2024)),
])
def test_the_forecast_has_each_holiday_on_its_days(country, subdivision, upper_window, expected):
    table = daily_history("2022-01-01", "2023-12-31", country, subdivision)
    model = Forecaster(uncertainty_samples=0).add_country_holidays(country, subdivision, upper_window=upper_window)
    model.fit(table)
    forecast = model.predict(pd.DataFrame({"ds": pd.date_range("2024-01-01", "2024-12-31")}))
    assert holiday_dates(forecast) == expected
    # A window day has the effect of its holiday: one coefficient per holiday.
    if upper_window:
        on = forecast.set_index("ds")["holidays"]
        assert on["2024-11-29"] == on["2024-11-28"] and on["2024-12-26"] == on["2024-12-25"]


def test_holidays_follow_the_wall_clock_of_zone_aware_dates():
    dates = pd.date_range("2023-06-28", "2023-07-08 23:00", freq="h", tz="America/New_York")
    rng = np.random.default_rng(1)
    y = 50 + rng.normal(0, 1, len(dates)) - 20 * (dates.strftime("%m-%d") == "07-04")
    model = Forecaster(uncertainty_samples=0).add_country_holidays("US").fit(pd.DataFrame({"ds": dates, "y": y}))
    forecast = model.predict()
    local_days = forecast.loc[forecast["holidays"] != 0, "ds"].dt.strftime("%Y-%m-%d %H")
    assert list(local_days) == ["2023-07-04 %02d" % hour for hour in range(24)]
    assert model.holiday_effects()["holiday"].tolist() == ["Independence Day"]


def test_fitted_effects_summary_and_components(us_model):
    effects = us_model.holiday_effects().set_index("holiday")
    assert effects.loc["Juneteenth National Independence Day", "days"] == 3  # 2021 (Saturday), 2022, 2023
    assert effects.loc["Juneteenth National Independence Day (observed)", "days"] == 2  # 2021-06-18, 2022-06-20
    # Each holiday is seen on 2 or 3 days with noise of scale 1: its effect is known within
    # about 1 / sqrt(2); 3 allows four of those and what the smooth seasonalities take of a dip.
    np.testing.assert_allclose(effects.loc["Christmas Day", "effect"], -40.0, atol=3.0)
    others = effects.drop(index="Christmas Day")
    np.testing.assert_allclose(others["effect"], -10.0, atol=3.0)
    summary = us_model.summary()
    line = next(text for text in summary.splitlines() if text.startswith("holidays: "))
    assert line.startswith("holidays: US: New Year's Day, ") and "Thanksgiving Day" in line
    assert set(effects.index) == set(line.split(": ", 2)[2].split(", "))


@pytest.mark.parametrize("options", [{}, {"auto": True}], ids=["calibrated intervals", "automatic mode"])
def test_holiday_effects_of_a_calibrated_or_combined_fit(options):
    # Calibrated intervals and the automatic mode wrap the decomposable model: its effects are
    # what they report.
    table = daily_history("2022-06-01", "2023-12-31", "US", effect=-10.0)
    model = Forecaster(seed=0, **options).add_country_holidays("US").fit(table)
    effects = model.holiday_effects()
    assert "Independence Day" in set(effects["holiday"])
    pd.testing.assert_frame_equal(effects, model.fitted_.model.holiday_effects())


def test_components_plot_names_the_largest_holidays(us_model):
    pytest.importorskip("matplotlib")
    forecast = us_model.predict(us_model.make_future_dates(365, include_history=True))
    figure = us_model.plot_components(forecast, recent=365)
    panel = [ax for ax in figure.axes if ax.get_title(loc="left").startswith("holidays")][0]
    assert panel.get_title(loc="left") == "holidays (public holidays of US: %d fitted)" % len(us_model.holiday_effects())
    assert "Christmas Day" in [text.get_text() for text in panel.texts]


def test_a_history_without_holidays_warns_and_forecasts_none():
    table = daily_history("2023-02-21", "2023-03-31", "US")  # between Washington's Birthday and Memorial Day
    model = Forecaster(uncertainty_samples=0).add_country_holidays("US")
    with pytest.warns(EventWarning, match="no holiday of US falls within the history"):
        model.fit(table)
    forecast = model.predict(model.make_future_dates(120))  # reaches Memorial Day and Independence Day
    assert (forecast["holidays"] == 0).all()
    assert "holidays: US: none within the history" in model.summary()


def test_two_calendars_and_a_definition_that_travels():
    table = daily_history("2022-01-01", "2023-12-31", "US")
    definition = (ModelDefinition(uncertainty_samples=0).add_country_holidays("US")
                  .add_country_holidays("CA", "QC", name="holidays_quebec"))
    assert pickle.loads(pickle.dumps(definition)) == definition
    model = Forecaster.from_definition(definition).fit(table)
    forecast = model.predict(pd.DataFrame({"ds": pd.date_range("2024-06-20", "2024-07-05")}))
    assert holiday_dates(forecast, "holidays_quebec") == ["2024-06-24", "2024-07-01"]  # St-Jean, Canada Day
    assert holiday_dates(forecast) == ["2024-07-04"]
    # Many series, each fitted alone, with the same calendars.
    long = pd.concat([table.assign(store=name) for name in ("a", "b")], ignore_index=True)
    result = fit_predict_many(long, "store", definition, periods=10, workers=1, progress=False)
    assert result.fits["ok"].all()
    np.testing.assert_allclose(result.forecast.loc[result.forecast["store"] == "a", "yhat"],
                               model.predict(model.make_future_dates(10))["yhat"], rtol=1e-9)


@pytest.mark.parametrize("call, error, text", [
    (lambda d: d.add_country_holidays("XX"), ValueError, "country 'XX' is not one the holidays package knows"),
    (lambda d: d.add_country_holidays("US", "ZZ"), ValueError, "subdivision 'ZZ' is not one of US's; its "
                                                               "subdivisions are AK, AL"),
    (lambda d: d.add_country_holidays("US", lower_window=1), ValueError, "lower_window must be an integer from "
                                                                         "-366 to 0, not 1"),
    (lambda d: d.add_country_holidays("US", upper_window=400), ValueError, "upper_window must be an integer from "
                                                                           "0 to 366, not 400"),
    (lambda d: d.add_country_holidays(5), TypeError, "country must be a non-empty string"),
    (lambda d: d.add_country_holidays("US", prior_scale=0), ValueError, "prior_scale must be a positive"),
    (lambda d: d.add_country_holidays("US").add_country_holidays("GB"), ValueError,
     "'holidays' is used by more than one component"),
])
def test_mistakes_are_named(call, error, text):
    with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)")):
        call(ModelDefinition())


def test_numbers_for_dates_are_refused_at_the_fit():
    table = pd.DataFrame({"ds": np.arange(30.0), "y": np.random.default_rng(0).normal(size=30)})
    with pytest.raises(ValueError, match=r"add_country_holidays\('US'\) needs dates"):
        Forecaster().add_country_holidays("US").fit(table)


def test_without_the_package_the_error_says_how_to_install_it(monkeypatch):
    monkeypatch.setitem(sys.modules, "holidays", None)  # import holidays now raises ImportError
    with pytest.raises(ImportError, match=r"pip install 'rizizadi-morvane\[holidays\]'"):
        Forecaster().add_country_holidays("US")


def test_command_line_country_holidays(tmp_path, capsys):
    path = tmp_path / "series.csv"
    daily_history("2022-01-01", "2023-12-31", "GB").to_csv(path, index=False)
    assert main([str(path), "--country-holidays", "GB", "--holidays-subdivision", "SCT", "--periods", "7",
                 "--uncertainty-samples", "0"]) == 0
    assert "holidays: GB-SCT: New Year's Day" in capsys.readouterr().out
    assert main([str(path), "--holidays-subdivision", "SCT"]) == 2
    assert capsys.readouterr().err == "error: --holidays-subdivision SCT needs --country-holidays, the country it " \
                                      "belongs to\n"
    assert main([str(path), "--country-holidays", "Atlantis"]) == 2
    assert "country 'Atlantis' is not one the holidays package knows" in capsys.readouterr().err
