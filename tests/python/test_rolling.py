"""Rolling-origin refits: the cut-offs and horizon, and the backtest arrays the weights and the
calibration read."""
import numpy as np
import pytest

from rizizadi_morvane.rolling import backtest_arrays, cutoffs


@pytest.mark.parametrize("n, horizon, season, expected", [
    (60, 12, 12, ([36, 42, 48], 12)),   # back from 48 by 6
    (30, 12, 12, ([24], 6)),                                              # horizon shrinks to keep 2 seasons
    (20, 6, 1, ([8, 11, 14], 6)),
    (6, 6, 1, ([5], 1)),
    (5, 6, 1, ([], 0)),
])
def test_cutoffs(n, horizon, season, expected):
    assert cutoffs(n, horizon, season) == expected


def test_backtest_arrays_line_up_each_cut_off_with_the_values_after_it():
    y = np.arange(10.0)
    cuts, horizon = [4, 6], 3
    # Two candidates: one forecasts the values exactly, the other 1 above them.
    exact = [y[c:c + horizon] for c in cuts]
    forecasts = [exact, [values + 1.0 for values in exact]]
    backtest, actual = backtest_arrays(forecasts, y, cuts, horizon)
    assert backtest.shape == (2, 2, 3) and actual.shape == (2, 3)
    np.testing.assert_array_equal(actual, [[4.0, 5.0, 6.0], [6.0, 7.0, 8.0]])
    np.testing.assert_array_equal(backtest[1] - actual, 1.0)
    # Without cut-offs: empty arrays of the same ranks, which give equal weights.
    backtest, actual = backtest_arrays([[], []], y, [], 0)
    assert backtest.shape == (2, 0, 0) and actual.shape == (0, 0)


@pytest.mark.parametrize("cuts, horizon, message", [
    ([1], 3, "cuts must be whole numbers of observations from 2 to 17"),
    ([18], 3, "cuts must be whole numbers of observations from 2 to 17"),
    ([5.0], 3, "cuts must be whole numbers"),
    ([5], -1, "horizon must be a whole number of observations"),
])
def test_refit_forecasts_refuses_cut_offs_out_of_range(cuts, horizon, message):
    import pandas as pd

    from rizizadi_morvane.definition import ModelDefinition
    from rizizadi_morvane.fit import Observations
    from rizizadi_morvane.rolling import refit_forecasts

    definition = ModelDefinition()
    table = pd.DataFrame({"ds": pd.date_range("2020-01-01", periods=20, freq="D"), "y": np.arange(20.0)})
    observed = Observations.of(definition, table, np.ones(20, dtype=bool))
    with pytest.raises(ValueError, match=message):
        refit_forecasts(definition, observed, cuts, horizon)
