"""What a careless or hostile user passes to the front end: every case gives the right result or
one clear error naming the option, column or file, within seconds; nothing hangs, no forecast
row is silently infinite, no series is lost.

Cases that could hang or exhaust memory run in a child interpreter with a time limit, so that a
regression fails its own test instead of stalling the run.
"""
import json
import os
import subprocess
import sys
import tempfile
import tracemalloc
import warnings
from datetime import date, timedelta
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from rizizadi_morvane import ConvergenceWarning, Forecaster, FrequencyWarning, fit_predict_many, make_future_dates
from rizizadi_morvane.batch import ThreadBackend
from rizizadi_morvane.cli import main
from rizizadi_morvane.persistence import ModelFileError

HERE = Path(__file__).resolve().parent
# A case that took this long has hung: the slowest of them answers in a few seconds here, and
# before the fixes they ran for minutes or until memory ran out.
TIME_LIMIT = 120


def daily(n=60, start="2022-01-01", noise=0.1, seed=0):
    dates = pd.date_range(start, periods=n, freq="D")
    days = np.arange(n, dtype=float)
    y = 10 + 0.05 * days + np.sin(2 * np.pi * days / 7) + noise * np.random.default_rng(seed).normal(size=n)
    return pd.DataFrame({"ds": dates, "y": y})


# ------------------------------------------------------------------------ could hang: a child each

def order_of_a_million():
    Forecaster(uncertainty_samples=0).add_seasonality("monthly", 30.5, 10 ** 6).fit(daily())


def weekly_order_of_a_million():
    Forecaster(weekly_seasonality=10 ** 6, uncertainty_samples=0).fit(daily())


def order_1000_on_a_short_clean_series():
    line = daily(n=300, noise=0.0)
    Forecaster(uncertainty_samples=0).add_seasonality("monthly", 30.5, 1000).fit(line)


def a_billion_paths():
    model = Forecaster(uncertainty_samples=10 ** 9, interval_method="simulation").fit(daily())
    model.predict(model.make_future_dates(10))


def ten_million_minutes_ahead():
    model = Forecaster(interval_method="simulation").fit(daily())
    model.predict(model.make_future_dates(10 ** 7, "min"))


def hourly_history_in_seconds_forecast_daily():
    dates = pd.date_range("2021-01-01", periods=3000, freq="h") + pd.to_timedelta(
        np.random.default_rng(1).integers(0, 59, 3000), unit="s")
    table = pd.DataFrame({"ds": dates, "y": np.sin(np.arange(3000) / 24 * 2 * np.pi) + 5})
    model = Forecaster(n_changepoints=5).fit(table)
    forecast = model.predict(model.make_future_dates(400, "D"))
    assert len(forecast) == 400 and np.isfinite(forecast[["yhat_lower", "yhat_upper"]].to_numpy()).all()
    return "forecast"


# (case, error type(s), text the message must contain; None: a result is expected)
COULD_HANG = [
    (order_of_a_million, ValueError, "add_seasonality('monthly'): fourier_order is 1000000"),
    (weekly_order_of_a_million, ValueError, "weekly_seasonality is 1000000"),
    (order_1000_on_a_short_clean_series, ValueError, "at most order 150"),
    (a_billion_paths, (MemoryError, ValueError), "uncertainty_samples=1000000000"),
    (ten_million_minutes_ahead, ValueError, "uncertainty_samples=1000"),
    (hourly_history_in_seconds_forecast_daily, None, None),
]


def run_in_child(case):
    """Run `case` (a function of this module) in a child interpreter; return (kind, type, message)."""
    code = ("import json, sys\nimport test_frontend_hostile as cases\n"
            "try:\n    value = getattr(cases, sys.argv[1])()\n    print(json.dumps(['returned', None, str(value)]))\n"
            "except Exception as error:\n"
            "    print(json.dumps(['raised', type(error).__name__, str(error)]))\n")
    done = subprocess.run([sys.executable, "-c", code, case.__name__], cwd=str(HERE), capture_output=True,
                          text=True, timeout=TIME_LIMIT, check=False)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("case, error, text", COULD_HANG, ids=[c[0].__name__ for c in COULD_HANG])
def test_absurd_sizes_answer_within_seconds(case, error, text):
    kind, error_type, message = run_in_child(case)
    if error is None:
        assert kind == "returned", (error_type, message)
        return
    names = tuple(e.__name__ for e in (error if isinstance(error, tuple) else (error,)))
    assert kind == "raised" and error_type in names, (kind, error_type, message)
    assert text in message


# ---------------------------------------------------------------------------------- memory

def test_simulation_memory_does_not_grow_with_paths_times_rows():
    model = Forecaster(uncertainty_samples=1000, seed=0, n_changepoints=10).fit(daily(n=400))
    future = model.make_future_dates(20000)
    tracemalloc.start()
    try:
        forecast = model.predict(future)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # Unblocked, 20,000 rows x 1,000 paths are 160 MB an array, and the simulation held five
    # such arrays; blocked, an array of a block takes 16 MB.
    assert peak < 200e6, peak
    assert (forecast["yhat_upper"] > forecast["yhat_lower"]).all()


def test_history_bounds_are_the_noise_quantiles():
    model = Forecaster(uncertainty_samples=500, seed=1, interval_width=0.9, interval_method="simulation").fit(
        daily(n=200))
    forecast = model.predict()
    half = forecast["yhat_upper"] - forecast["yhat"]
    np.testing.assert_allclose(half, 1.6448536269514722 * model.sigma_obs_, rtol=1e-12)
    np.testing.assert_allclose(forecast["yhat"] - forecast["yhat_lower"], half, rtol=1e-9)


# ------------------------------------------------------------------------ wrong results before

def with_column(name, values):
    def build():
        table = daily()
        table[name] = values(len(table)) if callable(values) else values
        return table
    return build


def big_regressor(n):
    return np.r_[np.ones(n - 1), 1e200]


# (case, model, table, error, text)
REFUSED = [
    ("values near the largest double", Forecaster(), with_column("y", lambda n: np.r_[np.ones(n - 2), 1.7e308, -1.7e308]),
     ValueError, "column 'y' holds the value 1.7e+308"),
    ("a regressor whose square overflows", Forecaster().add_regressor("x"), with_column("x", big_regressor),
     ValueError, "column 'x' holds the value 1e+200"),
    ("dates as values", Forecaster(), with_column("y", lambda n: pd.date_range("2000-01-01", periods=n)),
     ValueError, "column 'y' must hold numbers"),
    ("time spans as values", Forecaster(), with_column("y", lambda n: pd.to_timedelta(np.arange(n), unit="h")),
     ValueError, "column 'y' must hold numbers"),
]


@pytest.mark.parametrize("case, model, build, error, text", REFUSED, ids=[c[0] for c in REFUSED])
def test_inputs_the_arithmetic_cannot_take_are_refused(case, model, build, error, text):
    with pytest.raises(error, match=text.replace("(", r"\(").replace("+", r"\+")):
        model.fit(build())


@pytest.mark.parametrize("column", ["yhat", "trend", "yhat_lower"])
def test_a_value_column_named_like_a_forecast_column_is_refused(tmp_path, capsys, column):
    path = tmp_path / "series.csv"
    daily().rename(columns={"y": column}).to_csv(path, index=False)
    assert main([str(path), "--value-column", column, "--output", str(tmp_path / "out.csv")]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "--value-column %r is the name of a column of the forecast" % column in err
    with pytest.raises(ValueError, match="id_column 'trend'"):
        fit_predict_many(daily().assign(trend="a"), "trend", {}, periods=3, progress=False)


@pytest.mark.parametrize("freq", ["-1D", "-2h", "0D"])
def test_frequencies_that_do_not_step_forward_are_refused(freq):
    model = Forecaster(uncertainty_samples=0).fit(daily())
    with pytest.raises(ValueError, match="freq %r is not a pandas frequency that steps forward" % freq):
        make_future_dates(model, 35, freq)
    with pytest.raises(ValueError, match="steps forward"):
        fit_predict_many(daily().assign(id="a"), "id", {}, periods=35, freq=freq, progress=False)


def monthly_table(freq_alias):
    """Monthly series of every start month and lengths from 13 to 40 months."""
    pieces = []
    for start in range(1, 13):
        for length in (13, 24, 25, 37, 40):
            dates = pd.date_range("2015-%02d-01" % start, periods=length, freq=freq_alias)
            pieces.append(pd.DataFrame({"id": "m%02d-%d" % (start, length), "ds": dates,
                                        "y": 100 + np.arange(length) + 5 * np.sin(dates.month.to_numpy())}))
    return pd.concat(pieces, ignore_index=True)


@pytest.mark.parametrize("freq", [None, "MS"])
def test_monthly_series_of_every_start_and_length_are_forecast(freq):
    table = monthly_table("MS")
    result = fit_predict_many(table, "id", dict(uncertainty_samples=0, n_changepoints=3), periods=4, freq=freq,
                              workers=2, progress=False)
    assert result.fits["ok"].all(), result.fits.loc[~result.fits["ok"], ["id", "error"]].head().to_string()
    assert pd.tseries.frequencies.to_offset(result.freq) == pd.tseries.frequencies.to_offset("MS")
    for series_id, rows in table.groupby("id"):
        expected = pd.date_range(rows["ds"].max(), periods=5, freq="MS")[1:]
        assert list(result.forecast.loc[result.forecast["id"] == series_id, "ds"]) == list(expected)


def test_month_end_and_mid_month_series_keep_their_day():
    ends = monthly_table("ME" if pd.__version__ >= "2.2" else "M").assign(id=lambda t: "end-" + t["id"])
    mid = monthly_table("MS").assign(id=lambda t: "mid-" + t["id"], ds=lambda t: t["ds"] + pd.Timedelta(days=14))
    result = fit_predict_many(pd.concat([ends, mid]), "id", dict(uncertainty_samples=0, n_changepoints=3),
                              periods=3, workers=2, progress=False)
    assert result.fits["ok"].all()
    forecast = result.forecast
    assert forecast.loc[forecast["id"].str.startswith("end-"), "ds"].dt.is_month_end.all()
    assert (forecast.loc[forecast["id"].str.startswith("mid-"), "ds"].dt.day == 15).all()


def test_business_days_quarters_and_years_are_told_by_the_calendar():
    bdays = pd.DataFrame({"id": "b", "ds": pd.bdate_range("2021-01-04", periods=120)})
    quarters = pd.DataFrame({"id": "q", "ds": pd.date_range("2010-01-01", periods=30, freq="QS")})
    year_start = "YS" if pd.__version__ >= "2.2" else "AS"
    years = pd.DataFrame({"id": "y", "ds": pd.date_range("1970-01-01", periods=30, freq=year_start)})
    for table, expected in ((bdays, "B"), (quarters, "QS"), (years, year_start)):
        table = table.assign(y=np.arange(len(table), dtype=float) + 3 * np.sin(np.arange(len(table))))
        result = fit_predict_many(table, "id", dict(uncertainty_samples=0), periods=5, progress=False)
        assert result.fits["ok"].all(), result.summary()
        last = table["ds"].max()
        assert list(result.forecast["ds"]) == list(pd.date_range(last, periods=6, freq=expected)[1:])


# -------------------------------------------------------------------------------------- faults

@pytest.mark.parametrize("source", ["zone-aware column", "strings with offsets"])
def test_zone_aware_dates_across_the_autumn_clock_change(source):
    instants = pd.date_range("2020-10-23 00:00", "2020-10-28 00:00", freq="h", tz="Europe/Berlin")
    assert (instants.tz_localize(None).value_counts() == 2).any()  # 02:00 twice on 25 October
    dates = instants if source == "zone-aware column" else instants.strftime("%Y-%m-%d %H:%M:%S%z")
    y = 5 + np.sin(2 * np.pi * np.arange(len(instants)) / 24)
    model = Forecaster(uncertainty_samples=50, seed=0, n_changepoints=3).fit(pd.DataFrame({"ds": dates, "y": y}))
    assert model.n_rows_used_ == len(instants)
    forecast = model.predict(model.make_future_dates(24, "h", include_history=True))
    stamps = pd.DatetimeIndex(forecast["ds"])
    assert stamps.tz is not None and stamps.is_unique and stamps.is_monotonic_increasing
    assert len(forecast) == len(instants) + 24 and np.isfinite(forecast["yhat"]).all()
    # The daily pattern is found on the wall clock (or, for offsets alone, in UTC).
    assert np.abs(forecast["yhat"].iloc[:len(y)].to_numpy() - y).max() < 0.3


# --------------------------------------------------------------------------- unhelpful messages

def csv_file(tmp_path, table=None, encoding="utf-8", name="series.csv"):
    path = tmp_path / name
    (daily() if table is None else table).to_csv(path, index=False, encoding=encoding)
    return path


OUTPUTS = ["--output", "--plot", "--components-plot"]
UNWRITABLE = ([(option, where, text) for option in OUTPUTS
               for where, text in (("missing/out.png", "does not exist"), (".", "is a directory"),
                                   ("/sys/out.png", ""))]
              + [(option, "out.unknown", "not supported") for option in OUTPUTS[1:]])


@pytest.mark.parametrize("option, where, text", UNWRITABLE)
def test_unwritable_outputs_are_one_line(tmp_path, capsys, option, where, text):
    if where.startswith("/sys") and not os.path.isdir("/sys"):
        pytest.skip("no /sys on this system")
    target = where if where.startswith("/") else str(tmp_path / where)
    status = main([str(csv_file(tmp_path)), "--uncertainty-samples", "10", option, target])
    err = capsys.readouterr().err
    assert status == 2 and err.startswith("error: %s %s" % (option, target)) and err.count("\n") == 1
    assert text in err and "Traceback" not in err


def test_unwritable_fits_table_in_batch_mode(tmp_path, capsys):
    path = csv_file(tmp_path, daily().assign(store="a"))
    assert main([str(path), "--id-column", "store", "--no-progress", "--fits-output",
                 str(tmp_path / "nowhere" / "fits.csv")]) == 2
    assert "error: --fits-output" in capsys.readouterr().err


def test_latin1_input_names_the_encoding_option(tmp_path, capsys):
    table = daily().assign(note="café")
    path = csv_file(tmp_path, table, encoding="latin-1")
    assert main([str(path), "--uncertainty-samples", "0"]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "not utf-8 text" in err and "--encoding" in err
    assert main([str(path), "--uncertainty-samples", "0", "--encoding", "latin-1"]) == 0


# (case, call, error, text)
BAD_ARGUMENTS = [
    ("seed not a number", lambda: Forecaster(seed="abc"), TypeError, "seed must be an integer"),
    ("negative seed", lambda: Forecaster(seed=-1), ValueError, "seed must be an integer of at least 0"),
    ("date and value the same column", lambda: Forecaster(date_column="ds", value_column="ds"), ValueError,
     "three different columns"),
    ("ids that are lists", lambda: fit_predict_many(daily().assign(id=[[i % 3] for i in range(60)]), "id", {},
                                                    periods=3, progress=False),
     ValueError, "column 'id' of the table holds values that cannot be series ids (list)"),
]


@pytest.mark.parametrize("case, call, error, text", BAD_ARGUMENTS, ids=[c[0] for c in BAD_ARGUMENTS])
def test_bad_arguments_name_what_is_wrong(case, call, error, text):
    with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)")):
        call()


@pytest.mark.parametrize("arguments, text", [(["--seed", "abc"], "--seed"), (["--seed", "-1"], "seed"),
                                             (["--periods", "x"], "--periods")])
def test_bad_command_line_values_are_one_line(tmp_path, capsys, arguments, text):
    with pytest.raises(SystemExit) as stopped:
        status = main([str(csv_file(tmp_path))] + arguments)
        raise SystemExit(status)
    err = capsys.readouterr().err
    assert stopped.value.code == 2 and err.count("\n") == 1 and text in err


@pytest.mark.parametrize("start", ["2300-01-01", "1500-06-01"])
def test_dates_outside_the_nanosecond_range_fit_and_forecast(start):
    # pandas 2 holds dates in nanoseconds only between 1677 and 2262; pandas 3 picks a coarser
    # unit. The model must not care which.
    table = pd.DataFrame({"ds": pd.date_range(start, periods=40, freq="D", unit="s").astype(str),
                          "y": np.arange(40.0) + np.sin(np.arange(40))})
    model = Forecaster(uncertainty_samples=20, seed=0).fit(table)
    forecast = model.predict(model.make_future_dates(5, "D", include_history=True))
    assert forecast["ds"].iloc[-1].date() == date.fromisoformat(start) + timedelta(days=44)
    assert np.isfinite(forecast["yhat"]).all()
    result = fit_predict_many(table.assign(id="a"), "id", dict(uncertainty_samples=0), periods=2, progress=False)
    assert result.fits["ok"].all(), result.summary()
    assert result.forecast["ds"].iloc[-1].date() == date.fromisoformat(start) + timedelta(days=41)


# ------------------------------------------------------- automatic mode and calibrated intervals

def monthly_values(values, start="2008-01-01"):
    return pd.DataFrame({"ds": pd.date_range(start, periods=len(values), freq="MS"), "y": np.asarray(values, float)})


def seasonal_noise(n, seed=0, level=100.0):
    rng = np.random.default_rng(seed)
    return level + 10 * np.sin(np.arange(n) * np.pi / 6) + rng.normal(0, 1, n)


def with_outlier(n=120):
    y = seasonal_noise(n)
    y[60] = 1e6
    return y


# (case, model, history, months ahead, expected: 'constant' (the value of every forecast and
# bound), or a (low, high) range that the forecast and its bounds stay within)
AUTOMATIC_CASES = [
    ("all zeros", dict(auto=True), np.zeros(48), 12, "constant"),
    ("values near 1e-310", dict(auto=True), 1e-310 * (1 + 0.1 * np.sin(np.arange(48))), 12, (0.0, 1e-309)),
    ("a constant series", dict(auto=True), np.full(48, 5.0), 12, "constant"),
    # Bounds no further from the forecast than twice the history's range (999).
    ("two observations", dict(auto=True), [1.0, 1000.0], 24, (0.0, 1000 + 2 * 999)),
    ("five months, two years ahead", dict(auto=True), [3.0, 5.0, 4.0, 6.0, 7.0], 24, (0.0, 7 + 2 * 4)),
    # A positive series that falls through zero within the horizon: bounds stay on each side.
    ("calibrated bounds across zero", dict(interval_method="backtest"),
     100 - 2.4 * np.arange(40) + np.random.default_rng(1).normal(0, 1, 40), 40, (-400.0, 400.0)),
    ("explicit changepoints", dict(auto=True, changepoints=["2009-06-01", "2011-06-01"]),
     np.arange(48.0) + np.random.default_rng(2).normal(0, 1, 48), 12, (0.0, 100.0)),
    ("a seasonality order only the whole history carries", dict(auto=True, yearly_seasonality=20),
     np.arange(48.0) + np.sin(np.arange(48) * np.pi / 6), 12, (0.0, 100.0)),
    # One value of a million among values near 100: the automatic mode leaves it out of its fits.
    ("a huge outlier", dict(auto=True), with_outlier(), 12, (80.0, 120.0)),
]


@pytest.mark.parametrize("case, options, values, ahead, expected", AUTOMATIC_CASES,
                         ids=[c[0] for c in AUTOMATIC_CASES])
def test_automatic_mode_and_calibrated_intervals_on_hostile_series(case, options, values, ahead, expected):
    model = Forecaster(seed=0, **options).fit(monthly_values(values))
    forecast = model.predict(model.make_future_dates(ahead, "MS"))
    lower, yhat, upper = (forecast[c].to_numpy() for c in ("yhat_lower", "yhat", "yhat_upper"))
    assert np.isfinite(np.c_[lower, yhat, upper]).all()
    assert (lower <= yhat).all() and (yhat <= upper).all()
    if expected == "constant":
        np.testing.assert_array_equal(np.c_[lower, yhat, upper], values[-1])
    else:
        assert expected[0] <= lower.min() and upper.max() <= expected[1], (lower.min(), upper.max())
    assert np.isfinite(model.fit_info_.objective)


def intermittent(n=48, seed=4):
    """Monthly sales with zeros in about half the months, falling: a model left alone would
    forecast below 0."""
    rng = np.random.default_rng(seed)
    return np.where(rng.random(n) < 0.5, 0.0, rng.poisson(np.linspace(8.0, 1.0, n)).astype(float))


@pytest.mark.parametrize("options", [dict(positive=True), dict(positive=True, auto=True),
                                     dict(positive=True, interval_method="simulation")],
                         ids=["calibrated", "automatic", "simulated"])
def test_positive_accepts_zeros_and_refuses_negative_values(options):
    table = monthly_values(intermittent())
    model = Forecaster(seed=0, **options).fit(table)
    forecast = model.predict(model.make_future_dates(24))
    # Forecasts and bounds at or above 0, the floor of a series with zeros.
    assert (forecast[["yhat_lower", "yhat", "yhat_upper"]].to_numpy() >= 0).all()
    with pytest.raises(ValueError, match="positive=True keeps the forecasts of a series of values of 0 or more at "
                                         "or above 0, but column 'y' holds -1"):
        Forecaster(**options).fit(table.assign(y=lambda t: t["y"].where(t.index != 5, -1.0)))
    # The log transform still needs values above 0, with its own message.
    with pytest.raises(ValueError, match="transform='log' needs values above 0, but column 'y' holds 0"):
        Forecaster(transform="log", **options).fit(table)


def test_positive_on_the_command_line_and_in_a_batch(tmp_path, capsys):
    zeros = monthly_values(intermittent())
    path = csv_file(tmp_path, zeros)
    assert main([str(path), "--auto", "--positive", "--periods", "3", "--freq", "MS",
                 "--output", str(tmp_path / "out.csv")]) == 0
    assert (pd.read_csv(tmp_path / "out.csv")["yhat_lower"] >= 0).all()
    negative = csv_file(tmp_path, zeros.assign(y=zeros["y"] - 1.0), name="negative.csv")
    assert main([str(negative), "--positive", "--periods", "3"]) == 2
    assert "--positive keeps the forecasts" in capsys.readouterr().err
    table = pd.concat([zeros.assign(id="zeros"), zeros.assign(id="negative", y=zeros["y"] - 1.0)])
    result = fit_predict_many(table, "id", dict(auto=True, positive=True), periods=6, progress=False)
    fits = result.fits.set_index("id")
    assert fits.loc["zeros", "ok"] and not fits.loc["negative", "ok"] and "positive=True" in fits.loc["negative", "error"]
    assert (result.forecast["yhat_lower"] >= 0).all()


def test_backtest_accepts_changepoints_after_a_cut_off():
    from rizizadi_morvane.backtest import backtest

    table = monthly_values(np.arange(48.0) + np.random.default_rng(3).normal(0, 1, 48))
    errors = backtest(Forecaster(changepoints=["2011-06-01"], uncertainty_samples=0), table, horizon=6,
                      progress=False)
    assert len(errors) > 0 and np.isfinite(errors["yhat"]).all()
# ------------------------------------------------ the calendar's ends, far horizons, huge windows

def seconds(n=200, seed=0):
    """n observations one second apart: a random walk, so that the fitted trend changes."""
    walk = np.cumsum(np.random.default_rng(seed).normal(size=n))
    return pd.DataFrame({"ds": pd.date_range("2020-01-01", periods=n, freq="s"), "y": walk})


def peak_megabytes(call):
    tracemalloc.start()
    try:
        value = call()
        return value, tracemalloc.get_traced_memory()[1] / 1e6
    finally:
        tracemalloc.stop()


def an_event_window_of_a_quadrillion_days():
    model = Forecaster(uncertainty_samples=0).add_event("everything", ["2022-01-20"], lower_window=-10 ** 15)
    forecast = model.fit(daily()).predict(model.make_future_dates(5, include_history=True))
    # Every row before the event day lies in its window; none after it.
    on = forecast["everything"].to_numpy() != 0
    assert on.sum() == 20 and on[:20].all()
    return "forecast"


def a_hundred_million_days():
    make_future_dates("2022-03-01", 10 ** 8, freq="D")


def seconds_forecast_thirty_days_ahead():
    model = Forecaster(seed=0).fit(seconds())
    with pytest.warns(UserWarning, match="freq 'D' steps 1 day, but the history's dates are 1 second apart"):
        future = model.make_future_dates(30, "D")
    forecast, peak = peak_megabytes(lambda: model.predict(future))
    # 30 rows of 1,000 paths are 240 kB an array; drawn one changepoint at a time, the ~270
    # million new changepoints of these paths took gigabytes.
    assert peak < 50, peak
    assert (forecast["yhat_lower"] < forecast["yhat"]).all() and (forecast["yhat"] < forecast["yhat_upper"]).all()
    return "forecast"


def one_row_far_ahead():
    """One row a billion steps after a numeric history, and one in 2200 after a history of seconds."""
    numeric = daily().assign(ds=np.arange(60.0))
    model = Forecaster(seed=0).fit(numeric)
    numbers, peak_numbers = peak_megabytes(lambda: model.predict(pd.DataFrame({"ds": [1e9]})))
    model = Forecaster(seed=0).fit(seconds())
    dates, peak_dates = peak_megabytes(lambda: model.predict(pd.DataFrame({"ds": ["2200-01-01"]})))
    # One row costs what one row costs: a double per step up to it would be 8 GB.
    assert max(peak_numbers, peak_dates) < 50, (peak_numbers, peak_dates)
    for forecast in (numbers, dates):
        assert np.isfinite(forecast[["yhat", "yhat_lower", "yhat_upper"]].to_numpy()).all()
    return "forecast"


def a_batch_predicting_a_date_in_9999():
    future = pd.DataFrame({"id": ["a"], "ds": ["9999-01-01"]})
    result = fit_predict_many(daily().assign(id="a"), "id", {}, future=future, progress=False)
    assert result.fits["ok"].all(), result.summary()
    # The trend goes on at about the history's rate, 0.05 a day, for 2.9 million days (not an
    # overflowed difference of nanoseconds, which gave -7e4).
    days = (pd.Timestamp("9999-01-01") - pd.Timestamp("2022-03-01")).days
    assert 0.02 * days < result.forecast["yhat"].iloc[0] < 0.1 * days
    return "forecast"


FAR = [
    (an_event_window_of_a_quadrillion_days, None, None),
    (a_hundred_million_days, ValueError, "100000000 periods at freq 'D' after 2022-03-01 run past 9999-12-31"),
    (seconds_forecast_thirty_days_ahead, None, None),
    (one_row_far_ahead, None, None),
    (a_batch_predicting_a_date_in_9999, None, None),
]


@pytest.mark.parametrize("case, error, text", FAR, ids=[c[0].__name__ for c in FAR])
def test_far_horizons_and_huge_windows_cost_what_their_rows_cost(case, error, text):
    kind, error_type, message = run_in_child(case)
    if error is None:
        assert kind == "returned", (error_type, message)
    else:
        assert kind == "raised" and error_type == error.__name__ and text in message, (kind, error_type, message)


def test_dates_in_the_calendars_last_years():
    # pandas 2 holds these in seconds; an event on the history's dates, a changepoint among them.
    table = pd.DataFrame({"ds": pd.date_range("9998-06-01", periods=40, freq="W", unit="s").astype(str),
                          "y": np.arange(40.0) + np.sin(np.arange(40))})
    model = Forecaster(uncertainty_samples=50, seed=0, changepoints=["9998-09-01"])
    model.add_event("fair", ["9998-07-05"], upper_window=6, recurring=True).fit(table)
    forecast = model.predict(model.make_future_dates(20, include_history=True))
    # The history ends on 9999-03-07, a Sunday; 20 weeks later is 9999-07-25, and 42 weeks fit
    # before the calendar ends.
    assert str(forecast["ds"].iloc[-1].date()) == "9999-07-25"
    assert (forecast["fair"] != 0).sum() == 2  # a Sunday in the fair's week, in 9998 and in 9999
    with pytest.raises(ValueError, match="60 periods at freq .* run past 9999-12-31, the last date of the "
                                         "calendar; ask for at most 42"):
        model.make_future_dates(60)
    plt = pytest.importorskip("matplotlib.pyplot")
    model.plot_components(forecast)  # the seasonal panels' calendar grids, in the year 9999
    plt.close("all")


@pytest.mark.parametrize("zone", [None, "Europe/Berlin"])
def test_a_forecast_past_2262_with_its_history(zone):
    # The history in nanoseconds (pandas 2), the dates past 2262 in microseconds: joined in the
    # coarser unit, not overflowed in the finer.
    table = daily().assign(ds=pd.date_range("2020-01-01", periods=60, tz=zone))
    model = Forecaster(uncertainty_samples=10, seed=0).fit(table)
    future = model.make_future_dates(100000, include_history=True)
    assert len(future) == 100060 and future["ds"].iloc[-1].year == 2293 and future["ds"].is_monotonic_increasing
    forecast = model.predict(future.iloc[[0, 59, -1]])
    assert np.isfinite(forecast[["yhat", "yhat_lower", "yhat_upper"]].to_numpy()).all()


def test_a_history_of_three_centuries_in_nanoseconds():
    # Yearly values from 1700: 297 years, more than a span in nanoseconds holds (292 years).
    years = pd.to_datetime([str(year) for year in range(1700, 1998)])
    table = pd.DataFrame({"ds": years, "y": 50 + 40 * np.sin(2 * np.pi * np.arange(298) / 11.0)})
    model = Forecaster(uncertainty_samples=0).add_seasonality("cycle", 11, 3, unit="observations").fit(table)
    assert model.fitted_.scaling.span == pytest.approx(297 * 365.2425 * 86400, rel=1e-3)
    forecast = model.predict(model.make_future_dates(11))
    assert list(forecast["ds"].dt.year) == list(range(1998, 2009))
    assert np.abs(forecast["yhat"] - (50 + 40 * np.sin(2 * np.pi * np.arange(298, 309) / 11.0))).max() < 5


def three_centuries(unit):
    """Yearly values 1700-1997 (297 years: more than a span in nanoseconds holds) in `unit`."""
    rng = np.random.default_rng(3)
    years = pd.to_datetime([str(year) for year in range(1700, 1998)]).astype("datetime64[%s]" % unit)
    y = 50 + 40 * np.sin(2 * np.pi * np.arange(298) / 11.0) + rng.normal(0, 4, 298)
    return pd.DataFrame({"ds": years, "y": y})


CYCLE = dict(name="cycle", period=11, fourier_order=3, unit="observations")
# Every kind of fit places the dates to predict on the axis of observations: the single model, the
# calibrated intervals, the automatic mode, and a batch series whose model fails (an order whose
# columns outnumber the rows), forecast by the Theta fallback.
THREE_CENTURIES_KINDS = {
    "single model": dict(interval_method="simulation", uncertainty_samples=200),
    "calibrated intervals": dict(),
    "automatic mode": dict(auto=True),
    "batch fallback": dict(),
}


def three_centuries_forecast(kind, unit):
    table = three_centuries(unit)
    if kind == "batch fallback":
        model = Forecaster(seed=0).add_seasonality("wide", 365.25, 200)
        result = fit_predict_many(table.assign(id=1), "id", model, periods=5, include_history=True,
                                  fallback="theta", progress=False, workers=1)
        assert result.fits["fallback"].tolist() == ["theta"]
        return table, result.forecast.drop(columns="id")
    model = Forecaster(seed=0, **THREE_CENTURIES_KINDS[kind]).add_seasonality(**CYCLE).fit(table)
    return table, model.predict(model.make_future_dates(5, include_history=True))


@pytest.fixture(scope="module")
def three_centuries_single():
    """The single model's in-sample forecast, dates read in seconds (where no difference overflows)."""
    table = three_centuries("s")
    model = Forecaster(uncertainty_samples=0).add_seasonality(**CYCLE).fit(table)
    return model.predict()["yhat"].to_numpy(), model.fitted_.model.sigma_obs


@pytest.mark.parametrize("kind", THREE_CENTURIES_KINDS)
def test_three_centuries_are_placed_on_the_axis_of_observations_in_any_unit(kind, three_centuries_single):
    single, sigma = three_centuries_single
    forecasts = {}
    for unit in ("ns", "s"):
        table, forecast = forecasts[unit] = three_centuries_forecast(kind, unit)
        history, future = forecast.iloc[:298], forecast.iloc[298:]
        assert list(future["ds"].dt.year) == list(range(1998, 2003))
        y, yhat = table["y"].to_numpy(), history["yhat"].to_numpy()
        if kind == "batch fallback":
            from rizizadi_morvane.classical import fit_method
            fitted = fit_method("theta", y, 1)
            # The history's rows take the one-step forecasts (the first the value itself), the
            # future rows the steps 1 to 5 after the end.
            np.testing.assert_allclose(yhat[1:], fitted.fitted[1:], rtol=1e-12)
            np.testing.assert_allclose(future["yhat"], fitted.mean(5), rtol=1e-12)
            continue
        if kind == "automatic mode":
            # Another fit of the same values: its in-sample errors are of the order of the noise
            # too, so it lies within two noise scales of the single model on average.
            assert np.abs(yhat - single).mean() < 2 * sigma, unit
        else:
            # The same model, fitted on the same seconds.
            np.testing.assert_allclose(yhat, single, rtol=1e-9, err_msg=unit)
        inside = ((y >= history["yhat_lower"]) & (y <= history["yhat_upper"])).mean()
        if kind == "single model":
            # Simulated noise quantiles: 80% of 298 residuals, give or take four binomial standard
            # errors (2.3% each).
            assert abs(inside - 0.8) < 4 * np.sqrt(0.8 * 0.2 / 298), unit
        else:
            # Calibrated: on the history the band is the 80% quantile of the fit's own errors, so
            # it holds 80% of them, give or take the two rows around the quantile.
            assert abs(inside - 0.8) <= 2 / 298, unit
    # Dates in nanoseconds and in seconds are the same seconds apart: the same forecast, bands
    # and all (with the seed, the same simulated paths).
    ns, s = forecasts["ns"][1], forecasts["s"][1]
    columns = [c for c in s.columns if c != "ds"]
    np.testing.assert_allclose(ns[columns].to_numpy(dtype=float), s[columns].to_numpy(dtype=float), rtol=1e-9)


# ------------------------------------------------------------------------- the command line

def run_command(arguments, cwd, memory_gb=None):
    """The command line in a child process (with an address-space limit of `memory_gb`)."""
    def limit():
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (memory_gb << 30, memory_gb << 30))
    return subprocess.run([sys.executable, "-m", "rizizadi_morvane"] + arguments, cwd=str(cwd), capture_output=True,
                          text=True, timeout=TIME_LIMIT, check=False, preexec_fn=limit if memory_gb else None)


# (arguments, exit status, text standard error must hold, lines of standard error, rows written)
COMMANDS = [
    (["--freq", "bananas"], 2, "error: --freq 'bananas' is not a pandas frequency", 1, None),
    ([], 0, "", 0, 200 + 30),        # the history's own frequency: 30 seconds ahead
    (["--freq", "D"], 0, "warning: --freq 'D' steps 1 day, but the history's dates are 1 second apart", 1, 230),
    (["--periods", "100000000", "--freq", "D"], 2, "run past 9999-12-31", 1, None),
]


@pytest.mark.parametrize("arguments, status, text, lines, rows", COMMANDS, ids=[" ".join(c[0]) or "defaults"
                                                                              for c in COMMANDS])
def test_a_series_of_seconds_on_the_command_line(tmp_path, arguments, status, text, lines, rows):
    seconds().to_csv(tmp_path / "sec.csv", index=False)
    done = run_command(["sec.csv", "--output", "o.csv", "--seed", "0"] + arguments, tmp_path, memory_gb=4)
    assert done.returncode == status, done.stderr
    assert text in done.stderr and done.stderr.count("\n") == lines, done.stderr
    assert "Warning:" not in done.stderr and "site-packages" not in done.stderr  # nothing of pandas' own
    if rows is None:
        assert not (tmp_path / "o.csv").exists()
    else:
        written = pd.read_csv(tmp_path / "o.csv", parse_dates=["ds"])
        assert len(written) == rows and written["yhat_upper"].notna().all()
        step = written["ds"].iloc[-1] - written["ds"].iloc[-2]
        assert step == (pd.Timedelta(days=1) if "D" in arguments else pd.Timedelta(seconds=1))


def test_a_numeric_index_in_a_batch_on_the_command_line(tmp_path):
    # pandas 3 hands out read-only arrays, which the batch's frequency once wrote into.
    table = pd.concat([daily(n=30, seed=i).assign(ds=np.arange(30) * 2, id=i) for i in range(2)])
    table.to_csv(tmp_path / "numbers.csv", index=False)
    done = run_command(["numbers.csv", "--id-column", "id", "--periods", "3", "--no-progress", "--output", "o.csv"],
                       tmp_path)
    assert done.returncode == 0, done.stderr
    written = pd.read_csv(tmp_path / "o.csv")
    assert list(written.loc[written["id"] == 1, "ds"]) == [60.0, 62.0, 64.0]


# -------------------------------------------------------- inputs, transformations, tools (a table)

def tuesdays_and_thursdays(n=41):
    """Odd length: as many 2-day as 5-day gaps, so the median gap lies between them."""
    dates = pd.date_range("2023-01-03", periods=200, freq="D")
    dates = dates[(dates.day_of_week == 1) | (dates.day_of_week == 3)][:n]
    return pd.DataFrame({"ds": dates, "y": 10 + np.sin(np.arange(n))})


def growing_spread(n=96, seed=1):
    """A spread that grows faster than the level: Guerrero's method would take a negative lambda."""
    level = np.exp(np.linspace(0, 3, n))
    y = level * np.exp(np.random.default_rng(seed).normal(0, 0.05 * level, n))
    return pd.DataFrame({"ds": pd.date_range("2000-01-01", periods=n, freq="MS"), "y": y})


def finite_and_ordered(forecast):
    values = forecast[["yhat_lower", "yhat", "yhat_upper"]].to_numpy()
    assert np.isfinite(values).all() and (values[:, 0] <= values[:, 1]).all() and (values[:, 1] <= values[:, 2]).all()
    return forecast


def forecast_of(table, periods=6, **options):
    model = Forecaster(seed=0, uncertainty_samples=200, **options).fit(table)
    return finite_and_ordered(model.predict(model.make_future_dates(periods)))


def numbers_as_objects(values):
    return daily(n=len(values)).assign(ds=pd.Series(values, dtype=object))


def from_backtest(call):
    from rizizadi_morvane.backtest import backtest, metrics, plot_metric
    return call(backtest, metrics, plot_metric)


def scored():
    return from_backtest(lambda backtest, metrics, plot: backtest(
        Forecaster(uncertainty_samples=20), daily(n=40), progress=False))


def nanoseconds_ahead(periods, freq):
    """Future dates after a history a nanosecond apart."""
    table = daily(n=40).assign(ds=pd.date_range("2020-01-01", periods=40, freq="ns"))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FrequencyWarning)  # the history's own spacing is not freq's
        return make_future_dates(Forecaster(uncertainty_samples=0).fit(table), periods, freq)


def load_nested(depth):
    """Forecaster.load of a saved model whose value is a list nested `depth` deep."""
    from rizizadi_morvane.persistence import FORMAT, VERSION
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "nested.json")
        with open(path, "w") as file:
            file.write('{"format": "%s", "version": %d, "model": %s1%s}' % (FORMAT, VERSION, "[" * depth, "]" * depth))
        return Forecaster.load(path)


def automatic(table, **options):
    return Forecaster(auto=True, uncertainty_samples=0, **options).fit(table)


# (case, call, error type (None: the call returns), text the message holds)
INPUTS = [
    ("gaps of 2 and 5 days alternating", lambda: forecast_of(tuesdays_and_thursdays()), None, None),
    ("a numeric index stepping 1, 2, 1, 2", lambda: forecast_of(daily(n=41).assign(ds=np.cumsum([0] + [1, 2] * 20))),
     None, None),
    ("integers as objects are a numeric index",
     lambda: np.testing.assert_array_equal(forecast_of(numbers_as_objects(list(range(40))), 2)["ds"], [40.0, 41.0]),
     None, None),
    ("mixed integers and floats as objects",
     lambda: np.testing.assert_array_equal(forecast_of(numbers_as_objects([i if i % 2 else float(i) for i in range(40)]),
                                                       2)["ds"], [40.0, 41.0]), None, None),
    ("numbers mixed with dates", lambda: forecast_of(numbers_as_objects([1] + ["2020-01-02"] * 39)), ValueError,
     "column 'ds' mixes numbers with other entries"),
    ("integers near 2^62 one apart", lambda: forecast_of(daily().assign(ds=2 ** 62 + np.arange(60, dtype=np.int64))),
     ValueError, "subtract an origin first"),
    ("integers near 2^62 2^20 apart",
     lambda: forecast_of(daily().assign(ds=2 ** 62 + 2 ** 20 * np.arange(60, dtype=np.int64))), None, None),
    ("dates fitted, numbers predicted",
     lambda: Forecaster(uncertainty_samples=0).fit(daily()).predict(pd.DataFrame({"ds": [70.0]})), ValueError,
     "column 'ds' holds numbers, but the model was fitted on dates"),
    ("numbers fitted, dates predicted",
     lambda: Forecaster(uncertainty_samples=0).fit(daily().assign(ds=np.arange(60.0))).predict(
         pd.DataFrame({"ds": ["2020-01-01"]})), ValueError, "column 'ds' holds dates, but the model was fitted on numbers"),
    ("Box-Cox where Guerrero would take a negative lambda", lambda: forecast_of(growing_spread(), 1, transform="boxcox"),
     None, None),
    ("a log forecast beyond floating point", lambda: Forecaster(transform="log", uncertainty_samples=0).fit(
        pd.DataFrame({"ds": pd.date_range("2000", periods=40, freq="YS"), "y": np.exp(np.arange(40.0))})).predict(
        pd.DataFrame({"ds": ["2800-01-01"]})), ValueError, "mapped back from the log scale"),
    ("a backtest of two observations", lambda: from_backtest(lambda backtest, *_: backtest(
        Forecaster(), daily(n=2), progress=False)), ValueError, "the history has 2 observations"),
    ("a backtest of three observations", lambda: from_backtest(lambda backtest, *_: backtest(
        Forecaster(uncertainty_samples=0), daily(n=3), progress=False)), None, None),
    ("a backtest horizon longer than the series", lambda: from_backtest(lambda backtest, *_: backtest(
        Forecaster(), daily(n=20), horizon=50, progress=False)), ValueError, "horizon=50 leaves fewer than two"),
    ("a backtest given workers and a backend", lambda: from_backtest(lambda backtest, *_: backtest(
        Forecaster(), daily(n=20), workers=2, backend=ThreadBackend(2), progress=False)), ValueError,
     "give workers or backend, not both"),
    ("a backtest on something that is not a backend", lambda: from_backtest(lambda backtest, *_: backtest(
        Forecaster(), daily(n=20), backend="dask", progress=False)), TypeError, "backend must be a ThreadBackend"),
    ("metrics of an empty frame", lambda: from_backtest(lambda _, metrics, __: metrics(pd.DataFrame())), ValueError,
     "metrics needs a backtest table with the columns y and yhat"),
    ("metrics of a list", lambda: from_backtest(lambda _, metrics, __: metrics([1, 2])), TypeError,
     "not list"),
    ("metrics by an unknown column", lambda: from_backtest(lambda _, metrics, __: metrics(scored(), by="store")),
     ValueError, "by='store' is not a column"),
    ("plot_metric of None", lambda: from_backtest(lambda _, __, plot: plot(None)), TypeError, "not NoneType"),
    ("nanoseconds, then a million years", lambda: nanoseconds_ahead(3, "1000000YS"), ValueError,
     "freq '1000000YS' steps further than the calendar reaches"),
    ("nanoseconds, then days of five billion", lambda: nanoseconds_ahead(1, "5000000000D"), ValueError,
     "freq '5000000000D' steps further than the calendar reaches"),
    ("nanoseconds, then a million days thrice", lambda: nanoseconds_ahead(3, "1000000D"), ValueError,
     "3 periods at freq '1000000D' after 2020-01-01 00:00:00.000000039 run past 9999-12-31"),
    ("nanoseconds, a trillion of them ahead", lambda: nanoseconds_ahead(10 ** 12, "ns"), ValueError,
     "periods=1000000000000 dates need"),
    ("a saved model nested 100,000 lists deep", lambda: load_nested(100000), ModelFileError,
     "nested deeper than a saved model's"),
    ("a saved model nested 500 lists deep", lambda: load_nested(500), ModelFileError, "values nested more than 64 deep"),
    ("automatic mode fitted on numbers, dates predicted",
     lambda: automatic(daily().assign(ds=np.arange(60.0))).predict(pd.DataFrame({"ds": ["2020-01-01"]})),
     ValueError, "column 'ds' holds dates, but the model was fitted on numbers"),
    ("automatic mode fitted on dates, numbers predicted",
     lambda: automatic(daily()).predict(pd.DataFrame({"ds": [70.0]})), ValueError,
     "column 'ds' holds numbers, but the model was fitted on dates"),
    ("automatic mode on the log scale of a series below 0",
     lambda: automatic(daily().assign(y=lambda t: t["y"] - 20), transform="log"), ValueError,
     "transform='log' needs values above 0, but column 'y' holds"),
]


@pytest.mark.parametrize("case, call, error, text", INPUTS, ids=[c[0] for c in INPUTS])
def test_hostile_inputs_give_a_forecast_or_one_clear_error(case, call, error, text):
    if error is None:
        call()
        return
    with pytest.raises(error) as raised:
        call()
    assert text in str(raised.value)


def test_metrics_by_cut_off_are_plotted_against_the_cut_off():
    pytest.importorskip("matplotlib")
    from rizizadi_morvane.backtest import metrics, plot_metric
    by_cutoff = metrics(scored(), by="cutoff")
    axes = plot_metric(by_cutoff, "mase").axes[0]
    assert axes.get_xlabel().startswith("cut-off") and len(axes.lines[0].get_xdata()) == len(by_cutoff)
    empty = metrics(scored().iloc[:0])
    assert len(empty) == 0 and "mase" in empty.columns


@pytest.mark.parametrize("transform", ["log", "boxcox"])
def test_transformations_do_not_depend_on_the_unit(transform):
    table = daily()
    grams = forecast_of(table, 10, transform=transform)
    tonnes = forecast_of(table.assign(y=table["y"] * 1e-6), 10, transform=transform)
    # The same transformed series up to the rounding of the geometric mean (1e-15 relative); the
    # optimizers then stop within their tolerance of the same optimum.
    for column in ("yhat", "yhat_lower", "yhat_upper"):
        np.testing.assert_allclose(tonnes[column] * 1e6, grams[column], rtol=1e-6)


def test_a_convergence_warning_points_at_the_callers_line(stalled_fits):
    with pytest.warns(ConvergenceWarning) as caught:
        Forecaster(uncertainty_samples=0, auto=True).fit(daily())
    assert {Path(w.filename).name for w in caught} == {Path(__file__).name}


def test_time_is_relative_to_the_history():
    # The same values a nanosecond and a day apart: the same trend and the same lag-1 continuation
    # (up to the optimizers' tolerance); what the calendar adds differs, and is named.
    table = daily(n=40)
    options = dict(weekly_seasonality=False, residual_ar="lag1", uncertainty_samples=0)
    nanoseconds = table.assign(ds=pd.date_range("2020-01-01", periods=40, freq="ns"))
    a = Forecaster(**options).fit(table)
    b = Forecaster(**options).fit(nanoseconds)
    np.testing.assert_allclose(b.predict(b.make_future_dates(10))["yhat"], a.predict(a.make_future_dates(10))["yhat"],
                               rtol=1e-6)
    assert set(Forecaster().fit(table).seasonalities_) == {"weekly"}
    assert set(Forecaster().fit(nanoseconds).seasonalities_) == set()
