"""Rolling-origin refits: cut-offs near the end of a history, and a model's forecasts after each.

Both the automatic mode (:mod:`.automatic`) and one model whose intervals are calibrated on its
own backtest (:func:`.fitting.fit_calibrated`) refit a model at a few cut-offs and forecast
what followed each; the cut-offs, the horizon, the definition as it applies to a part of the
history and the refits themselves are here, once.
"""
from __future__ import annotations

from typing import List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from .combination import DecomposableCandidate
from .definition import ModelDefinition
from .fit import NEWTON_BELOW, Observations, fit_observations

CUTOFFS = 3
# The backtest horizon is at most this fraction of the history.
HORIZON_FRACTION = 1.0 / 3.0


def cutoffs(n: int, horizon: int, season_length: int, count: int = CUTOFFS) -> Tuple[List[int], int]:
    """Rolling-origin cut-offs (numbers of training observations) and the backtest horizon.

    The last cut-off leaves `horizon` observations after it; earlier ones step back by half the
    horizon (rounded up), so the windows overlap by half and see different seasons. Every
    training window keeps two seasons (at least five observations). A history too short for a
    full window shrinks the horizon (to at least 1); with none left there are no cut-offs.
    """
    spacing = max(1, -(-horizon // 2))
    shortest = max(2 * season_length, 5)
    horizon = min(horizon, n - shortest)
    if horizon < 1:
        return [], 0
    cuts = [n - horizon - i * spacing for i in range(count)]
    return sorted(c for c in cuts if c >= shortest), horizon


def backtest_arrays(forecasts: Sequence[Sequence[np.ndarray]], y: np.ndarray, cuts: Sequence[int],
                    horizon: int) -> Tuple[np.ndarray, np.ndarray]:
    """The arrays that the weights and the calibration read: each candidate's forecasts after
    each cut-off (candidates x cut-offs x `horizon`) and the values they forecast (cut-offs x
    `horizon`), from the candidates' lists of forecasts and the history's values `y`."""
    backtest = np.array(forecasts, dtype=float).reshape(len(forecasts), len(cuts), horizon)
    actual = np.array([y[c:c + horizon] for c in cuts]).reshape(len(cuts), horizon)
    return backtest, actual


def default_horizon(season_length: int) -> int:
    """Two seasons, or 6 observations without a season."""
    return 2 * season_length if season_length > 1 else 6


def backtest_horizon(definition: ModelDefinition, n: int, season_length: int) -> int:
    """The horizon the backtest forecasts: the one asked for, else :func:`default_horizon`; at
    most :data:`HORIZON_FRACTION` of the `n` observations (at least 1)."""
    wanted = definition.backtest_horizon or default_horizon(season_length)
    return max(1, min(wanted, int(n * HORIZON_FRACTION)))


def observed_cutoffs(definition: ModelDefinition, observed: Observations) -> Tuple[List[int], int]:
    """The cut-offs and horizon of the observations `observed` under `definition`."""
    n, lag = len(observed.rows), observed.season_length
    return cutoffs(n, backtest_horizon(definition, n, lag), lag)


def for_window(definition: ModelDefinition, dates: pd.Series) -> ModelDefinition:
    """The definition as it applies to a part of the history (a backtest window, the latest
    seasons): explicit changepoints outside the part are left out, and seasonality orders that
    the part's observations cannot carry come down to what they can (half their number).

    What a single model fits on the whole history, its candidates and cut-offs fit on their
    part, rather than refusing for a window the user never chose.
    """
    changes = {}
    if definition.changepoints:
        first, last = dates.iloc[0], dates.iloc[-1]
        try:
            inside = tuple(c for c in definition.changepoints if first < c < last)
        except TypeError:  # dates and changepoints of different kinds: the fit says so itself
            inside = definition.changepoints
        if len(inside) != len(definition.changepoints):
            changes["changepoints"] = inside
    limit = max(len(dates) // 2, 1)
    for name, setting in definition.seasonality_settings.items():
        if not isinstance(setting, bool) and isinstance(setting, int) and setting > limit:
            changes["%s_seasonality" % name] = limit
    adapted = tuple(c.with_order_at_most(limit) for c in definition.components)
    if any(new is not old for new, old in zip(adapted, definition.components)):
        changes["components"] = adapted
    return definition.replace(**changes) if changes else definition


def latest(observed: Observations, keep: Optional[int]) -> Observations:
    """The last `keep` observations (all of them when `keep` is None or not fewer)."""
    return observed if keep is None or keep >= len(observed.rows) else observed.tail(keep)


def fit_with_backtests(name: str, definition: ModelDefinition, observed: Observations, keep: Optional[int],
                       windows: Sequence[Observations], horizon: int, warn: bool = True,
                       newton_below: int = NEWTON_BELOW, refits: Optional[list] = None
                       ) -> Tuple[DecomposableCandidate, List[np.ndarray]]:
    """One decomposable model's fit on the history (its last `keep` observations, when given)
    and its forecasts of the `horizon` observations after each cut-off.

    `windows` are the observations before each cut-off (:meth:`.fit.Observations.head`), shared
    by the models refitted at the same cut-offs. The refits start from the full fit's parameters;
    a list given as `refits` receives each (another candidate may build on them).
    """
    rows = observed.rows
    first_row = 0 if keep is None else len(rows) - keep
    part = latest(observed, keep)
    # The whole history is fitted as the user defined it; only a part of it is adapted.
    whole = definition if keep is None else for_window(definition, part.dates)
    fitted = fit_observations(whole, part, warn=warn, newton_below=newton_below)
    backtests = []
    for window in windows:
        cut = len(window.rows)
        window = latest(window, keep)
        model = fit_observations(for_window(definition, window.dates), window, warn=False,
                                 start=fitted.params, newton_below=newton_below)
        backtests.append(model.point(rows.iloc[cut:cut + horizon]))
        if refits is not None:
            refits.append(model)
    return DecomposableCandidate(name, fitted, first_row), backtests
