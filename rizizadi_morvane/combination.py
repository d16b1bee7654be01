"""The automatic mode's fitted model: weighted candidates and a calibrated interval.

:class:`AutoFit` implements the fitted-model interface (:class:`~.interface.FittedForecast`)
that a single model's :class:`~.results.FittedModel` implements: `predict` with every option,
the components, the candidates' own forecasts, the summary, what the plots read, the capacity.
It also stands for one model whose intervals are calibrated on its own backtest (a single
candidate named 'model'): its forecast and components are then that model's.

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
"""
from __future__ import annotations

import dataclasses
import time
from dataclasses import dataclass
from typing import Any, Dict, Optional, Sequence, Tuple, Union

import numpy as np
import pandas as pd

from . import axis, tables
from .calibration import Calibration, calibrate, history_errors
from .classical import ClassicalFit
from .components import Seasonality, observations_per_period
from .definition import ModelDefinition
from .levels import interval_columns, requested_levels
from .results import FROM_DEFINITION, FitInfo, FittedModel


@dataclass(frozen=True)
class Candidate:
    """One fitted candidate: its name, its definition (None for a classical method), its fit on
    the history (from row `first_row` of the observations on)."""

    name: str
    definition: Optional[ModelDefinition]
    fitted: Union[FittedModel, ClassicalFit]
    first_row: int = 0

    @property
    def classical(self) -> bool:
        return self.definition is None

    @property
    def info(self) -> FitInfo:
        if self.classical:
            # A grid search over the smoothing parameters: nothing to converge.
            return FitInfo("classical", 0, "converged", 0, 0.0, float("nan"))
        return self.fitted.info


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
    growth : float
        The interval's half-width grows as step^growth.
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
    growth: float = 0.5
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
class AutoFit:
    """The automatic mode's fitted model (or one model with backtest-calibrated intervals).

    Attributes
    ----------
    definition : ModelDefinition
        The definition the user gave.
    candidates : tuple of Candidate
    weights : numpy.ndarray
        The candidates' weights, summing to 1.
    calibration : Calibration
        The interval (see :mod:`.calibration`).
    info : AutoInfo
    floor : float or None
        The smallest value a positive series' combination forecasts.
    history : pandas.DataFrame
        The checked, sorted history.
    observed : Observations
        The rows with a value, their dates, values, spacing and seasonal lag.
    """

    definition: ModelDefinition
    candidates: Tuple[Candidate, ...]
    weights: np.ndarray
    calibration: Calibration
    info: AutoInfo
    floor: Optional[float]
    history: pd.DataFrame
    observed: Any

    # ------------------------------------------------------------------------ the interface

    @property
    def n_rows_used(self) -> int:
        return len(self.observed.rows)

    @property
    def model(self) -> FittedModel:
        """The decomposable model that describes the fit: the one model, or the decomposable
        candidate with the largest weight (its parameters, changepoints and noise scale are
        what `params_`, `changepoints_` and `sigma_obs_` report)."""
        chosen = [(w, i) for i, (w, c) in enumerate(zip(self.weights, self.candidates)) if not c.classical]
        if not chosen:
            raise ValueError("the automatic mode's combination holds no decomposable model, only %s"
                             % ", ".join(c.name for c in self.candidates))
        return self.candidates[max(chosen)[1]].fitted

    @property
    def combined(self) -> bool:
        return self.info.combined

    def component_names(self) -> Tuple[str, ...]:
        """The components of the forecast (besides the trend), in the order of its columns."""
        if not self.combined:
            return self.model.component_names()
        names = []
        for candidate in self.candidates:
            names += [n for n in self._candidate_component_names(candidate) if n not in names]
        return tuple(names)

    def component_mode(self, name: str) -> str:
        """'additive' or 'multiplicative': how component `name` enters the forecast (the
        combination's components are all in the units of y)."""
        return self.model.component_mode(name) if not self.combined else "additive"

    def component_kind(self, name: str) -> str:
        """What component `name` is: 'seasonality', 'regressor', 'event' (as in the candidates that
        have it), or 'residual_ar'."""
        if name == "residual_ar":
            return name
        for candidate in self.candidates:
            if not candidate.classical and name in candidate.fitted.component_names():
                return candidate.fitted.component_kind(name)
        return "seasonality"  # a classical candidate's seasonal part

    @property
    def seasonalities(self) -> Dict[str, Seasonality]:
        """The seasonalities with a profile of one period (:meth:`seasonality_profile`): the one
        model's; none for a combination, whose seasonal effects are shown over time."""
        return self.model.seasonalities if not self.combined else {}

    def seasonality_profile(self, name: str, points: int = 200) -> pd.DataFrame:
        if self.combined:
            raise ValueError("the automatic mode combines candidates whose seasonal shapes differ; its "
                             "seasonality %r is the column of that name in predict's output" % name)
        return self.model.seasonality_profile(name, points)

    def holiday_effects(self) -> pd.DataFrame:
        """The fitted effect of each country holiday in :attr:`model` (the one model, or the
        decomposable candidate with the largest weight); see
        :meth:`.results.FittedModel.holiday_effects`."""
        return self.model.holiday_effects()

    def carry_capacity_forward(self, dates: pd.DataFrame) -> pd.DataFrame:
        return self.model.carry_capacity_forward(dates)

    # ---------------------------------------------------------------------------- forecasts

    def predict(self, df: Optional[pd.DataFrame] = None, intervals: bool = True, interval_width: Any = FROM_DEFINITION,
                uncertainty_samples: Any = FROM_DEFINITION, seed: Any = FROM_DEFINITION,
                levels: Optional[Sequence[float]] = None, quantiles: Optional[Sequence[float]] = None
                ) -> pd.DataFrame:
        """The forecast at the dates of `df` (default: the history), its components and its
        calibrated intervals.

        Parameters are those of :meth:`.results.FittedModel.predict`. The intervals come from the
        backtest (see :mod:`.calibration`); `uncertainty_samples` 0 gives bounds equal to the
        forecast, as for a single model, and `seed` has nothing to draw (the intervals are not
        random).
        """
        definition = self.definition
        width = definition.interval_width if interval_width is FROM_DEFINITION else interval_width
        samples = definition.uncertainty_samples if uncertainty_samples is FROM_DEFINITION else uncertainty_samples
        wanted = requested_levels(width, levels, quantiles)
        future = self.history if df is None else tables.sorted_by_index(
            tables.require_frame(df), definition.date_column, check_duplicates=False)
        dates = future[definition.date_column]
        steps_after, positions = self._steps(dates)
        if self.combined:
            out = self._combined(future, dates, positions)
        else:
            out = self.model.predict(future, intervals=False)
            if self.floor is not None:
                out["yhat"] = np.maximum(out["yhat"].to_numpy(), self.floor)
        if intervals:
            yhat = out["yhat"].to_numpy()

            def bounds(w):
                if samples == 0:
                    return yhat.copy(), yhat.copy()
                lower, upper = self.calibration.bounds(yhat, steps_after, w)
                if self.floor is not None:
                    lower, upper = np.maximum(lower, self.floor), np.maximum(upper, self.floor)
                return lower, upper

            lower, upper = bounds(width)
            trend = out["trend"].to_numpy()
            # The trend's band is the forecast's, moved onto the trend (on the transformed scale
            # of one model with a transformation, where its trend is).
            forward = self.model.transform.forward if not self.combined else (lambda values: values)
            with np.errstate(divide="ignore", invalid="ignore"):
                below, above = forward(yhat) - forward(lower), forward(upper) - forward(yhat)
            below, above = np.where(np.isfinite(below), below, 0.0), np.where(np.isfinite(above), above, 0.0)
            out["trend_lower"], out["trend_upper"] = trend - below, trend + above
            out["yhat_lower"], out["yhat_upper"] = lower, upper
            for column, values in interval_columns(wanted, bounds, yhat).items():
                out[column] = values
        return out

    def candidate_forecasts(self, df: Optional[pd.DataFrame] = None) -> pd.DataFrame:
        """Each candidate's own forecast (in the units of y) at the dates of `df` (default: the
        history): the date column, then one column per candidate; rows before a candidate's
        window or first one-step forecast hold NaN."""
        definition = self.definition
        future = self.history if df is None else tables.sorted_by_index(
            tables.require_frame(df), definition.date_column, check_duplicates=False)
        dates = future[definition.date_column]
        steps_after, positions = self._steps(dates)
        out = {definition.date_column: dates.to_numpy()}
        for candidate in self.candidates:
            parts = self._candidate_parts(candidate, future, positions)
            out[candidate.name] = np.where(self._covers(candidate, positions), parts["yhat"], np.nan)
        return pd.DataFrame(out)

    def _steps(self, dates: pd.Series) -> Tuple[np.ndarray, np.ndarray]:
        """For each date: how many whole observations after the end of the history it lies, and
        its position on the axis of observations (:func:`.axis.on_observations`)."""
        observed = self.observed
        return axis.on_observations(axis.instants(dates), observed.instants, observed.spacing)

    def _covers(self, candidate: Candidate, positions: np.ndarray) -> np.ndarray:
        """Whether the candidate's fit stands behind its forecast at each position."""
        covered = positions >= candidate.first_row
        if candidate.classical:
            n = self.n_rows_used
            covered &= (positions >= n) | np.isfinite(candidate.fitted.fitted[np.clip(positions, 0, n - 1)])
        return covered

    def _seasonal_name(self) -> str:
        """The component a classical candidate's seasonal part joins: the seasonality whose
        period is the seasonal lag, else 'seasonal'."""
        lag = self.observed.season_length
        for candidate in self.candidates:
            if candidate.classical:
                continue
            for name, season in candidate.fitted.seasonalities.items():
                if round(observations_per_period(season.period, self.observed.spacing)) == lag:
                    return name
        return "seasonal"

    def _candidate_component_names(self, candidate: Candidate) -> Tuple[str, ...]:
        if candidate.classical:
            return (self._seasonal_name(),) if candidate.fitted.seasonal.m > 1 else ()
        names = candidate.fitted.component_names()
        return names + (("residual_ar",) if candidate.fitted.residual_ar is not None else ())

    def _candidate_parts(self, candidate: Candidate, future: pd.DataFrame, positions: np.ndarray) -> Dict[str, np.ndarray]:
        """The candidate's forecast at the rows of `future`, split into trend, components and
        residual_ar in the units of y (see the module's description), and yhat, their sum."""
        if candidate.classical:
            adjusted, seasonal = candidate.fitted.parts(positions)
            out = {"trend": adjusted}
            if candidate.fitted.seasonal.m > 1:
                out[self._seasonal_name()] = seasonal
            out["yhat"] = adjusted + seasonal
            return out
        fitted = candidate.fitted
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

    def _combined(self, future: pd.DataFrame, dates: pd.Series, positions: np.ndarray) -> pd.DataFrame:
        covers = np.array([self._covers(c, positions) for c in self.candidates])
        weights = np.where(covers, self.weights[:, None], 0.0)
        # A row that only candidates without weight cover (before the window of the one that
        # carries it all) takes them equally.
        weights = np.where(weights.sum(axis=0) > 0, weights, covers.astype(float))
        weights = weights / weights.sum(axis=0)
        names = self.component_names()
        sums = {name: np.zeros(len(future)) for name in ("trend",) + names}
        for candidate, w in zip(self.candidates, weights):
            parts = self._candidate_parts(candidate, future, positions)
            for name, values in parts.items():
                if name != "yhat":
                    sums[name] += w * np.where(w > 0, values, 0.0)
        residual = sums.pop("residual_ar", np.zeros(len(future)))
        out = {self.definition.date_column: dates.to_numpy(), "trend": sums.pop("trend")}
        out.update(sums)
        additive = np.sum([values for values in sums.values()], axis=0) if sums else np.zeros(len(future))
        out["additive_terms"] = additive
        out["multiplicative_terms"] = np.zeros(len(future))
        out["residual_ar"] = residual
        yhat = out["trend"] + additive + residual
        out["yhat"] = yhat if self.floor is None else np.maximum(yhat, self.floor)
        bad = ~np.isfinite(out["yhat"])
        if bad.any():
            raise ValueError("the automatic mode cannot make this forecast: yhat is not finite on %d of %d rows "
                             "(the first at %s); forecast a shorter horizon"
                             % (int(bad.sum()), len(bad), axis.display(dates.iloc[int(np.flatnonzero(bad)[0])])))
        return pd.DataFrame(out)

    # ---------------------------------------------------------------------------- reporting

    def summary(self) -> str:
        """The input (rows, gaps, history), the candidates (window, weight, backtest error,
        status) or the one model, and the intervals."""
        info, observed = self.info, self.observed
        history = self.history
        lines = []
        if not self.combined:
            lines += self.model.summary().splitlines()
            mae = info.backtest_mae[0]
            lines.append("backtest: %d cut-offs, horizon %d, MAE %s" % (
                len(info.cutoffs), info.horizon, "%.4g" % mae if np.isfinite(mae) else "-"))
        else:
            lines += [
                "rows used: %d of %d (%d without a value)" % (self.n_rows_used, len(history),
                                                             len(history) - self.n_rows_used),
                "history: %s to %s, seasonal lag %d observations" % (
                    axis.display(observed.dates.iloc[0]), axis.display(observed.dates.iloc[-1]),
                    observed.season_length),
                "automatic mode: %d candidates combined by inverse backtest error (%d cut-offs, horizon %d)"
                % (len(self.candidates), len(info.cutoffs), info.horizon),
            ]
            for candidate, weight, mae, status in zip(self.candidates, info.weights, info.backtest_mae,
                                                       info.statuses):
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
        calibration = self.calibration
        scale, quantile = calibration.scale(self.definition.interval_width)
        if calibration.errors:
            lines.append("intervals: calibrated on %d backtest errors (%s scale %.3g x step^%.2f, quantile %.3g)"
                         % (len(calibration.errors), "log" if calibration.relative else "relative", scale,
                            calibration.growth, quantile))
        else:
            lines.append("intervals: from the spread of the history's changes (too short for a backtest cut-off)")
        return "\n".join(lines)


def combine(definition: ModelDefinition, observed: Any, candidates: Sequence[Candidate],
            backtests: Sequence[Sequence[np.ndarray]], cuts: Sequence[int], horizon: int, weights: np.ndarray,
            mae: np.ndarray, floor: Optional[float], started: float, failures: Sequence[str] = (),
            outliers: Sequence[Any] = ()) -> AutoFit:
    """The fitted record of candidates (one or several) and their forecasts after each cut-off.

    The intervals are calibrated on the errors of the equal-weight combination of the candidates
    that forecast every cut-off: a weighted one was fitted to those same errors, so its errors
    are optimistic (a selection bias, the stronger the fewer the cut-offs). On the history they
    hold the share asked for of the combination's own errors there.

    Parameters
    ----------
    definition : ModelDefinition
        What the user asked for.
    observed : Observations
        The history's rows with a value (:class:`.fit.Observations`).
    candidates, backtests
        The fitted candidates, and each one's forecasts after each cut-off.
    cuts, horizon
        The cut-offs (numbers of training observations) and the backtest horizon.
    weights, mae
        The candidates' weights (summing to 1) and mean absolute backtest errors.
    floor : float or None
        The smallest value the combination forecasts (a positive series).
    started : float
        :func:`time.perf_counter` when the fit began.
    failures, outliers
        The candidates left out, with the reason; the dates left out of every fit.
    """
    y = observed.values
    backtest = np.array(backtests, dtype=float).reshape(len(candidates), len(cuts), horizon)
    actual = np.array([y[c:c + horizon] for c in cuts]).reshape(len(cuts), horizon)
    usable = np.isfinite(backtest).all(axis=(1, 2)) if backtest.size else np.ones(len(candidates), bool)
    equal = backtest[usable].mean(axis=0) if backtest.size and usable.any() else np.zeros((0, 0))
    if floor is not None and equal.size:
        equal = np.maximum(equal, floor)
    calibration = calibrate(y, equal, actual[:, :equal.shape[1]] if equal.size else equal, bool((y > 0).all()))
    info = AutoInfo(tuple(c.name for c in candidates), tuple(float(w) for w in weights),
                    tuple(float(m) for m in mae), tuple(observed.dates.iloc[c - 1] for c in cuts), horizon,
                    tuple(c.info for c in candidates), time.perf_counter() - started,
                    windows=tuple(c.first_row for c in candidates), failures=tuple(failures),
                    interval_method=calibration.method, growth=calibration.growth, outliers=tuple(outliers))
    combined = AutoFit(definition, tuple(candidates), np.asarray(weights, dtype=float), calibration, info, floor,
                       observed.history, observed)
    in_sample = combined.predict(observed.rows, intervals=False)["yhat"].to_numpy()
    return dataclasses.replace(combined, calibration=history_errors(calibration, y, in_sample))
