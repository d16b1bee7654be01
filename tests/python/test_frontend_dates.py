"""Future dates continue the history at its own frequency, by the calendar, for one series as for
a batch; a frequency that disagrees with the history is named."""
import warnings

import numpy as np
import pandas as pd
import pytest

from rizizadi_morvane import Forecaster, fit_predict_many
from rizizadi_morvane.cli import main
from rizizadi_morvane.notices import FrequencyWarning


def history(dates):
    dates = pd.Series(dates)
    return pd.DataFrame({"ds": dates, "y": 10 + np.sin(np.arange(len(dates))) + 0.1 * np.arange(len(dates))})


MONTH_END = "ME" if pd.__version__ >= "2.2" else "M"

# (history, the frequency the summary names, the three dates that follow)
HISTORIES = [
    ("weekly", pd.date_range("2023-01-07", periods=30, freq="7D"), "7D",
     ["2023-08-05", "2023-08-12", "2023-08-19"]),
    ("monthly", pd.date_range("2020-01-01", periods=30, freq="MS"), "MS", ["2022-07-01", "2022-08-01", "2022-09-01"]),
    ("month ends", pd.date_range("2020-01-31", periods=30, freq=MONTH_END), MONTH_END,
     ["2022-07-31", "2022-08-31", "2022-09-30"]),
    ("mid-month", pd.date_range("2020-01-01", periods=30, freq="MS") + pd.Timedelta(days=14), "months",
     ["2022-07-15", "2022-08-15", "2022-09-15"]),
    ("quarterly", pd.date_range("2015-01-01", periods=30, freq="QS"), "QS-JAN",
     ["2022-07-01", "2022-10-01", "2023-01-01"]),
    ("yearly", pd.date_range("1990-01-01", periods=30, freq="YS" if pd.__version__ >= "2.2" else "AS"), "S-JAN",
     ["2020-01-01", "2021-01-01", "2022-01-01"]),
    ("business days", pd.bdate_range("2024-01-01", periods=30), "B", ["2024-02-12", "2024-02-13", "2024-02-14"]),
    ("hourly", pd.date_range("2024-01-01", periods=30, freq="h"), "h",
     ["2024-01-02 06:00", "2024-01-02 07:00", "2024-01-02 08:00"]),
    ("half-hourly", pd.date_range("2024-01-01", periods=30, freq="30min"), "30min",
     ["2024-01-01 15:00", "2024-01-01 15:30", "2024-01-01 16:00"]),
    ("numeric index", 2.5 + 0.5 * np.arange(30), "step 0.5", [17.5, 18.0, 18.5]),
]


@pytest.mark.parametrize("name, dates, named, following", HISTORIES, ids=[h[0] for h in HISTORIES])
def test_future_dates_follow_the_history(name, dates, named, following):
    table = history(dates)
    # A gap and a few missing values do not change the frequency.
    table = table.drop(index=[5]).assign(y=lambda t: t["y"].mask(t.index.isin([8, 9])))
    model = Forecaster(uncertainty_samples=0, n_changepoints=3).fit(table)
    numeric = name == "numeric index"
    expected = list(following) if numeric else list(pd.to_datetime(following))
    with warnings.catch_warnings():
        warnings.simplefilter("error", FrequencyWarning)
        assert list(model.make_future_dates(3)["ds"]) == expected
    assert named in model.summary().splitlines()[1]
    # One function for one series and for a batch of them.
    result = fit_predict_many(table.assign(id="a"), "id", dict(uncertainty_samples=0, n_changepoints=3), periods=3,
                              progress=False)
    assert list(result.forecast["ds"]) == expected, result.summary()


@pytest.mark.parametrize("freq, text", [("D", "freq 'D' steps 1 day, but the history's dates are 7 days apart"),
                                        ("MS", "freq 'MS' steps 1 month, but the history's dates are 7 days apart")])
def test_a_frequency_that_disagrees_with_the_history_warns(freq, text):
    model = Forecaster(uncertainty_samples=0, n_changepoints=3).fit(history(HISTORIES[0][1]))
    with pytest.warns(FrequencyWarning, match=text):
        model.make_future_dates(3, freq)
    with warnings.catch_warnings():
        warnings.simplefilter("error", FrequencyWarning)
        model.make_future_dates(3, "W-SAT")  # the history's own spacing, by another name


def test_the_command_line_continues_the_history_and_says_so(tmp_path, capsys):
    history(HISTORIES[1][1]).to_csv(tmp_path / "monthly.csv", index=False)
    assert main([str(tmp_path / "monthly.csv"), "--periods", "4", "--uncertainty-samples", "0",
                 "--output", str(tmp_path / "out.csv")]) == 0
    assert "forecast: 4 dates after 2022-06-01 at frequency MS (the history's own)" in capsys.readouterr().out
    written = pd.read_csv(tmp_path / "out.csv", parse_dates=["ds"])
    assert list(written["ds"].iloc[-4:]) == list(pd.date_range("2022-07-01", periods=4, freq="MS"))
