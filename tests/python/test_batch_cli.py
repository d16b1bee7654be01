"""The command line's batch mode (--id-column), end to end."""
import socket
import subprocess
import sys
from pathlib import Path

import pandas as pd
import pytest

from rizizadi_morvane.cli import main

from batch_tables import daily_series, long_table

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture
def long_csv(tmp_path):
    table = pd.concat([long_table([("north", 80, 1), ("south", 120, 2)]), daily_series("empty", 30, 3).head(1),
                       long_table([("east", 60, 4)])], ignore_index=True)
    path = tmp_path / "stores.csv"
    table.to_csv(path, index=False)
    return path, table


def test_batch_mode_writes_one_table_and_a_summary(long_csv, tmp_path):
    path, table = long_csv
    output, fits = tmp_path / "forecasts.csv", tmp_path / "fits.csv"
    completed = subprocess.run(
        [sys.executable, "-m", "rizizadi_morvane", str(path), "--id-column", "store", "--periods", "7",
         "--workers", "2", "--no-progress", "--uncertainty-samples", "50", "--output", str(output),
         "--fits-output", str(fits)],
        capture_output=True, text=True, cwd=str(ROOT), check=False)
    assert completed.returncode == 0, completed.stderr
    assert completed.stderr == ""  # no progress bar
    summary = completed.stdout
    for text in ("4 series", "series: 3 fitted, 1 failed", "series/s on 2 worker processes", "store='empty'",
                 "at least two", "at frequency D", "(forecast, 21 rows)", "(per-series fits, 4 rows)"):
        assert text in summary, text
    forecast = pd.read_csv(output, parse_dates=["ds"])
    assert list(forecast.columns[:2]) == ["store", "ds"]
    assert list(pd.unique(forecast["store"])) == ["north", "south", "east"]
    for store, rows in forecast.groupby("store"):
        last = pd.Timestamp(table.loc[table["store"] == store, "ds"].max())
        assert list(rows["ds"]) == list(pd.date_range(last, periods=8, freq="D")[1:])
    report = pd.read_csv(fits)
    assert list(report["store"]) == ["north", "south", "empty", "east"]
    assert list(report["ok"]) == [True, True, False, True]


def test_batch_history_matches_the_single_series_command(long_csv, tmp_path):
    path, table = long_csv
    single_csv, single_out, batch_out = tmp_path / "south.csv", tmp_path / "south_out.csv", tmp_path / "all.csv"
    table[table["store"] == "south"].to_csv(single_csv, index=False)
    common = ["--periods", "5", "--uncertainty-samples", "40", "--seed", "3", "--n-changepoints", "4"]
    assert main([str(single_csv), "--output", str(single_out)] + common) == 0
    assert main([str(path), "--id-column", "store", "--include-history", "--no-progress", "--workers", "1",
                 "--output", str(batch_out)] + common) == 0
    single = pd.read_csv(single_out).drop(columns=["y"])
    together = pd.read_csv(batch_out)
    south = together[together["store"] == "south"].drop(columns=["store"]).reset_index(drop=True)
    pd.testing.assert_frame_equal(south[single.columns], single)


def closed_port_address():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return "tcp://127.0.0.1:%d" % probe.getsockname()[1]


@pytest.mark.parametrize("arguments, text", [
    (["--id-column", "shop"], "'shop'"),
    (["--id-column", "store", "--plot", "x.png"], "--plot"),
    (["--workers", "2"], "--id-column"),
    (["--id-column", "store", "--fallback", "prophet"], "--fallback: invalid choice: 'prophet'"),
    (["--id-column", "store", "--workers", "0"], "workers"),
    (["--id-column", "store", "--freq", "fortnightly"], "freq"),
    (["--id-column", "store", "--scheduler", "ADDRESS", "--connect-timeout", "1"], "ADDRESS"),
])
def test_batch_mode_reports_mistakes_without_traceback(long_csv, capsys, arguments, text):
    path, _ = long_csv
    if "ADDRESS" in arguments:
        address = closed_port_address()
        arguments = [address if a == "ADDRESS" else a for a in arguments]
        text = "cannot reach the Dask scheduler at '%s'" % address
    try:
        status = main([str(path), "--no-progress"] + arguments)
    except SystemExit as exit:  # argparse's own refusals
        status = exit.code
    assert status == 2
    err = capsys.readouterr().err
    assert err.startswith("error: ") and text in err and "Traceback" not in err


def test_exit_status_when_no_series_can_be_fitted(tmp_path, capsys):
    path = tmp_path / "tiny.csv"
    pd.concat([daily_series("a", 1, 1), daily_series("b", 1, 2)]).to_csv(path, index=False)
    assert main([str(path), "--id-column", "store", "--no-progress"]) == 1
    assert "series: 0 fitted, 2 failed" in capsys.readouterr().out
    assert main([str(path), "--fallback", "naive"]) == 2
    assert "--fallback is for many series; give --id-column too" in capsys.readouterr().err
    # The fallback forecasts both: the command has written a forecast of every series.
    output, fits = tmp_path / "out.csv", tmp_path / "fits.csv"
    assert main([str(path), "--id-column", "store", "--no-progress", "--fallback", "naive", "--periods", "3",
                 "--output", str(output), "--fits-output", str(fits)]) == 0
    assert "series: 0 fitted, 2 failed (2 forecast by the naive fallback)" in capsys.readouterr().out
    forecast, report = pd.read_csv(output), pd.read_csv(fits)
    assert list(forecast["store"]) == ["a"] * 3 + ["b"] * 3
    assert list(report["fallback"]) == ["naive", "naive"] and not report["ok"].any()
    assert "at least two" in report["error"].iloc[0]
