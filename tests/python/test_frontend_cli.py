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
    # trend, weekly and the regressor each get a panel
    assert len(model.plot_components(forecast).axes) == 3
    plt.close("all")
