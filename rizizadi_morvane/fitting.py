"""The one door into fitting: a definition and a table in, a fitted-model record out.

:func:`fit_definition` is what the facade (:meth:`.model.Forecaster.fit`), the command line,
the backtests and the batch call. It chooses one of three ways, by the definition:

- ``auto=True``: the automatic mode (:func:`.automatic.fit_automatic`), candidates combined by
  their backtest errors;
- intervals calibrated on the model's own backtest (``interval_method='backtest'``, or 'auto'
  where the history is long enough for a cut-off and intervals are wanted at all):
  :func:`fit_calibrated`, the one model fitted by :func:`.fit.fit_observations` and refitted
  at a few cut-offs (:mod:`.rolling`), its intervals calibrated on those errors
  (:mod:`.calibration`);
- otherwise the one model with simulated intervals, :func:`.fit.fit` (with the parameters'
  uncertainty in them for ``interval_method='posterior'``).

Before a single model is fitted, the options the user left at their defaults are chosen by the
data (``settings='chosen'``, the default: :mod:`.selection`); the model fitted is the definition
with those settings, and its `fit_info_` records them (`settings`, `evidence`).
"""
from __future__ import annotations

import dataclasses
import time
from typing import Any, Optional

import pandas as pd

from . import selection
from .automatic import combination_weights, fit_automatic
from .calibration import Calibrated, backtest_calibration, wear
from .combination import DecomposableCandidate, backtest_record, equal_weight_forecasts
from .definition import ModelDefinition
from .fit import Observations, fit, fit_observations, prepare_history
from .results import FittedModel
from .rolling import backtest_arrays, fit_with_backtests, observed_cutoffs
from .transforms import positive_floor


def fit_definition(definition: ModelDefinition, df: pd.DataFrame, verbose: bool = False, warn: bool = True) -> Any:
    """Fit `definition` to a table: the automatic mode, or one model with intervals calibrated on
    its backtest when the definition asks for them (``interval_method='auto'``, the default,
    asks for them when the history is long enough for a cut-off and intervals are wanted at
    all); else the one model with simulated intervals, `fit_info_` saying why. The options left
    at their defaults are chosen by the data first (``settings='chosen'``, :mod:`.selection`).

    Parameters
    ----------
    definition : ModelDefinition
    df : pandas.DataFrame
        The history (see :meth:`.model.Forecaster.fit`).
    verbose : bool
        Log the optimizers' reports at INFO (else at DEBUG).
    warn : bool
        Emit a ConvergenceWarning for a fit that did not converge.

    Returns
    -------
    FittedModel or Calibrated
        The fitted model (:class:`.forecast_base.FittedForecast`).
    """
    if definition.auto:
        return fit_automatic(definition, df, warn=warn)
    simulated = definition.interval_method in ("simulation", "posterior") or (definition.interval_method == "auto"
                                                              and definition.uncertainty_samples == 0)
    if simulated and not selection.applies(definition):
        return fit(definition, df, verbose=verbose, warn=warn)
    history, used = prepare_history(definition, df, warn=warn)
    observed = Observations.of(definition, history, used)
    choice = selection.choose(definition, observed, warn=warn) if selection.applies(definition) else None
    chosen = definition if choice is None else choice.definition
    if simulated:
        return _with_choice(fit_observations(chosen, observed, verbose=verbose, warn=warn), choice)
    cuts, _ = observed_cutoffs(chosen, observed)
    if cuts or definition.interval_method == "backtest":
        return fit_calibrated(definition, observed, warn=warn, choice=choice)
    fitted = _with_choice(fit_observations(chosen, observed, verbose=verbose, warn=warn), choice)
    note = "%d observations are too few for a backtest cut-off" % len(observed.rows)
    return dataclasses.replace(fitted, info=dataclasses.replace(fitted.info, interval_note=note))


def _with_choice(fitted: FittedModel, choice: Optional[selection.Choice]) -> FittedModel:
    """`fitted` whose `info` records the settings chosen and why (unchanged without a choice)."""
    if choice is None:
        return fitted
    info = dataclasses.replace(fitted.info, settings=dict(choice.settings), evidence=choice.evidence)
    return dataclasses.replace(fitted, info=info)


def fit_calibrated(definition: ModelDefinition, observed: Observations, warn: bool = True,
                   choice: Optional[selection.Choice] = None) -> Calibrated:
    """One model wearing intervals calibrated on its own backtest (:class:`.calibration.Calibrated`,
    its `fit_info_` the backtest of the single candidate 'model'); without a cut-off, from the
    spread of the history's changes.

    Parameters
    ----------
    definition : ModelDefinition
        The definition the user gave.
    observed : Observations
        The history's rows with a value.
    warn : bool
        Emit a ConvergenceWarning for a fit that did not converge.
    choice : selection.Choice, optional
        The settings chosen by the data (:func:`.selection.choose`): the model fitted is
        ``choice.definition``; when the choice backtested its style, those fits and forecasts
        are reused (the calibration reads the last of its cut-offs).
    """
    clock = time.perf_counter()
    y = observed.values
    chosen = definition if choice is None else choice.definition
    cuts, horizon = observed_cutoffs(chosen, observed)
    if choice is not None and choice.fitted is not None and len(choice.fitted[2]) >= len(cuts) \
            and choice.fitted[3] == horizon:
        candidate, every, all_cuts, _ = choice.fitted
        forecasts = list(every[len(all_cuts) - len(cuts):])
        cuts = list(all_cuts[len(all_cuts) - len(cuts):])
    else:
        candidate, forecasts = fit_with_backtests("model", chosen.replace(interval_method="simulation"), observed,
                                                  None, cuts, horizon, warn)
    if choice is not None:
        candidate = DecomposableCandidate(candidate.name, _with_choice(candidate.fitted, choice), candidate.first_row)
    backtest, actual = backtest_arrays([forecasts], y, cuts, horizon)
    weights, mae = combination_weights(backtest, actual, 0.0)
    floor = positive_floor(y) if definition.positive else None
    calibration = backtest_calibration(y, equal_weight_forecasts(backtest), actual, floor)
    info = backtest_record([candidate], weights, mae, observed, cuts, horizon, calibration, clock)
    return wear(definition, candidate.fitted, calibration, observed, floor, backtest=info)
