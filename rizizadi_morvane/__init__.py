"""Rizizadi Morvane: forecasting of dated series with a decomposable Bayesian model.

The numerical core is the extension module ``rizizadi_morvane_cpp``; this package turns a table
of dates and values into its inputs, fits, and forecasts::

    import pandas as pd
    from rizizadi_morvane import Forecaster

    model = Forecaster(date_column="date", value_column="value")
    model.fit(pd.read_csv("data/co2_weekly.csv"))
    forecast = model.predict(model.make_future_dates(104, freq="7D", include_history=True))

Many series of one long table, in worker processes, threads or on a Dask cluster:
:func:`fit_predict_many` (:mod:`rizizadi_morvane.batch`).

The warnings it gives are classes of their own (:class:`ConvergenceWarning`,
:class:`FrequencyWarning`, :class:`EventWarning`, :class:`DateFormatWarning`,
:class:`BacktestWarning`), to be filtered by class; its messages go through :mod:`logging`, to the
logger ``rizizadi_morvane`` (:mod:`rizizadi_morvane.logs`).
"""
from . import logs
from .batch import BatchResult, fit_predict_many
from .model import Forecaster, NotFittedError, carry_capacity_forward, make_future_dates
from .notices import BacktestWarning, ConvergenceWarning, DateFormatWarning, EventWarning, FrequencyWarning
from .results import FitInfo, FittedModel
from .definition import ModelDefinition

__all__ = ["BacktestWarning", "BatchResult", "ConvergenceWarning", "DateFormatWarning", "EventWarning", "FitInfo",
           "FittedModel", "Forecaster", "FrequencyWarning", "ModelDefinition", "NotFittedError",
           "carry_capacity_forward", "fit_predict_many", "make_future_dates"]
