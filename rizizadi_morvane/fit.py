"""Fitting one model: a table and a definition in, one fitted-model record out.

The callers reach it through the one door into fitting, :func:`.fitting.fit_definition`, which
also refits it at backtest cut-offs (:mod:`.rolling`) and fits the automatic mode's candidates
with it (:mod:`.automatic`).

The stages, in the order data flows through them:

1. the history is checked and sorted, and the rows with a value picked (:func:`prepare_history`);
2. the scaling, the built-in seasonalities (:mod:`.seasonality_policy`, from how the rows are
   sampled) and the changepoints are chosen from those rows;
3. the components are placed in the design and build their columns once: the seasonalities
   travel to the native core as periods, orders and conditions (it builds their Fourier
   columns itself), the regressors and events as data columns;
4. the optimizer policy (:func:`run_optimizers`) finds the MAP parameters from a starting
   point taken from the data (:func:`starting_point`);
5. the posterior's normal approximation at the MAP is taken from the second-order solver's last
   Hessian, or built once when another optimizer's point was kept (:mod:`.posterior`);
6. everything is gathered in a :class:`~rizizadi_morvane.results.FittedModel`.

Scaling, chosen from the rows used for fitting:

- time: t = (ds - first date) / (last date - first date), so the history runs from 0 to 1;
- values: y_scaled = y / max|y| (logistic growth: the capacity is divided by the same number);
- seasonal time axis: days since 1970-01-01, so that periods are in days.
"""
from __future__ import annotations

import dataclasses
import functools
import logging
import time
from dataclasses import dataclass
from types import ModuleType
from typing import AbstractSet, Any, Dict, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

import _rizizadi_morvane_second_order as second_order_solver
import rizizadi_morvane_cpp as core

from . import axis, frequency, logs, notices, tables
from .notices import ConvergenceWarning, EventWarning
from .components import Rows, Seasonality, Term, place
from .posterior import approximate
from .residuals import fit_continuation, last_piece_start
from .resources import available_memory
from .results import FitInfo, FittedModel, OptimizerRun, Scaling
from .definition import ModelDefinition
from .seasonality_policy import Sampling, built_in_seasonalities, check_periods, stated_season
from .transforms import Transform, fit_transform
from .trend import GROWTH_CODES, starting_trend, trend

LOGGER = logging.getLogger(__name__)

# Under the 'lbfgs' policy, fits with fewer observations than this use the Newton method, larger
# ones L-BFGS-B.
NEWTON_BELOW = 100


def fit(definition: ModelDefinition, df: pd.DataFrame, verbose: bool = False, warn: bool = True,
        start: Optional[np.ndarray] = None) -> FittedModel:
    """Fit the model `definition` to a table of dates and values.

    Parameters
    ----------
    definition : ModelDefinition
    df : pandas.DataFrame
        Columns `definition.date_column` and `definition.value_column`, plus the capacity for logistic
        growth, every extra regressor and every condition column. Rows are sorted by date;
        rows with a missing value are left out of the fit.
    verbose : bool
        Log the optimizers' reports at INFO (else at DEBUG) on the package's logger
        (:mod:`.logs`).
    warn : bool
        Emit a :class:`ConvergenceWarning` when the optimizers end with a status other than 0
        (the batch records the status instead).
    start : numpy.ndarray, optional
        A starting parameter vector (say, the parameters of a fit of the same model to a
        longer or shorter history); used when its length fits the model, ignored otherwise.

    Returns
    -------
    FittedModel
    """
    history, used = prepare_history(definition, df, warn=warn)
    return fit_observations(definition, Observations.of(definition, history, used), verbose=verbose, warn=warn,
                            start=start)


@dataclass(frozen=True)
class Observations:
    """The rows a fit uses (sorted, checked, every one with a value) and what every fit of them
    computes first: their dates, instants, seasonal times, values, spacing and seasonal lag
    (the stated frequency's spacing and the stated season, `freq` and `stated_season`, where
    the model states them).

    Several fits of the same rows (the candidates of the automatic mode) or of their first rows
    (its cut-offs, :meth:`head`) share one.
    """

    history: pd.DataFrame
    rows: pd.DataFrame
    dates: pd.Series
    instants: np.ndarray
    seasonal_time: np.ndarray
    values: np.ndarray
    spacing: float
    season_length: int
    freq: Any = None
    stated_season: Optional[int] = None

    @classmethod
    def of(cls, definition: ModelDefinition, history: pd.DataFrame, used: np.ndarray) -> "Observations":
        rows = history if used.all() else history.loc[used].reset_index(drop=True)
        dates = rows[definition.date_column]
        seasonal_time = axis.seasonal_time(dates)
        instants = axis.instants(dates)
        sampling = sampling_of(instants, seasonal_time, definition.freq, definition.season_length)
        return cls(history, rows, dates, instants, seasonal_time,
                   rows[definition.value_column].to_numpy(dtype=float), sampling.spacing, sampling.seasonal_lag,
                   definition.freq, definition.season_length)

    @functools.cached_property
    def sampling(self) -> Sampling:
        """How the observations are sampled: what the built-in seasonalities are chosen from."""
        return sampling_of(self.instants, self.seasonal_time, self.freq, self.stated_season, self.spacing)

    @functools.cached_property
    def elapsed(self) -> np.ndarray:
        """Each observation's time since the first: seconds for dates (exact whatever their unit,
        :func:`.axis.elapsed`), steps for numbers."""
        return axis.elapsed(self.instants, self.instants[0])

    def head(self, n: int) -> "Observations":
        """The first `n` observations, as the history of a fit (spacing and lag recomputed)."""
        return self._part(slice(0, n))

    def tail(self, n: int) -> "Observations":
        """The last `n` observations, as the history of a fit."""
        return self._part(slice(len(self.rows) - n, len(self.rows)))

    def _part(self, rows_wanted: slice) -> "Observations":
        rows = self.rows.iloc[rows_wanted].reset_index(drop=True)
        dates = self.dates.iloc[rows_wanted].reset_index(drop=True)
        seasonal_time, instants = self.seasonal_time[rows_wanted], self.instants[rows_wanted]
        sampling = sampling_of(instants, seasonal_time, self.freq, self.stated_season)
        part = Observations(rows, rows, dates, instants, seasonal_time, self.values[rows_wanted], sampling.spacing,
                            sampling.seasonal_lag, self.freq, self.stated_season)
        part.__dict__["sampling"] = sampling  # what the cached property would measure again
        return part


def gaps_of(instants: np.ndarray) -> np.ndarray:
    """:func:`.axis.gaps` of observations from their instants (:func:`.axis.instants`): the
    positive differences between consecutive sorted ones, in days for dates, steps for numbers."""
    if instants.dtype.kind == "M":
        found = axis.steps(np.sort(instants)) / axis.SECONDS_PER_DAY
    else:
        found = np.diff(np.sort(instants))
    return found[found > 0]


def sampling_of(instants: np.ndarray, seasonal_time: np.ndarray, freq: Any = None, season_length: Optional[int] = None,
                spacing: Optional[float] = None) -> Sampling:
    """:meth:`.seasonality_policy.Sampling.of` of observations from their instants and seasonal
    times, without their dates (a part of a history: its arrays are slices of the whole's)."""
    return Sampling.of_gaps(instants.dtype.kind == "M", gaps_of(instants), seasonal_time, len(instants), spacing,
                            freq, season_length)


def fit_observations(definition: ModelDefinition, observed: Observations, verbose: bool = False, warn: bool = True,
                     start: Optional[np.ndarray] = None, newton_below: int = NEWTON_BELOW) -> FittedModel:
    """:func:`fit` on observations already prepared (see :class:`Observations`); `newton_below` is
    the optimizer policy's threshold (:func:`run_optimizers`)."""
    prepared = prepare_fit(definition, observed, warn=warn)
    native: Dict[str, Any] = {}
    params, info = run_optimizers(prepared.starting_point(start), prepared.inputs, verbose=verbose,
                                  newton_below=newton_below, policy=definition.optimizer, keep=native)
    posterior = approximate(params, prepared.inputs, second_order_solver, native.get("posterior"), info.status)
    if definition.interval_method == "posterior":
        info = dataclasses.replace(
            info, interval_method="posterior" if posterior.available else "simulation",
            interval_note="" if posterior.available else
            "no parameter uncertainty in the intervals: %s" % posterior.note)
    if warn and info.status != 0:
        notices.warn("the fit ended with status %d (%s) after %d iterations of %s%s; the parameters are the best "
                     "point it reached" % (info.status, info.status_message, info.n_iterations, info.optimizer,
                                           " (after %s)" % info.describe_fallbacks() if info.fell_back else ""),
                     ConvergenceWarning)
    params.setflags(write=False)
    fitted = FittedModel(definition=definition, params=params, scaling=prepared.scaling,
                         changepoints=prepared.changepoints, terms=prepared.terms, history=observed.history,
                         n_rows_used=len(observed.rows), inputs=prepared.inputs, info=info,
                         transform=prepared.transform, step=prepared.step, season_length=prepared.season_length,
                         business_days=prepared.sampling.business_days, posterior=posterior)
    if definition.residual_ar is not None:
        residuals = prepared.inputs["y_scaled"] - fitted.point_scaled(observed.rows)
        residual_ar = fit_continuation(residuals, definition.residual_ar, prepared.season_length,
                                       last_piece_start(prepared.inputs["t"], prepared.inputs["changepoints_t"]))
        fitted = dataclasses.replace(fitted, residual_ar=residual_ar)
    return fitted


@dataclass(frozen=True)
class PreparedFit:
    """A model's fit of some observations up to its optimizers: what :func:`prepare_fit` finds
    from the definition and the rows, and the fitted-model record keeps.

    Attributes
    ----------
    definition : ModelDefinition
    scaling : Scaling
        Time origin and span, and the value scale, of these observations.
    transform : Transform
        The transformation of the values, fitted to them.
    terms : tuple of Term
        The components in design order, with the statistics measured on these rows.
    inputs : dict
        The native optimizers' keyword arguments (without `params`); without the design's
        ingredients (conditions and data columns) when it was prepared for the refits of
        :mod:`.refits`, which hold them for every row.
    step : float
        The scaled time of one observation.
    sampling : Sampling
        How the observations are sampled.
    observed : Observations
        The observations prepared for (or a part of a history, :class:`.refits.Part`).
    changepoint_positions : numpy.ndarray, optional
        The observations that the changepoints fall on, by position; None for explicit ones,
        `explicit_changepoints`.
    changepoints : pandas.Series
        The changepoint dates.
    """

    definition: ModelDefinition
    scaling: Scaling
    transform: Transform
    terms: Tuple[Term, ...]
    inputs: Dict[str, Any]
    step: float
    sampling: Sampling
    observed: Any
    changepoint_positions: Optional[np.ndarray] = None
    explicit_changepoints: Optional[pd.Series] = None

    @property
    def season_length(self) -> int:
        return self.sampling.seasonal_lag

    @functools.cached_property
    def changepoints(self) -> pd.Series:
        """The changepoint dates: the explicit ones, or the observations' dates at their positions."""
        if self.explicit_changepoints is not None:
            return self.explicit_changepoints
        dates = self.observed.dates
        if not len(self.changepoint_positions):
            return pd.Series([], dtype=dates.dtype)
        return pd.Series(dates.array[self.changepoint_positions])

    def starting_point(self, start: Optional[np.ndarray] = None) -> np.ndarray:
        """Where the optimizers start: `start` when it is a finite vector of the model's length (the
        fit of a longer or shorter history, say), else :func:`starting_point` from the data."""
        inputs = self.inputs
        if start is None or len(start) != len(inputs["changepoints_t"]) + len(inputs["sigmas"]) + 3 \
                or not np.isfinite(start).all():
            return starting_point(self.definition.growth, inputs)
        return np.array(start, dtype=float)


def prepare_fit(definition: ModelDefinition, observed: Observations, warn: bool = True,
                design: bool = True) -> PreparedFit:
    """Everything a fit of `observed` finds before its optimizers: the scaling, the transform, the
    built-in seasonalities, the terms and their statistics, the changepoints, and the native inputs.

    Parameters
    ----------
    definition : ModelDefinition
    observed : Observations
        The rows to fit (or a part of a history with the same members, :class:`.refits.Part`).
    warn : bool
        Warn of events with no day within the rows (:class:`EventWarning`).
    design : bool
        Build the conditions and data columns into the native inputs; without them, for refits
        whose design holds every row's already (:mod:`.refits`).

    Raises
    ------
    ValueError
        Rows that cannot be fitted as the definition asks (all on one date, values below 0 for a
        positive model, a seasonality the rows cannot carry, ...), naming the option or column.
    """
    instants, elapsed = observed.instants, observed.elapsed
    # In seconds for dates (steps for numbers), exact whatever the unit of the dates: a span
    # in nanoseconds overflows beyond 292 years.
    span = float(elapsed[-1])
    calendar = instants.dtype.kind == "M"
    if not span > 0:
        raise ValueError("column %r: the usable rows all fall on %s; at least two different %s are needed to fit"
                         % (definition.date_column, axis.display(observed.dates.iloc[0]),
                            "dates" if calendar else "values"))
    check_positive(definition, observed.values)
    sampling = observed.sampling
    spacing, season_length = sampling.spacing, sampling.seasonal_lag
    transform = fit_transform(definition.transform, observed.values, season_length, definition.value_column)
    y = transform.forward(observed.values)
    scaling = Scaling(instants[0], span, float(np.abs(y).max()) or 1.0, instants[-1])
    # The scaled time one observation takes: the unit of the damping and of the residuals' steps
    # (the spacing is in days for dates, the span in seconds).
    step = float(spacing * (axis.SECONDS_PER_DAY if calendar else 1.0) / span)

    dates = observed.dates
    added = {c.name for c in definition.components if c.has_profile}
    seasonalities = built_in_seasonalities(definition.seasonality_settings, definition.seasonality_prior_scale,
                                           definition.seasonality_mode, sampling, dates, skip=added,
                                           values=observed.values)
    # The added components take the model's mode and prior scale where they have none of their
    # own; seasonalities their period in the index's unit, country holidays the holidays that
    # fall within the history.
    components = [definition.with_defaults(c).resolved(dates) for c in definition.components]
    every_season = seasonalities + [c for c in components if c.has_profile]
    # The season the model states, unless a seasonality has its period already.
    stated = stated_season(every_season, sampling, definition.seasonality_prior_scale, definition.seasonality_mode,
                           {c.name for c in definition.components})
    seasonalities, every_season = seasonalities + stated, every_season + stated
    n_rows = len(observed.values)
    check_periods(every_season, sampling, added)
    check_orders(every_season, added, n_rows)
    # Beyond its dates, only the design's columns, the added components' statistics and the
    # capacity read the table (the built-in seasonalities measure nothing on it): a part of a
    # history prepared without its design cuts it only for those.
    frame = observed.rows if design or definition.components or definition.growth == "logistic" else None
    terms = place(seasonalities + components, frame)
    if warn:
        warn_of_unseen_events(terms, dates)
    positions = changepoint_positions(definition, n_rows)
    explicit = None
    if positions is None:
        explicit = choose_changepoints(definition, dates)
        changepoints_t = scaling.t(explicit)
    else:
        changepoints_t = elapsed[positions] / span
    check_memory(definition, terms, n_rows, len(changepoints_t))
    inputs = native_inputs(definition, terms, Rows(frame, dates, observed.seasonal_time), scaling, elapsed / span,
                           changepoints_t, y, transform, design=design)
    return PreparedFit(definition, scaling, transform, terms, inputs, step, sampling, observed, positions, explicit)


def prepare_history(definition: ModelDefinition, df: pd.DataFrame, warn: bool = False
                    ) -> Tuple[pd.DataFrame, np.ndarray]:
    """The history checked and sorted by date, and the mask of its rows with a value; with
    `warn`, a :class:`~.notices.DateFormatWarning` for dates of text that read day first as well
    as month first (:func:`.tables.warn_of_ambiguous_dates`), and a
    :class:`~.notices.FrequencyWarning` for dates that are irregular or spaced otherwise than the
    stated frequency (:func:`.frequency.check_history`)."""
    df = tables.history_frame(df, definition.date_column, definition.value_column)
    tables.require_column(df, definition.value_column, "the values")
    if warn and definition.date_column in df.columns:
        tables.warn_of_ambiguous_dates(df[definition.date_column], definition.date_column)
    history = tables.sorted_by_index(df, definition.date_column, check_duplicates=True)
    y = tables.numeric_column(history, definition.value_column, allow_missing=True)
    used = ~np.isnan(y)
    if used.sum() < 2:
        raise ValueError("column %r has %d usable value(s); at least two are needed to fit"
                         % (definition.value_column, int(used.sum())))
    history[definition.value_column] = y
    if warn:
        frequency.check_history(history.loc[used, definition.date_column], definition.freq)
    if definition.growth == "logistic":
        cap = tables.read_capacity(history.loc[used], definition.cap_column, "fit")
        if not (cap > y[used]).all():
            first = int(np.flatnonzero(cap <= y[used])[0])
            raise ValueError("column %r (capacity) must be above column %r on every row; a row on %s has "
                             "capacity %g and value %g"
                             % (definition.cap_column, definition.value_column,
                                history.loc[used, definition.date_column].iloc[first], cap[first], y[used][first]))
    return history, used


def check_positive(definition: ModelDefinition, y: np.ndarray) -> None:
    """Refuse `positive=True` for values below 0 (zeros, as in intermittent sales, are fine: the
    forecasts then stay at or above 0)."""
    if definition.positive and (y < 0).any():
        raise ValueError("positive=True keeps the forecasts of a series of values of 0 or more at or above 0, but "
                         "column %r holds %g" % (definition.value_column, y.min()))


def check_orders(seasonalities: Sequence[Seasonality], added: AbstractSet[str], n_rows: int) -> None:
    """Refuse a seasonality with more columns (2 x its order) than there are observations.

    Beyond that the observations cannot tell the columns apart, and the only effect of a
    larger order is a fit that takes ever longer (and, at millions of columns, more memory
    than there is). The seasonalities switched on automatically keep to a stricter rule: half
    the observations per period (:func:`.seasonality_policy.built_in_order`). `added` are the
    names of the seasonalities the user added; the others are the built-in ones, named by
    their option.
    """
    limit = max(n_rows // 2, 1)
    for season in seasonalities:
        if season.fourier_order > limit:
            option = ("%s: fourier_order" % season.added_by if season.name in added
                      else "%s_seasonality" % season.name.split("_")[0])
            raise ValueError("%s is %d, but %d observations carry at most order %d (a seasonality of "
                             "order n takes 2n columns, and there cannot be more columns than "
                             "observations)" % (option, season.fourier_order, n_rows, limit))


def warn_of_unseen_events(terms: Sequence[Term], dates: pd.Series) -> None:
    """Warn of each event, and each country's holidays, with no day within the history: nothing
    can be learned of its effect, which stays 0 wherever it is forecast."""
    if axis.is_numeric(dates):
        return  # events need dates: the design refuses them
    for term in terms:
        unseen = term.component.unseen_in(dates)
        if unseen is not None:
            notices.warn(unseen, EventWarning)


def check_memory(definition: ModelDefinition, terms: Sequence[Term], n_rows: int, n_changepoints: int) -> None:
    """Raise MemoryError, naming what takes the room, when the native fit's matrices cannot fit
    in the memory this machine has free."""
    n_columns = sum(term.component.width for term in terms)
    # The changepoint and design matrices, in doubles, and the copies the optimizer keeps.
    need = 2 * 8 * n_rows * (n_changepoints + n_columns)
    free = available_memory()
    if need > free:
        widest = max(terms, key=lambda term: term.component.width, default=None)
        raise MemoryError("the fit needs %.3g GB for its design (%d rows x (%d changepoints + %d columns), "
                          "twice), more than the %.3g GB free; the widest component is %r with %d columns"
                          % (need / 1e9, n_rows, n_changepoints, n_columns, free / 1e9,
                             widest.name if widest else None, widest.component.width if widest else 0))


def choose_changepoints(definition: ModelDefinition, dates: pd.Series) -> pd.Series:
    """The changepoint dates: the explicit ones, or `n_changepoints` spread evenly over the first
    `changepoint_range` of the history (fewer when the history is short)."""
    if definition.changepoints is not None:
        values = list(definition.changepoints)
        if len(values) == 0:
            return pd.Series([], dtype=dates.dtype)
        numeric = all(axis.is_numeric(v) for v in values)
        if numeric != axis.is_numeric(dates):
            raise ValueError("changepoints must be %s, like the series' index"
                             % ("numbers" if axis.is_numeric(dates) else "dates"))
        zoned = {getattr(v, "tzinfo", None) is not None for v in values}
        if not numeric and (len(zoned) > 1 or zoned != {isinstance(dates.dtype, pd.DatetimeTZDtype)}):
            raise ValueError("changepoints must have a time zone exactly when the series' dates do")
        points = axis.parse(pd.Series(values), "changepoints")
        instants = axis.instants(dates)
        offsets = axis.elapsed(axis.instants(points), instants[0])
        if ((offsets <= 0) | (offsets >= axis.elapsed(instants[-1:], instants[0])[0])).any():
            raise ValueError("changepoints must lie strictly inside the history (%s to %s)"
                             % (axis.display(dates.iloc[0]), axis.display(dates.iloc[-1])))
        return points
    positions = changepoint_positions(definition, len(dates))
    if not len(positions):
        return pd.Series([], dtype=dates.dtype)
    return pd.Series(dates.array[positions])


def changepoint_positions(definition: ModelDefinition, n: int) -> Optional[np.ndarray]:
    """The positions among `n` observations of the `n_changepoints` spread evenly over the first
    `changepoint_range` of them (fewer when they are few); None for explicit changepoints."""
    if definition.changepoints is not None:
        return None
    n_in_range = int(np.floor(n * definition.changepoint_range))
    count = min(definition.n_changepoints, max(n_in_range - 1, 0))
    if count == 0:
        return np.zeros(0, dtype=int)
    return np.linspace(0, n_in_range - 1, count + 1).round().astype(int)[1:]


def native_inputs(definition: ModelDefinition, terms: Sequence[Term], rows: Rows, scaling: Scaling, t: np.ndarray,
                  changepoints_t: np.ndarray, y: np.ndarray, transform: Transform = Transform(),
                  design: bool = True) -> Dict[str, Any]:
    """The native optimizers' keyword arguments (all but `params`) for the fitted rows, whose
    scaled times are `t`; without `design`, the conditions and data columns are left empty."""
    # The native core builds the Fourier columns from periods and orders; the others travel as
    # data columns.
    seasonal = [term for term in terms if term.component.fourier]
    data = [term for term in terms if not term.component.fourier]
    conditions = np.zeros((0, 0))
    if design and any(term.component.conditional for term in seasonal):
        conditions = np.asfortranarray(np.column_stack([term.component.condition(rows) for term in seasonal]))
    data_columns = np.zeros((0, 0))
    if design and data:
        data_columns = np.asfortranarray(np.hstack([term.component.columns(rows, term.statistics)
                                                    for term in data]))
    widths = [term.component.width for term in terms]
    return dict(
        # t_seasonality: the native core's name for the seasonal axis.
        t=t, changepoints_t=changepoints_t, t_seasonality=rows.seasonal_time,
        y_scaled=y / scaling.y_scale, sigma_obs_prior_scale=definition.sigma_obs_prior_scale,
        sigma_k=definition.sigma_k, sigma_m=definition.sigma_m,
        sigmas=np.repeat([term.component.prior_scale for term in terms], widths).astype(float),
        s_m=np.repeat([term.mode == "multiplicative" for term in terms], widths).astype(float),
        cap_scaled=(transform.forward(tables.read_capacity(rows.frame, definition.cap_column, "fit"))
                    / scaling.y_scale if definition.growth == "logistic" else np.zeros(0)),
        trend_indicator=GROWTH_CODES[definition.growth],
        changepoint_prior_scale=definition.changepoint_prior_scale,
        fourier_orders=[term.component.fourier_order for term in seasonal],
        seasonality_periods=[term.component.period for term in seasonal],
        seasonality_conditions=conditions, data_columns=data_columns)


def starting_point(growth: str, inputs: dict) -> np.ndarray:
    """k and m of the curve through the first and last scaled values, every delta and beta 0,
    and zeta the log of the spread of the values around that curve, kept within [1e-3, 1]."""
    t, y_scaled, cap_scaled = inputs["t"], inputs["y_scaled"], inputs["cap_scaled"]
    k, m = starting_trend(growth, t, y_scaled, cap_scaled)
    guess = trend(growth, k, m, np.zeros(0), t, np.zeros(0), cap_scaled)
    noise = float(np.clip(np.std(y_scaled - guess), 1e-3, 1.0))
    n_free = len(inputs["changepoints_t"]) + len(inputs["sigmas"])
    return np.concatenate([[k, m], np.zeros(n_free), [np.log(noise)]])


def objective(params: np.ndarray, inputs: Dict[str, Any], native: ModuleType = core) -> float:
    """Minus log posterior at `params`; infinity where it is not finite."""
    value = native.minus_log_posterior_and_gradient(params, **inputs)[0]
    return value if np.isfinite(value) else np.inf


def run_optimizers(start: np.ndarray, inputs: Dict[str, Any], verbose: bool = False, native: ModuleType = core,
                   newton_below: int = NEWTON_BELOW, policy: str = "second_order",
                   second_order: ModuleType = second_order_solver,
                   keep: Optional[Dict[str, Any]] = None) -> Tuple[np.ndarray, FitInfo]:
    """The optimizer policy: which native optimizer fits, and what happens when it stalls.

    - 'second_order': the second-order solver, which stops only at a verified optimum; when it
      ends with a status other than 0, L-BFGS-B (`optimize`) goes on from its point, then, if
      that does not converge either, the Newton method from L-BFGS-B's point.
    - 'lbfgs': below `newton_below` (:data:`NEWTON_BELOW`) observations the Newton method, above
      it L-BFGS-B; when L-BFGS-B ends with a status other than 0, the Newton method continues from
      its point.

    Of several runs, the one with the lowest objective is kept.

    Parameters
    ----------
    start : numpy.ndarray
        Starting parameter vector.
    inputs : dict
        The other keyword arguments of the native optimizers.
    verbose : bool
        Log each optimizer run's report at INFO (else at DEBUG) on the package's logger.
    native : module
        Where `optimize`, `newton` and `minus_log_posterior_and_gradient` come from.
    newton_below : int
        The size below which the 'lbfgs' policy fits with the Newton method first.
    policy : {'second_order', 'lbfgs'}
        The model's `optimizer` option.
    second_order : module
        Where the second-order solver's `minimize` comes from.
    keep : dict, optional
        Receives, under 'posterior', the second-order solver's approximation of the posterior at
        its end point when that point is the one kept (:mod:`.posterior`), so that the fit need
        not build the Hessian there again.

    Returns
    -------
    (numpy.ndarray, FitInfo)
        The fitted vector and how the optimizers ended.
    """
    if policy == "second_order":
        chain = [("second_order", second_order.minimize), ("optimize", native.optimize),
                 ("newton", native.newton)]
    elif len(inputs["t"]) < newton_below:
        chain = [("newton", native.newton)]
    else:
        chain = [("optimize", native.optimize), ("newton", native.newton)]
    clock = time.perf_counter()
    runs, results, point, optimality, posterior_record = [], [], start, None, None
    for name, minimize in chain:
        # The native optimizers' own reports are printed; the package logs its own instead.
        result = minimize(point, verbose=False, **inputs)
        params = np.array(result.params)
        runs.append(OptimizerRun(name, result.status, result.status_message, result.n_iterations,
                                 objective(params, inputs, native)))
        LOGGER.log(logs.level(verbose), "%s: status %d (%s) after %d iterations, minus log posterior %.10g",
                   name, result.status, result.status_message, result.n_iterations, runs[-1].objective)
        results.append(params)
        if name == "second_order":
            optimality = result.optimality
            posterior_record = getattr(result, "posterior", None)
        if result.status == 0:
            break
        # The next optimizer goes on from this one's point, unless that is not even finite.
        point = params if np.isfinite(runs[-1].objective) else point
    seconds = time.perf_counter() - clock
    best = min(range(len(runs)), key=lambda i: runs[i].objective)
    kept = runs[best]
    if keep is not None and kept.optimizer == "second_order":
        keep["posterior"] = posterior_record
    info = FitInfo(optimizer=kept.optimizer, status=kept.status, status_message=kept.status_message,
                   n_iterations=kept.n_iterations, seconds=seconds, objective=kept.objective, policy=policy,
                   runs=tuple(runs), optimality=optimality)
    return results[best], info
