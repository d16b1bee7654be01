"""The calendar a series comes on and what a newcomer states about it: business days (a weekday
shape, a seasonal lag of 5, steps that skip weekends), a stated frequency and season, irregular
timestamps, and the small date-related annoyances (zones, periods, day-first text, labels)."""
import warnings

import numpy as np
import pandas as pd
import pytest

from rizizadi_morvane import DateFormatWarning, Forecaster, FrequencyWarning, ModelDefinition
from rizizadi_morvane.backtest import backtest
from rizizadi_morvane.classical import fit_method
from rizizadi_morvane.cli import main
from rizizadi_morvane.seasonality_policy import seasonal_lag

# The weekday shape of the business-day fixture, Monday to Friday; it sums to zero over a week.
WEEKDAY_SHAPE = np.array([3.0, 1.0, 0.0, -1.0, -3.0])
NOISE = 0.5


def business_days(weeks=60, seed=0, level=60.0):
    """`weeks` whole weeks of business days from a Monday: a slow rise, the weekday shape and
    Gaussian noise."""
    dates = pd.bdate_range("2021-01-04", periods=5 * weeks)
    n = len(dates)
    y = level + 0.01 * np.arange(n) + WEEKDAY_SHAPE[dates.day_of_week] + \
        np.random.default_rng(seed).normal(0, NOISE, n)
    return pd.DataFrame({"ds": dates, "y": y})


def irregular(n=200, seed=0):
    """`n` random times over a year, oldest first."""
    rng = np.random.default_rng(seed)
    days = np.sort(rng.uniform(0.0, 365.0, n))
    dates = pd.Timestamp("2023-01-01") + pd.to_timedelta(days, unit="D")
    return pd.DataFrame({"ds": dates, "y": 10 + np.sin(2 * np.pi * days / 30) + rng.normal(0, 0.2, n)})


def quiet_fit(model, table):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FrequencyWarning)
        return model.fit(table)


# ------------------------------------------------------------------------------ business days

def test_business_days_get_a_weekday_shape_and_a_trend_on_the_data():
    table = business_days()
    model = Forecaster(uncertainty_samples=0).fit(table)
    weekly = model.seasonalities_["weekly"]
    assert (weekly.period, weekly.fourier_order, weekly.business_days) == (5.0, 2, True)
    fitted = model.predict()
    effects = fitted.groupby(fitted["ds"].dt.day_of_week)["weekly"].mean().to_numpy()
    # Each weekday's effect rests on 60 observations of noise 0.5 (a standard error of 0.065);
    # 0.3 is more than four of them. A weekly block free on the weekend put +26 on every weekday.
    np.testing.assert_allclose(effects, WEEKDAY_SHAPE, atol=0.3)
    assert abs(effects.sum()) < 1e-9  # the block holds no level of its own
    # The trend carries the level: over whole weeks its mean is the data's (within four standard
    # errors of the noise's mean, 0.5 / sqrt(300)); it sat near 36 for data near 62 before.
    assert abs(fitted["trend"].mean() - table["y"].mean()) < 4 * NOISE / np.sqrt(len(table))
    # A Saturday asked for takes no weekday effect: the shape has no coefficient for it.
    saturday = model.predict(pd.DataFrame({"ds": [pd.Timestamp("2022-03-05")]}))
    assert saturday["weekly"].iloc[0] == 0.0
    assert "weekly (period 5 business days, order 2" in model.summary()


def test_business_days_forecast_business_days_and_beat_the_seasonal_naive():
    table = business_days(seed=1)
    train, test = table.iloc[:-20], table.iloc[-20:]
    model = Forecaster(seed=0).fit(train)
    future = model.make_future_dates(20)
    assert list(future["ds"]) == list(test["ds"])  # business days: no weekend among them
    forecast = model.predict(future)
    y = test["y"].to_numpy()
    model_error = np.abs(forecast["yhat"].to_numpy() - y).mean()
    naive_error = np.abs(fit_method("seasonal_naive", train["y"].to_numpy(), 5).mean(20) - y).mean()
    # The seasonal naive forecast's error is the difference of two noises, sqrt(2) times the
    # noise alone, which a model that has the shape and the level approaches.
    assert model_error < naive_error, (model_error, naive_error)


def test_a_business_day_series_steps_over_weekends():
    table = business_days(weeks=30, seed=2)
    assert seasonal_lag(table["ds"]) == 5
    model = Forecaster(uncertainty_samples=0, residual_ar="lag1").fit(table)
    fitted = model.fitted_
    assert fitted.season_length == 5
    # The history ends on a Friday; the Monday after it is one observation ahead, so the
    # residuals' continuation there is one step of the AR recursion (not three).
    monday = model.predict(model.make_future_dates(1))
    ar = fitted.residual_ar
    assert monday["ds"].iloc[0].day_name() == "Monday"
    assert monday["residual_ar"].iloc[0] == pytest.approx(ar.a * ar.last[-1] * fitted.scaling.y_scale, rel=1e-12)


def test_backtests_of_business_days_compare_a_weekday_with_the_one_a_week_before():
    table = business_days(weeks=20, seed=3)
    errors = backtest(Forecaster(uncertainty_samples=0), table, progress=False)
    assert errors["horizon"].max() == 5  # one business week
    first = errors[errors["cutoff"] == errors["cutoff"].iloc[0]]
    position = table.index[table["ds"] == first["ds"].iloc[0]][0]
    # The seasonal naive baseline takes the value five observations (a week) earlier.
    assert first["seasonal_naive"].iloc[0] == table["y"].iloc[position - 5]


def test_the_automatic_mode_s_classical_candidates_take_a_business_week():
    table = business_days(weeks=30, seed=4)
    model = Forecaster(auto=True, uncertainty_samples=0).fit(table)
    assert "seasonal lag 5 observations" in model.summary()
    own = model.candidate_forecasts(model.make_future_dates(5))
    # The seasonal naive candidate repeats the last business week, Monday on Monday: the
    # weekend is no step of it.
    np.testing.assert_array_equal(own["seasonal_naive"], table["y"].iloc[-5:])


# --------------------------------------------------------------------- stated frequency and season

def numeric_seasonal(n=120, season=12, seed=0):
    steps = np.arange(n, dtype=float)
    y = 50 + 0.2 * steps + 5 * np.sin(2 * np.pi * steps / season) + np.random.default_rng(seed).normal(0, 0.3, n)
    return pd.DataFrame({"ds": steps, "y": y})


# (case, options, table, the seasonalities {name: (period, order)}, the seasonal lag)
STATED = [
    ("numbers without a season", {}, numeric_seasonal(), {}, 1),
    ("numbers with a season of 12", dict(season_length=12), numeric_seasonal(), {"season": (12.0, 6)}, 12),
    ("numbers of step 0.5 with a season of 12", dict(season_length=12),
     numeric_seasonal().assign(ds=lambda t: t["ds"] / 2), {"season": (6.0, 6)}, 12),
    ("a daily season of 7 is the weekly one", dict(season_length=7),
     pd.DataFrame({"ds": pd.date_range("2022-01-01", periods=60), "y": numeric_seasonal(60, 7)["y"]}),
     {"weekly": (7.0, 3)}, 7),
    ("irregular dates stated daily", dict(freq="D"), irregular(), {"weekly": (7.0, 3)}, 1),
    ("irregular dates stated daily with a season of 30", dict(freq="D", season_length=30), irregular(),
     {"weekly": (7.0, 3), "season": (30.0, 10)}, 30),
]


@pytest.mark.parametrize("case, options, table, seasons, lag", STATED, ids=[c[0] for c in STATED])
def test_a_stated_frequency_and_season_reach_every_part(case, options, table, seasons, lag):
    model = quiet_fit(Forecaster(uncertainty_samples=0, n_changepoints=3, **options), table)
    assert {n: (s.period, s.fourier_order) for n, s in model.seasonalities_.items()} == seasons
    assert model.fitted_.season_length == lag
    if len(table) > 2 * lag:
        errors = backtest(model, table, progress=False)
        assert errors["horizon"].max() == (lag if lag > 1 else max(1, len(table) // 10))


def test_the_automatic_mode_takes_the_stated_season():
    table = numeric_seasonal()
    model = Forecaster(auto=True, uncertainty_samples=0, season_length=12).fit(table)
    assert "seasonal lag 12 observations" in model.summary()
    own = model.candidate_forecasts(model.make_future_dates(12))
    np.testing.assert_array_equal(own["seasonal_naive"], table["y"].iloc[-12:])
    # The decomposable candidates carry the stated season as a seasonality of 12 steps.
    assert "season" in model.predict(model.make_future_dates(1)).columns


def test_future_dates_default_to_the_stated_frequency():
    model = quiet_fit(Forecaster(uncertainty_samples=0, freq="D"), irregular())
    last = irregular()["ds"].iloc[-1]
    assert list(model.make_future_dates(3)["ds"]) == [last + pd.Timedelta(days=k) for k in (1, 2, 3)]
    assert "frequency D, as stated" in model.summary()
    numbers = Forecaster(uncertainty_samples=0, freq=0.5).fit(numeric_seasonal().assign(ds=lambda t: t["ds"] / 2))
    np.testing.assert_array_equal(numbers.make_future_dates(2)["ds"], [60.0, 60.5])
    # Monday to Thursday alone do not show a weekend; stated as business days, they go on
    # on Friday and Monday.
    week = pd.DataFrame({"ds": pd.bdate_range("2022-01-03", periods=4), "y": [1.0, 2.0, 1.5, 2.5]})
    stated = quiet_fit(Forecaster(uncertainty_samples=0, freq="B"), week)
    assert list(stated.make_future_dates(2)["ds"]) == list(pd.to_datetime(["2022-01-07", "2022-01-10"]))


def test_a_batch_follows_the_model_s_stated_frequency():
    from rizizadi_morvane import fit_predict_many

    table = pd.concat([irregular(seed=seed).assign(id=seed) for seed in (1, 2)], ignore_index=True)
    result = fit_predict_many(table, "id", dict(uncertainty_samples=0, freq="D"), periods=2, progress=False)
    assert result.fits["ok"].all(), result.summary()
    for seed, rows in result.forecast.groupby("id"):
        last = irregular(seed=seed)["ds"].iloc[-1]
        assert list(rows["ds"]) == [last + pd.Timedelta(days=1), last + pd.Timedelta(days=2)]


def test_a_stated_frequency_that_disagrees_with_the_history_warns_at_the_fit():
    monthly = pd.DataFrame({"ds": pd.date_range("2015-01-01", periods=48, freq="MS"), "y": np.arange(48.0)})
    with pytest.warns(FrequencyWarning, match="freq 'D' steps 1 day, but the history's dates are 1 month apart"):
        Forecaster(uncertainty_samples=0, freq="D").fit(monthly)
    with warnings.catch_warnings():
        warnings.simplefilter("error", FrequencyWarning)
        Forecaster(uncertainty_samples=0, freq="MS").fit(monthly)


# (case, options, where the error shows, its text)
BAD_STATEMENTS = [
    ("an unknown frequency", dict(freq="bananas"), "definition", "freq 'bananas' is not a pandas frequency"),
    ("a step below 0", dict(freq=-1), "definition", "freq must be a positive finite number, not -1"),
    ("a frequency of no kind", dict(freq=[1]), "definition", "freq must be a pandas frequency"),
    ("a season of 0", dict(season_length=0), "definition", "season_length must be an integer of at least 1"),
    ("a season of 2.5", dict(season_length=2.5), "definition", "season_length must be an integer of at least 1"),
    ("a frequency for numbers", dict(freq="D"), "fit", "freq must be a positive number (the step of the index)"),
    ("a step for dates", dict(freq=2.0), "dates", "freq 2.0 is not a pandas frequency"),
]


@pytest.mark.parametrize("case, options, where, text", BAD_STATEMENTS, ids=[c[0] for c in BAD_STATEMENTS])
def test_a_stated_frequency_or_season_is_checked_naming_the_option(case, options, where, text):
    with pytest.raises((TypeError, ValueError)) as raised:
        model = Forecaster(uncertainty_samples=0, **options)
        model.fit(numeric_seasonal() if where == "fit" else business_days(weeks=4))
    assert text in str(raised.value)
    if where == "definition":  # refused when given, before any data
        with pytest.raises((TypeError, ValueError), match=text.split(" ")[0]):
            ModelDefinition(**options)


def test_the_command_line_states_the_frequency_and_season(tmp_path, capsys):
    irregular().to_csv(tmp_path / "irregular.csv", index=False)
    assert main([str(tmp_path / "irregular.csv"), "--freq", "D", "--season-length", "30", "--periods", "3",
                 "--uncertainty-samples", "0", "--output", str(tmp_path / "out.csv")]) == 0
    out = capsys.readouterr().out
    assert "season (period 30 d, order 10" in out and "frequency D, as stated" in out
    written = pd.read_csv(tmp_path / "out.csv", parse_dates=["ds"])
    assert (written["ds"].diff().iloc[-3:] == pd.Timedelta(days=1)).all()
    assert main([str(tmp_path / "irregular.csv"), "--freq", "bananas"]) == 2
    assert "error: --freq 'bananas' is not a pandas frequency" in capsys.readouterr().err


# ---------------------------------------------------------------------------- irregular dates

def test_irregular_dates_are_said_and_spaced_by_their_median():
    table = irregular()
    steps = table["ds"].diff().dropna()
    median_days = steps.median() / pd.Timedelta(days=1)
    with pytest.warns(FrequencyWarning) as caught:
        model = Forecaster(uncertainty_samples=0).fit(table)
    message = str(caught[0].message)
    # The spread of the steps, in readable units, and the median that stands for the spacing.
    assert "the steps between them range from %.2g minutes to %.2g days (median %.2g days)" % (
        steps.min() / pd.Timedelta(minutes=1), steps.max() / pd.Timedelta(days=1), median_days) in message
    assert "irregularly spaced" in model.summary().splitlines()[1]
    assert "nanoseconds" not in model.summary()
    assert model.fitted_.season_length == 1
    future = model.make_future_dates(2)["ds"]
    step = future.iloc[1] - future.iloc[0]
    # The median step, rounded to two digits (not the smallest gap, a few minutes).
    assert step == pd.Timedelta(days=float("%.2g" % median_days))
    assert future.iloc[0] - table["ds"].iloc[-1] == step


# (case, the index, whether it is irregular)
SPACINGS = [
    ("hourly, recorded to the second", pd.date_range("2024-01-01", periods=300, freq="h")
     + pd.to_timedelta(np.random.default_rng(1).integers(0, 59, 300), unit="s"), False),
    ("daily with a fifth of the days missing", pd.date_range("2024-01-01", periods=300)[
        np.random.default_rng(2).random(300) > 0.2], False),
    ("Tuesdays and Thursdays", pd.date_range("2024-01-02", periods=300)[
        np.isin(pd.date_range("2024-01-02", periods=300).day_of_week, (1, 3))], False),
    ("calendar months", pd.date_range("2000-01-31", periods=60, freq="ME" if pd.__version__ >= "2.2" else "M"),
     False),
    ("random times", irregular()["ds"], True),
    ("random numbers", pd.Series(np.sort(np.random.default_rng(3).uniform(0, 100, 200))), True),
]


@pytest.mark.parametrize("case, index, expected", SPACINGS, ids=[c[0] for c in SPACINGS])
def test_only_dates_without_a_common_step_are_irregular(case, index, expected):
    table = pd.DataFrame({"ds": pd.Series(index).reset_index(drop=True)})
    table["y"] = np.random.default_rng(0).normal(size=len(table))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        Forecaster(uncertainty_samples=0, n_changepoints=3).fit(table)
    said = [w for w in caught if issubclass(w.category, FrequencyWarning) and "irregularly" in str(w.message)]
    assert bool(said) == expected


# -------------------------------------------------------------------- smaller date annoyances

def test_the_summary_shows_zone_aware_dates_in_their_zone():
    dates = pd.date_range("2020-10-23", periods=72, freq="h", tz="Europe/Berlin")
    table = pd.DataFrame({"ds": dates, "y": np.sin(np.arange(72) / 24 * 2 * np.pi) + 5})
    line = Forecaster(uncertainty_samples=0, n_changepoints=3).fit(table).summary().splitlines()[1]
    # Midnight in Berlin, not 22:00 the day before in UTC (72 hours, one of them the repeated
    # 02:00 of the clock change).
    assert line.startswith("history: 2020-10-23 to 2020-10-25 22:00:00+01:00 (Europe/Berlin)"), line


@pytest.mark.parametrize("dtype, following", [
    ("period[D]", ["2024-03-01", "2024-03-02"]),
    ("period[M]", ["2029-01-01", "2029-02-01"]),
])
def test_a_column_of_periods_is_forecast_at_its_period(dtype, following):
    n = 60
    start = pd.Period("2024-01-01", freq=dtype[7:-1])
    table = pd.DataFrame({"ds": pd.period_range(start, periods=n), "y": 5 + np.sin(np.arange(n))})
    assert str(table["ds"].dtype) == dtype
    model = Forecaster(uncertainty_samples=0, n_changepoints=3).fit(table)
    assert list(model.make_future_dates(2)["ds"]) == list(pd.to_datetime(following))
    assert np.isfinite(model.predict(table.drop(columns="y"))["yhat"]).all()


def day_first_table(first_day=1):
    """Dates written day first, 01/05/2020 for 1 May, over 40 days."""
    dates = pd.date_range("2020-05-%02d" % first_day, periods=40)
    return pd.DataFrame({"ds": dates.strftime("%d/%m/%Y"), "y": np.arange(40.0) + np.sin(np.arange(40))})


def test_dates_that_read_day_first_as_well_are_named():
    # 01/05/2020 to 09/06/2020 read as 5 January, ... as well: every part at most 12 up to
    # 12/05; past that the day is above 12 and only one reading is valid.
    ambiguous = day_first_table().iloc[:12]
    with pytest.warns(DateFormatWarning, match=r"'01/05/2020', which read month first \(2020-01-05\) and day first "
                                               r"\(2020-05-01\) alike"):
        Forecaster(uncertainty_samples=0).fit(ambiguous)
    unambiguous = pd.DataFrame({"ds": pd.date_range("2020-05-01", periods=12).strftime("%Y-%m-%d"),
                                "y": np.arange(12.0)})
    with warnings.catch_warnings():
        warnings.simplefilter("error", DateFormatWarning)
        Forecaster(uncertainty_samples=0).fit(unambiguous)


def test_the_command_line_reads_dates_day_first_when_told(tmp_path, capsys):
    day_first_table().iloc[:12].to_csv(tmp_path / "days.csv", index=False)
    arguments = [str(tmp_path / "days.csv"), "--periods", "2", "--uncertainty-samples", "0",
                 "--output", str(tmp_path / "out.csv")]
    assert main(arguments) == 0
    assert "(--dayfirst on the command line)" in capsys.readouterr().err
    assert main(arguments + ["--dayfirst"]) == 0
    assert "warning" not in capsys.readouterr().err
    written = pd.read_csv(tmp_path / "out.csv", parse_dates=["ds"])
    assert list(written["ds"].iloc[-2:]) == list(pd.to_datetime(["2020-05-13", "2020-05-14"]))


def test_hourly_date_labels_do_not_repeat_the_day():
    plt = pytest.importorskip("matplotlib.pyplot")
    import matplotlib.dates as mdates

    dates = pd.date_range("2024-01-01", periods=24 * 14, freq="h")
    table = pd.DataFrame({"ds": dates, "y": np.sin(np.arange(len(dates)) / 24 * 2 * np.pi) + 5})
    model = Forecaster(uncertainty_samples=0, n_changepoints=3).fit(table)
    forecast = model.predict(model.make_future_dates(48, include_history=True))
    for figure in (model.plot(forecast), model.plot_components(forecast)):
        axes = figure.axes[0]
        assert isinstance(axes.xaxis.get_major_formatter(), mdates.ConciseDateFormatter)
        figure.canvas.draw()
        labels = [label.get_text() for label in axes.get_xticklabels() if label.get_text()]
        # Concise labels: a day or an hour each ('Jan 03', '12:00'), the year once in the offset.
        assert labels and max(len(label) for label in labels) <= 6, labels
    plt.close("all")


def stores(n=30):
    """Two stores' daily sales in one table: every date twice."""
    days = pd.date_range("2024-01-01", periods=n)
    return pd.concat([pd.DataFrame({"store": name, "ds": days, "y": level + np.arange(n, dtype=float)})
                      for name, level in (("north", 10.0), ("south", 20.0))], ignore_index=True)


# (case, the table, further arguments, what standard error holds, what it must not)
COMMAND_LINE_WORDS = [
    ("a missing date column", stores().drop(columns="ds"), [], "--date-column", "date_column"),
    ("an option's rule", stores().query("store == 'north'"), ["--changepoint-range", "2"],
     "error: --changepoint-range must be a number in (0, 1], not 2.0", "changepoint_range"),
    ("a repeated date beside a column of stores", stores(), [],
     "the column 'store' looks like it names several series: give --id-column store", None),
    ("a repeated date alone", stores().drop(columns="store"), [], "more than once", "--id-column"),
]


@pytest.mark.parametrize("case, table, arguments, text, absent", COMMAND_LINE_WORDS, ids=[c[0] for c in COMMAND_LINE_WORDS])
def test_command_line_errors_speak_its_own_words(tmp_path, capsys, case, table, arguments, text, absent):
    table.to_csv(tmp_path / "table.csv", index=False)
    assert main([str(tmp_path / "table.csv"), "--uncertainty-samples", "0"] + arguments) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and text in err, err
    assert absent is None or absent not in err


def test_model_options_beside_a_saved_model_are_named_as_ignored(tmp_path, capsys):
    stores().query("store == 'north'").to_csv(tmp_path / "north.csv", index=False)
    assert main([str(tmp_path / "north.csv"), "--uncertainty-samples", "0", "--save-model",
                 str(tmp_path / "model.json")]) == 0
    capsys.readouterr()
    assert main(["--model", str(tmp_path / "model.json"), "--growth", "flat", "--seed", "3", "--freq", "D"]) == 0
    err = capsys.readouterr().err
    # --freq spaces the saved model's future dates; the model's own options cannot change.
    assert err == "warning: --model forecasts with the saved model's own options; --growth, --seed are ignored\n"
