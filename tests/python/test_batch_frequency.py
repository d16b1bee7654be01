"""The batch's frequency: the series whose dates are evenly spaced are recognised in one pass
over the table, as the rules for one series recognise each of them."""
import numpy as np
import pandas as pd
import pytest

from rizizadi_morvane import axis
from rizizadi_morvane.batch import frequency as batch_frequency_module
from rizizadi_morvane.batch.frequency import batch_frequency, evenly_spaced
from rizizadi_morvane.frequency import series_spacing


def dates(start, periods, freq, tz=None):
    return pd.Series(pd.date_range(start, periods=periods, freq=freq, tz=tz))


RNG = np.random.default_rng(4)
# Series of every kind of spacing; the first ones evenly spaced, the others not (or not under 28 days).
KINDS = {
    "daily": dates("2021-01-01", 40, "D"),
    "hourly": dates("2021-03-01", 100, "h"),
    "quarter hours": dates("2021-03-01", 60, "15min"),
    "weekly": dates("2021-01-06", 30, "7D"),
    "two dates": dates("2021-01-01", 2, "3D"),
    "zoned hours over a clock change": dates("2021-03-27", 60, "h", tz="Europe/Berlin"),
    "a date given twice": pd.concat([dates("2021-01-01", 20, "D"), dates("2021-01-05", 1, "D")]),
    "every 28 days": dates("2021-01-01", 20, "28D"),
    "month starts": dates("2015-01-01", 40, "MS"),
    "business days": pd.Series(pd.bdate_range("2021-01-04", periods=40)),
    "daily with a day missing": dates("2021-01-01", 40, "D").drop(index=7),
    "zoned days over a clock change": dates("2021-03-20", 30, "D", tz="Europe/Berlin"),
    "irregular": pd.Series(pd.Timestamp("2021-01-01") + pd.to_timedelta(np.sort(RNG.uniform(0, 300, 50)), "D")),
    "one date": dates("2021-01-01", 1, "D"),
}
EVEN = ("daily", "hourly", "quarter hours", "weekly", "two dates", "zoned hours over a clock change",
        "a date given twice")


def long_table(kinds):
    pieces = [pd.DataFrame({"store": name, "ds": values.reset_index(drop=True), "y": 1.0})
              for name, values in kinds.items()]
    # Rows of a batch come in any order.
    return pd.concat(pieces, ignore_index=True).sample(frac=1.0, random_state=0).reset_index(drop=True)


@pytest.mark.parametrize("tz", [None, "Europe/Berlin"])
def test_evenly_spaced_series_are_found_as_one_series_rules_find_them(tz):
    kinds = {name: values for name, values in KINDS.items() if (values.dt.tz is None) == (tz is None)}
    table = long_table(kinds)
    codes, names = pd.factorize(table["store"])
    found = evenly_spaced(axis.parse(table["ds"], "ds"), codes)
    assert {names[code] for code in found} == {name for name in kinds if name in EVEN}
    for code, spacing in found.items():
        rows = table["store"] == names[code]
        assert spacing == series_spacing(axis.parse(table.loc[rows, "ds"], "ds"))
        assert spacing.regular


@pytest.mark.parametrize("freq", [None, "D"])
def test_the_batch_frequency_is_the_one_the_rules_for_each_series_give(freq, monkeypatch):
    naive = {name: values for name, values in KINDS.items() if values.dt.tz is None}
    # Mostly daily series, so that the others are refused as spaced otherwise.
    kinds = dict(naive, **{"daily %d" % i: dates("2022-01-%02d" % (i + 1), 30, "D") for i in range(3)})
    table = long_table(kinds)
    codes, _ = pd.factorize(table["store"])
    fast = batch_frequency(table, codes, "ds", "y", freq)
    monkeypatch.setattr(batch_frequency_module, "evenly_spaced", lambda index, codes: {})
    slow = batch_frequency(table, codes, "ds", "y", freq)
    assert fast[0] == slow[0]
    assert sorted(fast[1]) == sorted(slow[1]) and len(fast[1]) >= 5
    assert all(str(fast[1][code]) == str(slow[1][code]) for code in fast[1])
