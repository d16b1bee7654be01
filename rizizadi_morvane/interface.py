"""The fitted-model interface: what a fitted Forecaster reads, whatever made the fit.

A single model's :class:`~.results.FittedModel` and the automatic mode's
:class:`~.combination.AutoFit` (which also stands for one model with backtest-calibrated
intervals) both implement :class:`FittedForecast`, each with its own methods: the facade, the
command line, the batch, the backtests and the plots use nothing else, and neither forwards
attributes to the other.
"""
from __future__ import annotations

from typing import Any, Dict, Optional, Sequence, Tuple

import pandas as pd

try:
    from typing import Protocol, runtime_checkable
except ImportError:  # pragma: no cover - Python 3.7 and before
    from typing_extensions import Protocol, runtime_checkable


@runtime_checkable
class FittedForecast(Protocol):
    """A fitted model.

    Attributes
    ----------
    definition : ModelDefinition
        What the user asked for.
    history : pandas.DataFrame
        The checked, sorted history.
    n_rows_used : int
        The rows with a value, which the fit used.
    info
        How the fit ended (`fit_info_`): optimizer, status, status_message, n_iterations,
        objective, and how the intervals are made.
    model : FittedModel
        The decomposable model whose parameters describe the fit (the one model, or the
        automatic mode's leading decomposable candidate).
    seasonalities : dict
        The seasonalities that have a profile of one period (:meth:`seasonality_profile`).
    """

    definition: Any
    history: pd.DataFrame
    info: Any

    @property
    def n_rows_used(self) -> int: ...

    @property
    def model(self) -> Any: ...

    @property
    def seasonalities(self) -> Dict[str, Any]: ...

    def predict(self, df: Optional[pd.DataFrame] = None, intervals: bool = True, interval_width: Any = ...,
                uncertainty_samples: Any = ..., seed: Any = ..., levels: Optional[Sequence[float]] = None,
                quantiles: Optional[Sequence[float]] = None) -> pd.DataFrame:
        """The forecast, its components and its intervals at the dates of `df`."""

    def candidate_forecasts(self, df: Optional[pd.DataFrame] = None) -> pd.DataFrame:
        """Each candidate's own forecast (one column, 'model', for a single model)."""

    def component_names(self) -> Tuple[str, ...]:
        """The forecast's components besides the trend."""

    def component_mode(self, name: str) -> str:
        """'additive' or 'multiplicative'."""

    def component_kind(self, name: str) -> str:
        """'seasonality', 'regressor', 'event' or 'residual_ar'."""

    def seasonality_profile(self, name: str, points: int = 200) -> pd.DataFrame:
        """One period of a seasonality."""

    def holiday_effects(self) -> pd.DataFrame:
        """The fitted effect of each country holiday."""

    def carry_capacity_forward(self, dates: pd.DataFrame) -> pd.DataFrame:
        """`dates` with the capacity of logistic growth filled in."""

    def summary(self) -> str:
        """A few lines describing the fit."""
