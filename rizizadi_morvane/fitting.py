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
- otherwise the one model with simulated intervals, :func:`.fit.fit`.
"""
from __future__ import annotations

import dataclasses
import time
from typing import Any

import pandas as pd

from .automatic import combination_weights, fit_automatic
from .calibration import Calibrated, backtest_calibration, wear
from .combination import backtest_record, equal_weight_forecasts
from .definition import ModelDefinition
from .fit import Observations, fit, fit_observations, prepare_history
from .rolling import backtest_arrays, fit_with_backtests, observed_cutoffs
from .transforms import positive_floor


def fit_definition(definition: ModelDefinition, df: pd.DataFrame, verbose: bool = False, warn: bool = True) -> Any:
    """Fit `definition` to a table: the automatic mode, or one model with intervals calibrated on
    its backtest when the definition asks for them (``interval_method='auto'``, the default,
    asks for them when the history is long enough for a cut-off and intervals are wanted at
    all); else the one model with simulated intervals, `fit_info_` saying why.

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
    if definition.interval_method == "simulation" or (definition.interval_method == "auto"
                                                      and definition.uncertainty_samples == 0):
        return fit(definition, df, verbose=verbose, warn=warn)
    history, used = prepare_history(definition, df, warn=warn)
    observed = Observations.of(definition, history, used)
    cuts, _ = observed_cutoffs(definition, observed)
    if cuts or definition.interval_method == "backtest":
        return fit_calibrated(definition, observed, warn=warn)
    fitted = fit_observations(definition, observed, verbose=verbose, warn=warn)
    note = "%d observations are too few for a backtest cut-off" % len(observed.rows)
    return dataclasses.replace(fitted, info=dataclasses.replace(fitted.info, interval_note=note))


def fit_calibrated(definition: ModelDefinition, observed: Observations, warn: bool = True) -> Calibrated:
    """One model wearing intervals calibrated on its own backtest (:class:`.calibration.Calibrated`,
    its `fit_info_` the backtest of the single candidate 'model'); without a cut-off, from the
    spread of the history's changes.

    Parameters
    ----------
    definition : ModelDefinition
    observed : Observations
        The history's rows with a value.
    warn : bool
        Emit a ConvergenceWarning for a fit that did not converge.
    """
    clock = time.perf_counter()
    y = observed.values
    cuts, horizon = observed_cutoffs(definition, observed)
    candidate, forecasts = fit_with_backtests("model", definition.replace(interval_method="simulation"), observed,
                                              None, cuts, horizon, warn)
    backtest, actual = backtest_arrays([forecasts], y, cuts, horizon)
    weights, mae = combination_weights(backtest, actual, 0.0)
    floor = positive_floor(y) if definition.positive else None
    calibration = backtest_calibration(y, equal_weight_forecasts(backtest), actual, floor)
    info = backtest_record([candidate], weights, mae, observed, cuts, horizon, calibration, clock)
    return wear(definition, candidate.fitted, calibration, observed, floor, backtest=info)
