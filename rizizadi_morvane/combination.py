"""A weighted combination of fitted candidates: the automatic mode's fitted model.

:class:`Combination` is a member of the fitted-model family (:mod:`.forecast_base`): its point
forecast and components are the weighted sums of its candidates'; the automatic mode's result
wears intervals calibrated on the backtest errors (:class:`~.calibration.Calibrated`, made by
:func:`combine`).

A candidate (:class:`Candidate`) is a name, the first observation it was fitted from, its
fitted model, and its forecast split into trend, components and residual_ar in the units of y
at positions of the axis of observations: :class:`DecomposableCandidate` and
:class:`ClassicalCandidate` give them.

The combination's components are in the units of y and add up to its forecast:

    yhat = trend + additive_terms + residual_ar      (multiplicative_terms is 0)

Each candidate's forecast is split on its own scale into its trend, each component and its
residuals' continuation, and mapped back to the units of y one piece at a time (a piece's
share is what adding it changes in the mapped-back forecast: exact for the identity, telescoping
for a log or Box-Cox scale; a multiplicative component counts as its fraction of the trend).
The combination's trend and components are the weighted sums of the candidates' (a candidate
without a component adds 0 to it). A classical candidate's adjusted forecast counts as its
trend, its seasonal part as the seasonality whose period is the series' seasonal lag.

On the history, each row takes only the candidates fitted on it: one fitted on the latest
seasons takes no weight before its window, a classical method none before its first one-step
forecast; the weights of the others are scaled up to sum to 1.

The combination's components carry no bands (no ``trend_lower``, ``yearly_upper``, ...; only the
forecast's intervals): each is a weighted sum of candidates' pieces, some from classical methods
with no posterior, some mapped back from a log scale one piece at a time, and the candidates'
uncertainties about a shared history are not independent. The leading decomposable candidate's
bands scaled into the combination's units would describe that candidate, not the combination.
Its coefficient tables (``holiday_effects``, ``regressor_coefficients``) are those of
:attr:`Combination.model`, with their standard errors.
"""
from __future__ import annotations

import time
from dataclasses import dataclass
from typing import Any, Dict, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from . import axis, frequency
from .calibration import Calibrated, Calibration, backtest_calibration, wear
from .classical import CLASSICAL_INFO, ClassicalModel
from .definition import ModelDefinition
from .forecast_base import FittedForecast, Point, require_kind
from .results import FitInfo, FittedModel
from .seasonality_policy import observations_per_period

try:
    from typing import Protocol
except ImportError:  # pragma: no cover - Python 3.7 and before
    from typing_extensions import Protocol


class Candidate(Protocol):
    """What the combination reads of a candidate.

    Attributes
    ----------
    name : str
    first_row : int
        The first observation it was fitted from (0: the whole history).
    fitted : FittedForecast
        Its fit on the history (from `first_row` on).
    """

    name: str
    first_row: int
    fitted: Any

    @property
    def info(self) -> FitInfo:
        """How its fit ended."""

    @property
    def model(self) -> Optional[FittedModel]:
        """The decomposable model whose parameters describe it (None for another kind)."""

    def component_names(self, seasonal: str) -> Tuple[str, ...]:
        """Its components besides the trend; `seasonal` names a seasonal part that has no name of
        its own (the seasonality at the series' seasonal lag)."""

    def component_kind(self, name: str) -> Optional[str]:
        """What its component `name` is, or None when it has no such component."""

    def seasonality_at_lag(self, lag: int, spacing: float) -> Optional[str]:
        """The name of its seasonality of `lag` observations, if it has one."""

    def covers(self, positions: np.ndarray) -> np.ndarray:
        """Whether its fit stands behind its forecast at each position of the axis."""

    def parts(self, future: pd.DataFrame, positions: np.ndarray, seasonal: str) -> Dict[str, np.ndarray]:
        """Its forecast at the rows `future` (at `positions` of the axis), split into trend,
        components and residual_ar in the units of y, and yhat, their sum."""


@dataclass(frozen=True)
class _Fitted:
    """What a candidate holds: its name, its fit on the history from observation `first_row`
    on, of the kind `FITTED`."""

    name: str
    fitted: Any
    first_row: int = 0

    # The kind of fitted model the candidate holds.
    FITTED = FittedForecast

    def __post_init__(self):
        require_kind(self, "fitted", self.FITTED)


class DecomposableCandidate(_Fitted):
    """A decomposable model as a candidate: its forecast split on its own scale into trend, each
    component and the residuals' continuation, each mapped back to the units of y (see the
    module's description)."""

    FITTED = FittedModel

    @property
    def info(self) -> FitInfo:
        return self.fitted.info

    @property
    def model(self) -> FittedModel:
        return self.fitted

    def component_names(self, seasonal: str) -> Tuple[str, ...]:
        names = self.fitted.component_names()
        return names + (("residual_ar",) if self.fitted.residual_ar is not None else ())

    def component_kind(self, name: str) -> Optional[str]:
        return self.fitted.component_kind(name) if name in self.fitted.component_names() else None

    def seasonality_at_lag(self, lag: int, spacing: float) -> Optional[str]:
        for name, season in self.fitted.seasonalities.items():
            if round(observations_per_period(season.period, spacing)) == lag:
                return name
        return None

    def covers(self, positions: np.ndarray) -> np.ndarray:
        return positions >= self.first_row

    def parts(self, future: pd.DataFrame, positions: np.ndarray, seasonal: str) -> Dict[str, np.ndarray]:
        fitted = self.fitted
        scaled = fitted.predict(future, intervals=False)
        inverse = fitted.transform.inverse
        trend_z = scaled["trend"].to_numpy()
        level = trend_z.copy()
        mapped = inverse(level)
        out = {"trend": mapped}
        pieces = [(name, scaled[name].to_numpy() * (trend_z if fitted.component_mode(name) == "multiplicative"
                                                    else 1.0)) for name in fitted.component_names()]
        if "residual_ar" in scaled.columns:
            pieces.append(("residual_ar", scaled["residual_ar"].to_numpy()))
        for name, piece in pieces:
            level = level + piece
            after = inverse(level)
            out[name] = after - mapped
            mapped = after
        out["yhat"] = mapped
        return out


class ClassicalCandidate(_Fitted):
    """A classical method as a candidate: its seasonally adjusted forecast counts as its trend,
    its seasonal part as the seasonality at the series' seasonal lag; on the history it stands
    behind its one-step forecasts only."""

    FITTED = ClassicalModel

    @property
    def info(self) -> FitInfo:
        return CLASSICAL_INFO

    @property
    def model(self) -> None:
        return None

    def component_names(self, seasonal: str) -> Tuple[str, ...]:
        return (seasonal,) if self.fitted.fit.seasonal.m > 1 else ()

    def component_kind(self, name: str) -> Optional[str]:
        return None

    def seasonality_at_lag(self, lag: int, spacing: float) -> Optional[str]:
        return None

    def covers(self, positions: np.ndarray) -> np.ndarray:
        fit = self.fitted.fit
        return (positions >= self.first_row) & ((positions >= fit.n) |
                                                np.isfinite(fit.fitted[np.clip(positions, 0, fit.n - 1)]))

    def parts(self, future: pd.DataFrame, positions: np.ndarray, seasonal: str) -> Dict[str, np.ndarray]:
        adjusted, seasonal_part = self.fitted.fit.parts(positions)
        out = {"trend": adjusted}
        if self.fitted.fit.seasonal.m > 1:
            out[seasonal] = seasonal_part
        out["yhat"] = adjusted + seasonal_part
        return out


def profile_in_y(fitted: FittedModel, rows: pd.DataFrame) -> Dict[str, np.ndarray]:
    """Each component of a decomposable model (seasonalities, regressors, events) at `rows`, in
    the units of y: an additive one as it is, a multiplicative one times the trend. For a model
    fitted on its values as they are (no transform)."""
    point = fitted.predict(rows, intervals=False)
    trend = point["trend"].to_numpy()
    return {name: point[name].to_numpy() * (trend if fitted.component_mode(name) == "multiplicative" else 1.0)
            for name in fitted.component_names()}


@dataclass(frozen=True)
class SmoothedCandidate(ClassicalCandidate):
    """A decomposable model's components (its seasonal profile, regressors and events) with a
    classical method's level and slope: the method fitted to the series less those components
    (:func:`profile_in_y`). Where the model's changepoint trend extrapolates the slope of its last
    segment, the smoothed level follows where the series is, as a seasonal model whose level
    wanders would; the components are the model's own.

    Attributes
    ----------
    profile : FittedModel
        The decomposable model whose components are added to the method's forecast.
    """

    profile: Any = None

    def __post_init__(self):
        super().__post_init__()
        require_kind(self, "profile", FittedModel)

    def component_names(self, seasonal: str) -> Tuple[str, ...]:
        return self.profile.component_names()

    def component_kind(self, name: str) -> Optional[str]:
        return self.profile.component_kind(name) if name in self.profile.component_names() else None

    def parts(self, future: pd.DataFrame, positions: np.ndarray, seasonal: str) -> Dict[str, np.ndarray]:
        level, _ = self.fitted.fit.parts(positions)
        components = profile_in_y(self.profile, future)
        out = {"trend": level, **components}
        out["yhat"] = level + sum(components.values(), np.zeros(len(level)))
        return out


@dataclass(frozen=True)
class AutoInfo:
    """What the automatic mode chose and why.

    Attributes
    ----------
    candidates, weights, backtest_mae : tuple
        The candidates, their weights and mean absolute backtest errors (NaN without cut-offs).
    cutoffs : tuple
        The last training date of each cut-off.
    horizon : int
        The backtest horizon, in observations.
    fits : tuple of FitInfo
        How each candidate's fit on the history ended.
    seconds : float
        The time of the whole mode.
    windows : tuple of int
        The first observation each candidate was fitted from (0: the whole history).
    failures : tuple of str
        Candidates left out because they could not be fitted, with the reason.
    interval_method : str
        'backtest' (calibrated on the backtest errors) or 'history' (too short for a cut-off:
        from the spread of the history's changes).
    horizon_exponent : float
        The interval's half-width grows as step^horizon_exponent.
    outliers : tuple
        The dates of the values left out of every candidate's fit as gross outliers.
    """

    candidates: Tuple[str, ...]
    weights: Tuple[float, ...]
    backtest_mae: Tuple[float, ...]
    cutoffs: Tuple[object, ...]
    horizon: int
    fits: Tuple[FitInfo, ...]
    seconds: float = 0.0
    windows: Tuple[int, ...] = ()
    failures: Tuple[str, ...] = ()
    interval_method: str = "backtest"
    horizon_exponent: float = 0.5
    outliers: Tuple[object, ...] = ()

    @property
    def combined(self) -> bool:
        return self.candidates != ("model",)

    @property
    def optimizer(self) -> str:
        """'auto' for a combination; the optimizer of the one model otherwise."""
        return "auto" if self.combined else self.fits[0].optimizer

    @property
    def statuses(self) -> Tuple[int, ...]:
        return tuple(f.status for f in self.fits)

    @property
    def status(self) -> int:
        """0 when every candidate's fit converged, else the first other status."""
        return next((s for s in self.statuses if s != 0), 0)

    @property
    def status_message(self) -> str:
        unconverged = [(n, f) for n, f in zip(self.candidates, self.fits) if f.status != 0]
        if not unconverged:
            return "converged"
        return "; ".join("%s: %s" % (n, f.status_message) for n, f in unconverged)

    @property
    def n_iterations(self) -> int:
        return sum(f.n_iterations for f in self.fits)

    @property
    def settings(self) -> Optional[Dict[str, Any]]:
        """The options the data chose for the one model, or for the automatic mode's 'default'
        candidate (:mod:`.selection`); None when none were chosen."""
        return next((f.settings for f in self.fits if getattr(f, "settings", None) is not None), None)

    @property
    def evidence(self) -> Any:
        """Why those settings (:class:`.selection.Evidence`); None when none were chosen."""
        return next((f.evidence for f in self.fits if getattr(f, "evidence", None) is not None), None)

    @property
    def fell_back(self) -> bool:
        """Whether the first optimizer of any candidate's fit ended without converging."""
        return any(f.fell_back for f in self.fits)

    @property
    def objective(self) -> float:
        """The minus log posterior of the decomposable candidate with the largest weight (of the
        one model when not combined)."""
        fitted = [(w, f.objective) for w, f in zip(self.weights, self.fits) if f.optimizer != "classical"]
        return max(fitted)[1] if fitted else float("nan")

    @property
    def objectives(self) -> Tuple[float, ...]:
        """Each candidate's minus log posterior (NaN for a classical method)."""
        return tuple(f.objective for f in self.fits)


@dataclass(frozen=True)
class Combination(FittedForecast):
    """Weighted candidates: the automatic mode's point forecast and components.

    Attributes
    ----------
    definition : ModelDefinition
        The definition the user gave.
    candidates : tuple of Candidate
    weights : numpy.ndarray
        The candidates' weights, summing to 1.
    info : AutoInfo
    history : pandas.DataFrame
        The checked, sorted history.
    observed : Observations
        The rows with a value, their dates, values, spacing and seasonal lag.
    """

    definition: ModelDefinition
    candidates: Tuple[Any, ...]
    weights: np.ndarray
    info: AutoInfo
    history: pd.DataFrame
    observed: Any

    FINITE_COLUMNS = ("yhat",)
    REFUSED_BY = "the automatic mode"

    def __post_init__(self):
        for candidate in self.candidates:
            if not isinstance(candidate, (DecomposableCandidate, ClassicalCandidate)):
                raise TypeError("a Combination whose candidate is a %s" % type(candidate).__name__)

    @property
    def n_rows_used(self) -> int:
        return len(self.observed.rows)

    @property
    def model(self) -> FittedModel:
        """The decomposable candidate with the largest weight (its parameters, changepoints and
        noise scale are what `params_`, `changepoints_` and `sigma_obs_` report)."""
        chosen = [(w, i) for i, (w, c) in enumerate(zip(self.weights, self.candidates)) if c.model is not None]
        if not chosen:
            raise ValueError("the automatic mode's combination holds no decomposable model, only %s"
                             % ", ".join(c.name for c in self.candidates))
        return self.candidates[max(chosen)[1]].model

    def observation_axis(self) -> Tuple[np.ndarray, float]:
        return self.observed.instants, self.observed.spacing

    def last_business_day(self) -> Optional[float]:
        observed = self.observed
        return observed.seasonal_time[-1] if observed.sampling.business_days else None

    def component_names(self) -> Tuple[str, ...]:
        """The components of the forecast (besides the trend), in the order of its columns."""
        names = []
        seasonal = self._seasonal_name()
        for candidate in self.candidates:
            names += [n for n in candidate.component_names(seasonal) if n not in names]
        return tuple(names)

    def component_kind(self, name: str) -> str:
        """What component `name` is: 'seasonality', 'regressor', 'event' (as in the candidates that
        have it), or 'residual_ar'."""
        if name == "residual_ar":
            return name
        kinds = (candidate.component_kind(name) for candidate in self.candidates)
        return next((kind for kind in kinds if kind is not None), "seasonality")

    def seasonality_profile(self, name: str, points: int = 200) -> pd.DataFrame:
        """One period of the combination's seasonality `name`: the weighted sum of the
        candidates' (the column `name` of :meth:`predict`, in the units of y) at the dates of the
        first period after the history, at the history's frequency; the candidates' shapes
        differ, and so may their seasonal parts from one period to the next (a multiplicative
        seasonality grows with the level), so this is the shape the forecast starts with.

        Returns
        -------
        pandas.DataFrame
            `days` (the phase within the period, from the epoch's phase 0, as a single model's
            profile has it; steps for a numeric index) and `value`, one row per observation of
            that period, by phase. `points` has no effect: the profile is at the observations'
            own dates (a classical candidate forecasts nothing between them). Its
            ``attrs["period"]`` is the period.
        """
        period = self._periods().get(name)
        if period is None:
            raise ValueError("no seasonality named %r; the automatic mode's are %s" % (name, list(self._periods())))
        observed, column = self.observed, self.definition.date_column
        count = max(int(np.ceil(observations_per_period(period, observed.spacing))), 1)
        dates = self.carry_capacity_forward(frequency.future_dates(self, count))
        last = self.history.iloc[-1]
        for needed in self.definition.future_columns:  # at the values the history ends with
            dates[needed] = last[needed]
        values = self.predict(dates, intervals=False)
        phase = np.mod(axis.seasonal_time(values[column]), period)
        order = np.argsort(phase, kind="stable")
        profile = pd.DataFrame({"days": phase[order], "value": values[name].to_numpy()[order]})
        profile.attrs["period"] = period
        return profile

    def _periods(self) -> Dict[str, float]:
        """The period (days, or steps of a numeric index) of each seasonality of the combination:
        the candidates' own, and the seasonal lag's for a classical candidate's seasonal part."""
        periods = {}
        for candidate in self.candidates:
            model = candidate.model
            if model is not None:
                periods.update({name: season.period for name, season in model.seasonalities.items()})
        seasonal = self._seasonal_name()
        if seasonal in self.component_names() and seasonal not in periods:
            periods[seasonal] = self.observed.season_length * self.observed.spacing
        return {name: period for name, period in periods.items() if name in self.component_names()}

    def holiday_effects(self) -> pd.DataFrame:
        """The fitted effect of each country holiday in :attr:`model`; see
        :meth:`.results.FittedModel.holiday_effects`."""
        return self.model.holiday_effects()

    def regressor_coefficients(self) -> pd.DataFrame:
        """The regressors' coefficients in :attr:`model`; see
        :meth:`.results.FittedModel.regressor_coefficients`."""
        return self.model.regressor_coefficients()

    def carry_capacity_forward(self, dates: pd.DataFrame) -> pd.DataFrame:
        return self.model.carry_capacity_forward(dates)

    def _seasonal_name(self) -> str:
        """The component a seasonal part without a name joins: the seasonality whose period is
        the seasonal lag, else 'seasonal'."""
        observed = self.observed
        names = (c.seasonality_at_lag(observed.season_length, observed.spacing) for c in self.candidates)
        return next((name for name in names if name is not None), "seasonal")

    def _point(self, future: pd.DataFrame, dates: pd.Series) -> Point:
        _, positions = self.steps(dates)
        covers = np.array([c.covers(positions) for c in self.candidates])
        weights = np.where(covers, self.weights[:, None], 0.0)
        # A row that only candidates without weight cover (before the window of the one that
        # carries it all) takes them equally.
        weights = np.where(weights.sum(axis=0) > 0, weights, covers.astype(float))
        weights = weights / weights.sum(axis=0)
        names = self.component_names()
        seasonal = self._seasonal_name()
        sums = {name: np.zeros(len(future)) for name in ("trend",) + names}
        for candidate, w in zip(self.candidates, weights):
            if not (w > 0).any():
                continue  # a candidate without weight on these rows adds nothing: not even computed
            for name, values in candidate.parts(future, positions, seasonal).items():
                if name != "yhat":
                    sums[name] += w * np.where(w > 0, values, 0.0)
        residual = sums.pop("residual_ar", np.zeros(len(future)))
        out = {self.definition.date_column: dates.to_numpy(), "trend": sums.pop("trend")}
        out.update(sums)
        additive = np.sum([values for values in sums.values()], axis=0) if sums else np.zeros(len(future))
        out["additive_terms"] = additive
        out["multiplicative_terms"] = np.zeros(len(future))
        out["residual_ar"] = residual
        out["yhat"] = out["trend"] + additive + residual
        return Point(out)

    def candidate_forecasts(self, df: Optional[pd.DataFrame] = None) -> pd.DataFrame:
        """Each candidate's own forecast (in the units of y) at the dates of `df` (default: the
        history): the date column, then one column per candidate; rows before a candidate's
        window or first one-step forecast hold NaN."""
        future = self.rows_to_predict(df)
        dates = future[self.definition.date_column]
        _, positions = self.steps(dates)
        seasonal = self._seasonal_name()
        out = {self.definition.date_column: dates.to_numpy()}
        for candidate in self.candidates:
            parts = candidate.parts(future, positions, seasonal)
            out[candidate.name] = np.where(candidate.covers(positions), parts["yhat"], np.nan)
        return pd.DataFrame(out)

    def summary(self) -> str:
        """The input (rows, gaps, history) and the candidates (window, weight, backtest error,
        status)."""
        info, observed, history = self.info, self.observed, self.history
        lines = [
            "rows used: %d of %d (%d without a value)" % (self.n_rows_used, len(history),
                                                         len(history) - self.n_rows_used),
            "history: %s, seasonal lag %d observations" % (axis.display_range(observed.dates),
                                                            observed.season_length),
            "automatic mode: %d candidates combined by squared inverse backtest error (%d cut-offs, horizon %d)"
            % (len(self.candidates), len(info.cutoffs), info.horizon),
        ]
        for candidate, weight, mae, status in zip(self.candidates, info.weights, info.backtest_mae, info.statuses):
            window = ("all rows" if candidate.first_row == 0 else "from %s" % axis.display(
                observed.dates.iloc[candidate.first_row]))
            lines.append("  %-12s weight %.3f, backtest MAE %s, %s, status %d"
                         % (candidate.name, weight, "%.4g" % mae if np.isfinite(mae) else "-", window, status))
        for failure in info.failures:
            lines.append("  left out: %s" % failure)
        if info.outliers:
            lines.append("gross outliers left out of the fits: %d (%s)" % (
                len(info.outliers), ", ".join(axis.display(d) for d in info.outliers[:5])
                + (", ..." if len(info.outliers) > 5 else "")))
        return "\n".join(lines)


def equal_weight_forecasts(backtest: np.ndarray) -> np.ndarray:
    """The equal-weight combination (cut-offs x steps) of the candidates whose forecasts after
    every cut-off are finite (`backtest`: candidates x cut-offs x steps); empty without any."""
    usable = np.isfinite(backtest).all(axis=(1, 2)) if backtest.size else np.ones(len(backtest), bool)
    return backtest[usable].mean(axis=0) if backtest.size and usable.any() else np.zeros((0, 0))


def backtest_record(candidates: Sequence[Candidate], weights: np.ndarray, mae: np.ndarray, observed: Any,
                    cuts: Sequence[int], horizon: int, calibration: Calibration, started: float,
                    failures: Sequence[str] = (), outliers: Sequence[Any] = ()) -> AutoInfo:
    """The record (`fit_info_`) of candidates fitted and backtested at the cut-offs `cuts`."""
    return AutoInfo(tuple(c.name for c in candidates), tuple(float(w) for w in weights),
                    tuple(float(m) for m in mae), tuple(observed.dates.iloc[c - 1] for c in cuts), horizon,
                    tuple(c.info for c in candidates), time.perf_counter() - started,
                    windows=tuple(c.first_row for c in candidates), failures=tuple(failures),
                    interval_method=calibration.method, horizon_exponent=calibration.horizon_exponent,
                    outliers=tuple(outliers))


def combine(definition: ModelDefinition, observed: Any, candidates: Sequence[Candidate], backtest: np.ndarray,
            actual: np.ndarray, cuts: Sequence[int], weights: np.ndarray, mae: np.ndarray, floor: Optional[float],
            started: float, failures: Sequence[str] = (), outliers: Sequence[Any] = (),
            calibration_cutoffs: Optional[int] = None) -> Calibrated:
    """The combination of candidates, wearing intervals calibrated on their backtest.

    The intervals are calibrated on the errors of the equal-weight combination of the candidates
    that forecast every cut-off: a weighted one was fitted to those same errors, so its errors
    are optimistic (a selection bias, the stronger the fewer the cut-offs). On the history they
    hold the share asked for of the combination's own errors.

    Parameters
    ----------
    definition : ModelDefinition
        What the user asked for.
    observed : Observations
        The history's rows with a value (:class:`.fit.Observations`).
    candidates : sequence of Candidate
        The fitted candidates.
    backtest, actual : numpy.ndarray
        Their forecasts after each cut-off and the values forecast
        (:func:`.rolling.backtest_arrays`).
    cuts : sequence of int
        The cut-offs (numbers of training observations).
    weights, mae
        The candidates' weights (summing to 1) and mean absolute backtest errors.
    floor : float or None
        The smallest value the combination forecasts (a positive series).
    started : float
        :func:`time.perf_counter` when the fit began.
    failures, outliers
        The candidates left out, with the reason; the dates left out of every fit.
    calibration_cutoffs : int, optional
        Calibrate on the last this many cut-offs only (all without it): those nearest the end
        of the history, whose errors are most like the forecast's.
    """
    last = slice(-calibration_cutoffs, None) if calibration_cutoffs else slice(None)
    calibration = backtest_calibration(observed.values, equal_weight_forecasts(backtest[:, last]), actual[last],
                                       floor)
    info = backtest_record(candidates, weights, mae, observed, cuts, actual.shape[1], calibration, started,
                           failures, outliers)
    combination = Combination(definition, tuple(candidates), np.asarray(weights, dtype=float), info,
                              observed.history, observed)
    return wear(definition, combination, calibration, observed, floor)
