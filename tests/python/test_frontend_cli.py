"""Front end: the command line on the shipped data set, and the plots."""
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from rizizadi_morvane import Forecaster
from rizizadi_morvane.cli import main

ROOT = Path(__file__).resolve().parents[2]
CO2 = ROOT / "data" / "co2_weekly.csv"
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


def test_command_line_forecasts_the_shipped_series(tmp_path):
    output, plot = tmp_path / "forecast.csv", tmp_path / "forecast.png"
    completed = subprocess.run(
        [sys.executable, "-m", "rizizadi_morvane", str(CO2), "--date-column", "date",
         "--value-column", "value", "--periods", "52", "--freq", "7D", "--output", str(output),
         "--plot", str(plot), "--uncertainty-samples", "200"],
        capture_output=True, text=True, cwd=str(ROOT), check=False)
    assert completed.returncode == 0, completed.stderr
    raw = pd.read_csv(CO2)
    summary = completed.stdout
    assert "rows used: %d of %d" % (raw["value"].notna().sum(), len(raw)) in summary
    for text in ("changepoints: 25", "yearly", "optimizer:", "status:", "iterations:", "time:"):
        assert text in summary
    forecast = pd.read_csv(output, parse_dates=["date"])
    assert len(forecast) == len(raw) + 52
    assert {"yhat", "yhat_lower", "yhat_upper", "trend", "yearly"} <= set(forecast.columns)
    assert forecast["date"].iloc[-1] == pd.Timestamp(raw["date"].iloc[-1]) + pd.Timedelta(weeks=52)
    # The series rises by about 1.5 ppm a year; the fit should be within a few ppm throughout.
    observed = forecast["value"].notna()
    assert np.abs(forecast["yhat"][observed] - forecast["value"][observed]).max() < 5.0
    assert plot.read_bytes()[:8] == PNG_MAGIC


@pytest.mark.parametrize("arguments, text", [
    (["--date-column", "day"], "'day'"),
    (["--value-column", "co2"], "'co2'"),
    (["--growth", "logistic"], "'cap'"),
])
def test_command_line_reports_user_errors_without_traceback(arguments, text, capsys):
    status = main([str(CO2), "--date-column", "date", "--value-column", "value"] + arguments)
    err = capsys.readouterr().err
    assert status == 2
    assert err.startswith("error: ") and text in err and "Traceback" not in err


def test_command_line_missing_file(tmp_path, capsys):
    assert main([str(tmp_path / "absent.csv")]) == 2
    assert "absent.csv" in capsys.readouterr().err


def test_plots_are_written(tmp_path):
    plt = pytest.importorskip("matplotlib.pyplot")
    dates = pd.date_range("2020-01-01", periods=120)
    table = pd.DataFrame({"ds": dates, "y": np.sin(np.arange(120) / 3.0) + np.arange(120) / 50.0,
                          "x": np.cos(np.arange(120))})
    model = Forecaster(uncertainty_samples=50, seed=0).add_regressor("x").fit(table)
    future = model.make_future_dates(10)
    future["x"] = np.cos(np.arange(len(future)))
    forecast = model.predict(future)
    for name, figure in (("forecast", model.plot(forecast)), ("components", model.plot_components(forecast))):
        path = tmp_path / (name + ".png")
        figure.savefig(path)
        assert path.read_bytes()[:8] == PNG_MAGIC
    # trend, the residuals' continuation, weekly and the regressor each get a panel
    assert len(model.plot_components(forecast).axes) == 4
    plt.close("all")


def hourly(days=28):
    dates = pd.date_range("2023-01-02", periods=24 * days, freq="h")
    hours = np.asarray(dates.hour, dtype=float)
    y = 10 + np.sin(2 * np.pi * hours / 24) + 0.01 * np.arange(len(dates)) \
        + np.sin(2 * np.pi * np.arange(len(dates)) / (24 * 365.25))
    return pd.DataFrame({"ds": dates, "y": y + np.random.default_rng(0).normal(0, 0.1, len(dates))})


def test_plots_a_forecaster_reads():
    plt = pytest.importorskip("matplotlib.pyplot")
    model = Forecaster(uncertainty_samples=50, seed=0, yearly_seasonality=2, n_changepoints=5).fit(hourly())
    forecast = model.predict(model.make_future_dates(48, include_history=True))
    figure = model.plot(forecast, recent=72)
    ax = figure.axes[0]
    assert ax.get_title() == "y: forecast of 48 dates after 2023-01-29 23:00:00 (1 hour apart)"
    observed = [line for line in ax.lines if line.get_label() == "observed"][0]
    assert len(observed.get_xdata()) == 72                     # only the recent history
    figure.canvas.draw()
    # The legend lies under the axes, over none of the data.
    assert ax.get_legend().get_window_extent().y1 <= ax.get_window_extent().y0
    panels = model.plot_components(forecast).axes
    titles = [panel.get_title(loc="left") for panel in panels]
    # The residuals of these independent errors have no autoregression to continue: 0 throughout, no panel.
    assert (forecast["residual_ar"] == 0).all()
    assert titles[:2] == ["trend", "yearly seasonality"]
    # Seasonal panels on the calendar: months for the year, weekdays for the week, hours for the day.
    ticks = {}
    for panel in panels[1:]:
        panel.figure.canvas.draw()
        ticks[panel.get_ylabel()] = [label.get_text() for label in panel.get_xticklabels()]
    assert ticks["yearly"][:3] == ["Jan", "Feb", "Mar"]
    assert ticks["weekly"][:3] == ["Mon", "Tue", "Wed"]
    assert ticks["daily"][:3] == ["00:00", "03:00", "06:00"]
    assert panels[0].figure._suptitle.get_text() == "Components of y"
    plt.close("all")


def test_the_residuals_continuation_is_drawn_where_it_acts():
    plt = pytest.importorskip("matplotlib.pyplot")
    table = hourly(days=7)
    noise = np.zeros(len(table))
    for t, shock in enumerate(np.random.default_rng(1).normal(0, 0.3, len(table))[1:], start=1):
        noise[t] = 0.8 * noise[t - 1] + shock  # errors that an autoregression continues
    model = Forecaster(uncertainty_samples=0, n_changepoints=5).fit(table.assign(y=table["y"] + noise))
    forecast = model.predict(model.make_future_dates(48, include_history=True))
    panel = model.plot_components(forecast).axes[1]
    assert panel.get_ylabel() == "residual_ar"
    line = panel.get_lines()[0]
    # The 48 hours after the history, after its last 12 (a quarter as many), where it is 0.
    assert len(line.get_xdata()) == 60 and pd.Timestamp(line.get_xdata()[0]) == model.history_["ds"].iloc[-12]
    np.testing.assert_array_equal(line.get_ydata(), forecast["residual_ar"].iloc[-60:])
    # Over the history alone it is 0 throughout: no panel.
    assert "residual_ar" not in [axes.get_ylabel() for axes in model.plot_components(model.predict()).axes]
    plt.close("all")


def test_one_series_of_a_batch_is_plotted():
    plt = pytest.importorskip("matplotlib.pyplot")
    from rizizadi_morvane import fit_predict_many
    table = pd.concat([hourly(days=10).assign(site=name) for name in ("a", "b")])
    result = fit_predict_many(table, "site", dict(uncertainty_samples=20, n_changepoints=3), periods=24,
                              progress=False)
    ax = result.plot("b", table, recent=48).axes[0]
    labels = [line.get_label() for line in ax.lines]
    assert "observed" in labels and "forecast" in labels and ax.get_title() == "y of the series site='b'"
    assert len(ax.lines[labels.index("forecast")].get_xdata()) == 24
    with pytest.raises(ValueError, match="no series site='c' in this batch"):
        result.plot("c")
    plt.close("all")


def test_the_command_line_never_reports_success_without_its_output(tmp_path, capsys, monkeypatch):
    from rizizadi_morvane import cli
    monkeypatch.setattr(cli, "_write", lambda path, option, write: None)  # a write that silently did nothing
    status = main([str(CO2), "--date-column", "date", "--value-column", "value", "--uncertainty-samples", "0",
                   "--output", str(tmp_path / "forecast.csv")])
    err = capsys.readouterr().err
    assert status == 2 and err == "error: --output %s was not written\n" % (tmp_path / "forecast.csv")
