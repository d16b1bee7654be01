"""The fitted-model family's base: what every fitted model offers, and `predict`'s plumbing.

Every fitted model (the decomposable model, :class:`~.results.FittedModel`; a weighted
combination of candidates, :class:`~.combination.Combination`; a classical method's fit,
:class:`~.classical.ClassicalModel`; and any of them wearing backtest-calibrated intervals,
:class:`~.calibration.Calibrated`) derives from :class:`FittedForecast`. The base answers
:meth:`FittedForecast.predict` for all of them: the settings that default to the definition's,
the levels and quantiles asked for (:mod:`.levels`), the dates to predict read and sorted, their
places on the axis of observations (:func:`.axis.on_observations`), the frame's columns in their
order, and the refusal of a forecast that is not finite. A subclass gives two things:

- :meth:`FittedForecast._point`: the point forecast and its components at the sorted rows, as
  columns (the date column first, yhat last);
- :meth:`FittedForecast._bounds`: the bounds of the central intervals at the widths asked for.

The facade, the command line, the batch, the backtests and the plots read fitted models through
this interface only; no class forwards attributes to another.
"""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from . import axis, tables
from .levels import Wanted, interval_columns, requested_levels

# Default of the prediction settings: take the definition's value.
FROM_DEFINITION = object()


@dataclass(frozen=True)
class Request:
    """What `predict` was asked for: the interval's probability `width`, the number of simulated
    paths `samples` (0: bounds equal to the forecast), the `seed`, and the further levels and
    quantiles (`wanted`)."""

    width: float
    samples: int
    seed: Any
    wanted: Wanted


@dataclass(frozen=True)
class Point:
    """A point forecast: its `columns` in the order of the frame (the date column first, yhat
    last), and whatever the subclass computed on the way that its bounds read (`state`)."""

    columns: Dict[str, np.ndarray]
    state: Any = None

    @property
    def yhat(self) -> np.ndarray:
        return self.columns["yhat"]


@dataclass(frozen=True)
class Bounds:
    """The intervals of a forecast: `lower` and `upper` at the width asked for, the trend's band
    (None for a model without a trend column), `at(width)`, the bounds of any other width, and
    the other components' bands by name (the columns `<name>_lower` and `<name>_upper`)."""

    lower: np.ndarray
    upper: np.ndarray
    trend: Optional[Tuple[np.ndarray, np.ndarray]]
    at: Callable[[float], Tuple[np.ndarray, np.ndarray]]
    components: Dict[str, Tuple[np.ndarray, np.ndarray]] = field(default_factory=dict)


def require_kind(record: Any, field: str, kinds: Any) -> None:
    """Refuse a record whose `field` is not of `kinds` (a record of the family built from a
    damaged file, say), with a TypeError naming both."""
    value = getattr(record, field)
    if not isinstance(value, kinds):
        names = " or ".join(k.__name__ for k in (kinds if isinstance(kinds, tuple) else (kinds,)))
        raise TypeError("a %s whose %s is a %s, not a %s" % (type(record).__name__, field, type(value).__name__,
                                                              names))


class FittedForecast:
    """A fitted model: what the facade and everything after a fit read.

    Attributes (given by each subclass)
    -----------------------------------
    definition : ModelDefinition
        What the user asked for.
    history : pandas.DataFrame
        The checked, sorted history.
    info
        How the fit ended (`fit_info_`): optimizer, status, status_message, n_iterations,
        objective, and how the intervals are made.
    n_rows_used : int
        The rows with a value, which the fit used.
    """

    # The columns that must be finite, checked once the forecast is made, and who refuses one
    # that is not.
    FINITE_COLUMNS: Tuple[str, ...] = ()
    REFUSED_BY = "the model"

    definition: Any
    history: pd.DataFrame
    info: Any

    # ---------------------------------------------------------------------------- forecasts

    def predict(self, df: Optional[pd.DataFrame] = None, intervals: bool = True,
                interval_width: Any = FROM_DEFINITION, uncertainty_samples: Any = FROM_DEFINITION,
                seed: Any = FROM_DEFINITION, levels: Optional[Sequence[float]] = None,
                quantiles: Optional[Sequence[float]] = None) -> pd.DataFrame:
        """The forecast, its components and its intervals at the dates of `df` (default: the
        history).

        With `intervals` False only the point forecast and its components are computed (the
        bound columns are left out). `interval_width`, `uncertainty_samples` and `seed` default
        to the definition's; `levels` (percent) and `quantiles` add further bounds
        (:mod:`.levels`). See :meth:`rizizadi_morvane.Forecaster.predict` for the columns.
        """
        definition = self.definition
        width = definition.interval_width if interval_width is FROM_DEFINITION else interval_width
        samples = definition.uncertainty_samples if uncertainty_samples is FROM_DEFINITION else uncertainty_samples
        seed = definition.seed if seed is FROM_DEFINITION else seed
        request = Request(width, samples, seed, requested_levels(width, levels, quantiles))
        future = self.rows_to_predict(df)
        dates = future[definition.date_column]
        if intervals:
            self._check_request(dates, request)
        point = self._point(future, dates)
        out = dict(point.columns)
        if intervals:
            bounds = self._bounds(point, request)
            if bounds.trend is not None:
                out["trend_lower"], out["trend_upper"] = bounds.trend
            for name, (lower, upper) in bounds.components.items():
                out["%s_lower" % name], out["%s_upper" % name] = lower, upper
            out["yhat_lower"], out["yhat_upper"] = bounds.lower, bounds.upper
            out.update(interval_columns(request.wanted, bounds.at, out["yhat"]))
        self._require_finite(out, dates)
        return pd.DataFrame(out)

    def rows_to_predict(self, df: Optional[pd.DataFrame]) -> pd.DataFrame:
        """The rows of `df` sorted by their dates (the history without `df`), their dates parsed
        and of the history's kind."""
        column = self.definition.date_column
        if df is None:
            return self.history
        future = tables.sorted_by_index(tables.dates_frame(df, column), column, check_duplicates=False)
        tables.check_same_axis(future[column], self.history[column], column)
        return future

    def observation_axis(self) -> Tuple[np.ndarray, float]:
        """The instants of the observations the fit used and their typical spacing, the axis on
        which :meth:`steps` places dates."""
        raise NotImplementedError

    def last_business_day(self) -> Optional[float]:
        """The day of the last observation (days since 1970 on the wall clock) when the
        observations are business days, whose steps after the end of the history then count
        business days; None otherwise."""
        return None

    def steps(self, dates: pd.Series) -> Tuple[np.ndarray, np.ndarray]:
        """For each date: the whole observations after the end of the history (0 within it;
        business days after business days, :func:`.axis.business_days_after`), and its position
        on the axis of observations (:func:`.axis.on_observations`)."""
        instants, spacing = self.observation_axis()
        last = self.last_business_day()
        after = None if last is None else axis.business_days_after(axis.seasonal_time(dates), last)
        return axis.on_observations(axis.instants(dates), instants, spacing, after)

    def _check_request(self, dates: pd.Series, request: Request) -> None:
        """Refuse intervals that cannot be made, before any work (nothing to check by default)."""

    def _point(self, future: pd.DataFrame, dates: pd.Series) -> Point:
        """The point forecast and its components at the sorted rows `future`."""
        raise NotImplementedError

    def _bounds(self, point: Point, request: Request) -> Bounds:
        """The intervals around `point` that `request` asks for."""
        raise NotImplementedError

    def _component_bands(self, point: Point, request: Request) -> Dict[str, Tuple[np.ndarray, np.ndarray]]:
        """The components' bands around `point` ('trend' among them) where the model knows the
        uncertainty of its components (the decomposable model's posterior approximation); none
        by default."""
        return {}

    def _require_finite(self, columns: Dict[str, np.ndarray], dates: pd.Series) -> None:
        """Refuse a forecast with an infinite or undefined value in :attr:`FINITE_COLUMNS` rather
        than return it."""
        for name in self.FINITE_COLUMNS:
            if name not in columns:
                continue
            bad = ~np.isfinite(columns[name])
            if bad.any():
                first = axis.display(dates.iloc[int(np.flatnonzero(bad)[0])])
                raise ValueError(self._not_finite(name, int(bad.sum()), len(bad), first))

    def _not_finite(self, name: str, bad: int, rows: int, first: str) -> str:
        """The message refusing a forecast whose column `name` is not finite on `bad` of `rows`
        rows, the first at `first`."""
        return ("%s cannot make this forecast: %s is not finite on %d of %d rows (the first at %s); "
                "forecast a shorter horizon" % (self.REFUSED_BY, name, bad, rows, first))

    def to_model_scale(self, values: np.ndarray) -> np.ndarray:
        """Values in the units of y on the scale the model's trend is on (the same scale but for
        a model with a transformation)."""
        return values

    def candidate_forecasts(self, df: Optional[pd.DataFrame] = None) -> pd.DataFrame:
        """Each candidate's own forecast (one column, 'model', for a single model)."""
        forecast = self.predict(df, intervals=False)
        column = self.definition.date_column
        return pd.DataFrame({column: forecast[column].to_numpy(), "model": forecast["yhat"].to_numpy()})

    # ------------------------------------------------------------------------ what it holds

    @property
    def model(self) -> Any:
        """The decomposable model whose parameters describe the fit."""
        raise ValueError("a %s holds no decomposable model" % type(self).__name__)

    @property
    def seasonalities(self) -> Dict[str, Any]:
        """The seasonalities that have a profile of one period (:meth:`seasonality_profile`)."""
        return {}

    def component_names(self) -> Tuple[str, ...]:
        """The forecast's components besides the trend, in the order of its columns."""
        return ()

    def component_mode(self, name: str) -> str:
        """'additive' or 'multiplicative': how component `name` enters the forecast."""
        return "additive"

    def component_kind(self, name: str) -> str:
        """'seasonality', 'regressor', 'event', 'holidays' or 'residual_ar'."""
        return "residual_ar" if name == "residual_ar" else "seasonality"

    def seasonality_profile(self, name: str, points: int = 200) -> pd.DataFrame:
        """One period of a seasonality."""
        raise ValueError("no seasonality named %r; the model has %s" % (name, list(self.seasonalities)))

    def holiday_effects(self) -> pd.DataFrame:
        """The fitted effect of each country holiday (no rows without any)."""
        return pd.DataFrame({"component": pd.Series([], dtype=object), "holiday": pd.Series([], dtype=object),
                             "effect": pd.Series([], dtype=float), "days": pd.Series([], dtype=np.int64)})

    def regressor_coefficients(self) -> pd.DataFrame:
        """The coefficient of each extra regressor with its standard error and interval (no rows
        for a model without a decomposable model's regressors)."""
        return pd.DataFrame({"regressor": pd.Series([], dtype=object), "mode": pd.Series([], dtype=object),
                             **{c: pd.Series([], dtype=float) for c in ("center", "scale", "coef", "std_err",
                                                                        "lower", "upper")}})

    def carry_capacity_forward(self, dates: pd.DataFrame) -> pd.DataFrame:
        """`dates` with the capacity of logistic growth filled in (unchanged without one)."""
        return dates

    def summary(self) -> str:
        """A few lines describing the fit."""
        raise NotImplementedError
