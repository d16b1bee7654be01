"""Rolling-origin refits: cut-offs near the end of a history, and a model's forecasts after each.

Both the automatic mode (:mod:`.automatic`) and one model whose intervals are calibrated on its
own backtest (:func:`.fitting.fit_calibrated`) refit a model at a few cut-offs and forecast
what followed each; the cut-offs, the horizon, the definition as it applies to a part of the
history and the refits themselves are here, once.
"""
from __future__ import annotations

from typing import Any, Callable, Dict, Hashable, List, Mapping, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from .combination import DecomposableCandidate
from .definition import ModelDefinition
from .fit import NEWTON_BELOW, Observations, fit_observations, prepare_fit
from .refits import PreparedSeries, Refit, fit_refits, forecast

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
    return for_rows(definition, len(dates), lambda: (dates.iloc[0], dates.iloc[-1]))


def for_rows(definition: ModelDefinition, n: int, ends: Callable[[], Tuple[Any, Any]]) -> ModelDefinition:
    """:func:`for_window` of a part of `n` observations whose first and last dates `ends` gives
    (asked for only when the definition has explicit changepoints)."""
    changes = {}
    if definition.changepoints:
        first, last = ends()
        try:
            inside = tuple(c for c in definition.changepoints if first < c < last)
        except TypeError:  # dates and changepoints of different kinds: the fit says so itself
            inside = definition.changepoints
        if len(inside) != len(definition.changepoints):
            changes["changepoints"] = inside
    limit = max(n // 2, 1)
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


def refit_forecasts(definition: ModelDefinition, observed: Observations, cuts: Sequence[int], horizon: int,
                    variants: Sequence[Mapping[str, Any]] = ({},), *, keep: Optional[int] = None,
                    start: Optional[np.ndarray] = None, newton_below: int = NEWTON_BELOW,
                    threads: int = 1) -> np.ndarray:
    """Each variant of a model refitted at each cut-off, and its point forecasts of the `horizon`
    observations that follow the cut-off: the backtest of several settings of one series.

    The refit at cut-off `c` of the variant `v` is the fit of ``definition.replace(**v)`` to the
    first `c` observations (their last `keep` when `keep` is given), as it applies to them
    (:func:`for_window`), started from `start` where its length fits that model, without
    warnings; its forecast is :meth:`.results.FittedModel.point` of the observations
    ``c .. c + horizon - 1``, in the units of y. Every refit is what :func:`.fit.fit_observations`
    gives for that window and its forecast what that fit would forecast; the refits run through
    arrays (:mod:`.refits`): the series is prepared once, the windows fitted natively over one
    design matrix, and the forecasts computed from the prepared rows. Settings that act only
    beyond the history (`damping`, `residual_ar`) change the forecasts, not the fits, and share
    them.

    Parameters
    ----------
    definition : ModelDefinition
        The model; each variant changes some of its options.
    observed : Observations
        The history's rows with a value (:meth:`.fit.Observations.of`).
    cuts : sequence of int
        The cut-offs, as numbers of leading observations: each at least 2 and leaving `horizon`
        observations after it.
    horizon : int
        Observations forecast after each cut-off.
    variants : sequence of mappings
        Options of :class:`.definition.ModelDefinition` to change, one mapping per variant (any
        option; ``{}`` is the definition itself). Default: the definition alone.
    keep : int, optional
        Fit only the last `keep` observations before each cut-off (a model of the latest seasons).
    start : numpy.ndarray, optional
        The starting point of every refit whose parameter vector has its length (the fit of the
        whole history, say); otherwise each refit starts from the data (:func:`.fit.starting_point`).
    newton_below : int
        The 'lbfgs' optimizer policy's threshold (:func:`.fit.run_optimizers`).
    threads : int
        Native threads that fit windows at the same time (each refit's result is the same on any
        number).

    Returns
    -------
    numpy.ndarray
        Shape (len(variants), len(cuts), horizon): ``[v, i, j]`` is variant `v`'s forecast of
        observation ``cuts[i] + j``.

    Raises
    ------
    ValueError
        A cut-off or horizon out of range (naming `cuts` or `horizon`), or whatever the fit of a
        window raises (the first, in the order of the variants, then of the cut-offs).
    """
    cuts = check_cuts(cuts, horizon, len(observed.rows))
    series = PreparedSeries(observed)
    # Variants that differ only beyond the history (damping, the residuals' continuation) share
    # their fits.
    fits: Dict[Hashable, Refit] = {}
    plan = []
    for v, changes in enumerate(variants):
        model = definition.replace(**changes) if changes else definition
        fitted_as = _fit_key(model, v)
        for i, cut in enumerate(cuts):
            first = 0 if keep is None or keep >= cut else cut - keep
            refit = fits.get((fitted_as, first, cut))
            if refit is None:
                part = series.part(first, cut)
                window_model = for_rows(model, len(part), lambda: (part.dates.iloc[0], part.dates.iloc[-1]))
                prepared = prepare_fit(window_model, part, warn=False, design=False)
                refit = Refit(window_model, first, cut, prepared, prepared.starting_point(start))
                fits[(fitted_as, first, cut)] = refit
            plan.append((v, i, refit, model))
    fit_refits(series, list(fits.values()), newton_below, threads)
    out = np.empty((len(variants), len(cuts), horizon))
    for v, i, refit, model in plan:
        out[v, i] = forecast(series, refit, model, horizon)
    return out


def _fit_key(definition: ModelDefinition, position: int) -> Hashable:
    """What a variant's fits depend on: its definition but for the options that act only beyond
    the history; its position where the definition cannot be compared."""
    plain = definition.replace(damping=None, residual_ar=None)
    try:
        hash(plain)
    except TypeError:
        return position
    return plain


def check_cuts(cuts: Sequence[int], horizon: int, n: int) -> List[int]:
    """The cut-offs as a list of ints, each leaving at least 2 observations before it and
    `horizon` after it among `n`; a ValueError naming `cuts` or `horizon` otherwise."""
    horizon = int(horizon) if isinstance(horizon, np.integer) else horizon
    if isinstance(horizon, bool) or not isinstance(horizon, (int, np.integer)) or horizon < 0:
        raise ValueError("horizon must be a whole number of observations, not %r" % (horizon,))
    out = []
    for cut in cuts:
        if isinstance(cut, bool) or not isinstance(cut, (int, np.integer)) or not 2 <= cut <= n - horizon:
            raise ValueError("cuts must be whole numbers of observations from 2 to %d (leaving the horizon of %d "
                             "after each of the %d), not %r" % (n - horizon, horizon, n, cut))
        out.append(int(cut))
    return out


def fit_with_backtests(name: str, definition: ModelDefinition, observed: Observations, keep: Optional[int],
                       cuts: Sequence[int], horizon: int, warn: bool = True,
                       newton_below: int = NEWTON_BELOW, refits: Optional[list] = None
                       ) -> Tuple[DecomposableCandidate, List[np.ndarray]]:
    """One decomposable model's fit on the history (its last `keep` observations, when given)
    and its forecasts of the `horizon` observations after each of the cut-offs `cuts` (numbers of
    leading observations), by refits (:func:`refit_forecasts`) that start from the full fit's
    parameters.

    A list given as `refits` receives each cut-off's fitted model (another candidate builds on
    their components); those refits are then whole fits of their windows, one by one, since the
    refits through arrays keep no fitted-model record.
    """
    first_row = 0 if keep is None else len(observed.rows) - keep
    part = latest(observed, keep)
    # The whole history is fitted as the user defined it; only a part of it is adapted.
    whole = definition if keep is None else for_window(definition, part.dates)
    fitted = fit_observations(whole, part, warn=warn, newton_below=newton_below)
    if refits is None:
        backtests = list(refit_forecasts(definition, observed, cuts, horizon, keep=keep, start=fitted.params,
                                         newton_below=newton_below)[0])
        return DecomposableCandidate(name, fitted, first_row), backtests
    backtests = []
    for cut in cuts:
        window = latest(observed.head(cut), keep)
        model = fit_observations(for_window(definition, window.dates), window, warn=False, start=fitted.params,
                                 newton_below=newton_below)
        backtests.append(model.point(observed.rows.iloc[cut:cut + horizon]))
        refits.append(model)
    return DecomposableCandidate(name, fitted, first_row), backtests
