"""The fitted-model interface: what a fitted Forecaster reads, whatever made the fit.

Every fitted model derives from :class:`~.forecast_base.FittedForecast`, which offers the whole
interface (`definition`, `history`, `info`, `n_rows_used`, `model`, `seasonalities`, `predict`,
`candidate_forecasts`, `component_names`, `component_mode`, `component_kind`,
`seasonality_profile`, `holiday_effects`, `carry_capacity_forward`, `summary`) with defaults
where a kind of model has nothing special: the decomposable model
(:class:`~.results.FittedModel`), the combination of candidates
(:class:`~.combination.Combination`), a classical method's fit
(:class:`~.classical.ClassicalModel`), and any of them wearing calibrated intervals
(:class:`~.calibration.Calibrated`). The facade, the command line, the batch, the backtests and
the plots use nothing else.
"""
from .forecast_base import FittedForecast

__all__ = ["FittedForecast"]
