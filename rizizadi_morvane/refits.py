"""Refits of one series at many cut-offs and settings, through arrays.

Choosing a model's settings or weights refits one series many times: each window (the rows before
a cut-off, or the latest of them) under each setting. Each such refit is the fit
:func:`.fit.fit_observations` would make of the window, and its forecast of the rows after the
cut-off the one :meth:`.results.FittedModel.point` would make; what differs is the way there:

- the series is prepared once (:class:`PreparedSeries`): its observations' arrays, and each
  component's columns for every row, built the first time a refit asks for them;
- a window is a :class:`Part` of the observations, whose arrays are slices of the whole's and
  whose table and dates are cut only where something reads them; it is prepared as any fit is
  (:func:`.fit.prepare_fit`: the same scaling of its time and values, seasonalities,
  changepoints and priors), without its design's columns;
- the windows whose designs have the same columns are fitted by one call of the private module's
  ``refit_windows`` over one design matrix built for every row of the series, each window a view
  of its rows, by the optimizer policy of every fit (:func:`.fit.run_optimizers`), with the
  interpreter lock released;
- the forecast after each cut-off is computed from the prepared arrays: the rows that follow a
  cut-off are rows of the history, whose columns are built already; no fitted-model record is
  made. Settings that act only beyond the history (`damping`, `residual_ar`) share one fit.

The arithmetic of a forecast is :meth:`.results.FittedModel.point`'s, step for step; the fits
are the same optimizer runs on the same numbers, except that a window's sums over its rows may
be added in another order (a view of the series' design matrix rather than a matrix of its own),
which moves each end point within the solver's tolerance of the same optimum.
"""
from __future__ import annotations

import dataclasses
import functools
from dataclasses import dataclass
from typing import Any, Dict, Hashable, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

import _rizizadi_morvane_second_order as second_order

from . import axis, tables
from .components import Rows, Term
from .definition import ModelDefinition
from .fit import NEWTON_BELOW, Observations, PreparedFit, gaps_of
from .residuals import fit_continuation, last_piece_start
from .seasonality_policy import Sampling
from .transforms import positive_floor
from .trend import damped, trend


@dataclass(frozen=True, eq=False)
class Part:
    """The observations `first` .. `stop` - 1 of a prepared series, as :func:`.fit.prepare_fit`
    reads them: slices of the series' arrays; the table is cut from the series' only when asked
    for."""

    series: "PreparedSeries"
    first: int
    stop: int

    def __len__(self) -> int:
        return self.stop - self.first

    @property
    def rows_of_series(self) -> slice:
        return slice(self.first, self.stop)

    @functools.cached_property
    def instants(self) -> np.ndarray:
        return self.series.observed.instants[self.first:self.stop]

    @functools.cached_property
    def seasonal_time(self) -> np.ndarray:
        return self.series.observed.seasonal_time[self.first:self.stop]

    @functools.cached_property
    def values(self) -> np.ndarray:
        return self.series.observed.values[self.first:self.stop]

    @functools.cached_property
    def elapsed(self) -> np.ndarray:
        """Each observation's time since the part's first (:attr:`.fit.Observations.elapsed`)."""
        return self.series.elapsed_from(self.first)[self.first:self.stop]

    @functools.cached_property
    def gaps(self) -> np.ndarray:
        """The gaps between consecutive observations (:func:`.fit.gaps_of`): the series' own, where
        no two of its observations share an instant."""
        gaps = self.series.gaps
        if len(gaps) == len(self.series) - 1:
            return gaps[self.first:max(self.stop - 1, self.first)]
        return gaps_of(self.instants)

    @functools.cached_property
    def sampling(self) -> Sampling:
        observed = self.series.observed
        return Sampling.of_gaps(self.series.calendar, self.gaps, self.seasonal_time, len(self), None, observed.freq,
                                observed.stated_season)

    @functools.cached_property
    def rows(self) -> pd.DataFrame:
        return self.series.observed.rows.iloc[self.first:self.stop].reset_index(drop=True)

    @functools.cached_property
    def dates(self) -> pd.Series:
        dates = self.series.observed.dates
        return pd.Series(dates.array[self.first:self.stop], name=dates.name)


def _column_key(term: Term) -> Hashable:
    """What a term's columns depend on: its component but for its prior scale and mode, and its
    statistics."""
    return dataclasses.replace(term.component, prior_scale=None, mode=None), term.statistics


class PreparedSeries:
    """One series prepared for many refits: its observations, and each component's columns (and
    a seasonality's condition) for every row, built once, the first time a refit asks for them.

    Every component builds its columns row by row (a row's columns depend on that row alone, given
    the statistics measured on the history), so the columns of any run of rows are the rows of
    these.
    """

    def __init__(self, observed: Observations) -> None:
        self.observed = observed
        self.calendar = observed.instants.dtype.kind == "M"
        self._rows = Rows(observed.rows, observed.dates, observed.seasonal_time)
        self._parts: Dict[Tuple[int, int], Part] = {}
        self._elapsed: Dict[int, np.ndarray] = {}
        self._columns: Dict[Hashable, np.ndarray] = {}
        self._conditions: Dict[Hashable, np.ndarray] = {}
        self._capacity: Optional[np.ndarray] = None

    def __len__(self) -> int:
        return len(self.observed.values)

    def part(self, first: int, stop: int) -> Part:
        """The observations `first` .. `stop` - 1 (one record for each run of rows, which the
        variants refitted on it share)."""
        if (first, stop) not in self._parts:
            self._parts[first, stop] = Part(self, first, stop)
        return self._parts[first, stop]

    @functools.cached_property
    def gaps(self) -> np.ndarray:
        return gaps_of(self.observed.instants)

    def elapsed_from(self, first: int) -> np.ndarray:
        """Every observation's time since observation `first` (:func:`.axis.elapsed`)."""
        if first not in self._elapsed:
            instants = self.observed.instants
            self._elapsed[first] = (self.observed.elapsed if first == 0 else
                                    axis.elapsed(instants, instants[first]))
        return self._elapsed[first]

    def columns(self, term: Term) -> np.ndarray:
        """The term's columns for every row (rows x width)."""
        key = _column_key(term)
        if key not in self._columns:
            self._columns[key] = np.asarray(term.component.columns(self._rows, term.statistics), dtype=float)
        return self._columns[key]

    def condition(self, term: Term) -> np.ndarray:
        """A seasonality's condition (1 where it acts) for every row."""
        key = _column_key(term)
        if key not in self._conditions:
            self._conditions[key] = term.component.condition(self._rows)
        return self._conditions[key]

    def capacity(self, definition: ModelDefinition) -> np.ndarray:
        """The capacity of logistic growth for every row."""
        if self._capacity is None:
            self._capacity = tables.read_capacity(self.observed.rows, definition.cap_column, "fit")
        return self._capacity


@dataclass
class Refit:
    """One refit: the model of a variant as it applies to a window, prepared, and its outcome."""

    definition: ModelDefinition
    first: int
    cut: int
    prepared: PreparedFit
    start: np.ndarray
    params: Optional[np.ndarray] = None

    @property
    def rows(self) -> slice:
        return slice(self.first, self.cut)


def design_key(prepared: PreparedFit) -> Hashable:
    """What the design matrix of a prepared fit depends on: its terms' columns, in order."""
    return tuple(_column_key(term) for term in prepared.terms)


def window_design(series: PreparedSeries, prepared: PreparedFit) -> Dict[str, Any]:
    """The ingredients of the design matrix of `prepared`'s terms for every row of the series, as
    ``refit_windows`` takes them."""
    seasonal = [term for term in prepared.terms if term.component.fourier]
    data = [term for term in prepared.terms if not term.component.fourier]
    conditions = np.zeros((0, 0))
    if any(term.component.conditional for term in seasonal):
        conditions = np.asfortranarray(np.column_stack([series.condition(term) for term in seasonal]))
    data_columns = np.zeros((0, 0))
    if data:
        data_columns = np.asfortranarray(np.hstack([series.columns(term) for term in data]))
    inputs = prepared.inputs
    return dict(t_seasonality=series.observed.seasonal_time, fourier_orders=inputs["fourier_orders"],
                seasonality_periods=inputs["seasonality_periods"], seasonality_conditions=conditions,
                data_columns=data_columns)


def native_window(refit: Refit) -> Any:
    """The private module's Window of a refit: its rows and its own inputs."""
    inputs = refit.prepared.inputs
    return second_order.Window(
        first=refit.first, rows=refit.cut - refit.first, params=refit.start, t=inputs["t"],
        changepoints_t=inputs["changepoints_t"], y_scaled=inputs["y_scaled"],
        sigma_obs_prior_scale=inputs["sigma_obs_prior_scale"], sigma_k=inputs["sigma_k"], sigma_m=inputs["sigma_m"],
        sigmas=inputs["sigmas"], s_m=inputs["s_m"], cap_scaled=inputs["cap_scaled"],
        trend_indicator=inputs["trend_indicator"], changepoint_prior_scale=inputs["changepoint_prior_scale"])


def fit_refits(series: PreparedSeries, refits: Sequence[Refit], newton_below: int = NEWTON_BELOW,
               threads: int = 1) -> None:
    """Fit every refit, setting its `params`: those with the same design and optimizer policy in
    one native call."""
    groups: Dict[Hashable, List[Refit]] = {}
    for refit in refits:
        key = (design_key(refit.prepared), refit.definition.optimizer)
        groups.setdefault(key, []).append(refit)
    for (_, policy), group in groups.items():
        results = second_order.refit_windows([native_window(refit) for refit in group],
                                             **window_design(series, group[0].prepared), policy=policy,
                                             newton_below=newton_below, threads=threads)
        for refit, params in zip(group, results.params):
            refit.params = np.array(params)


def effects(series: PreparedSeries, terms: Sequence[Term], beta: np.ndarray, rows: slice
            ) -> Tuple[np.ndarray, np.ndarray]:
    """The sums of the additive and of the multiplicative terms' effects (scaled) on `rows`, in
    the terms' order, as the fitted-model record sums them."""
    n = len(range(*rows.indices(len(series))))
    additive, multiplicative = np.zeros(n), np.zeros(n)
    for term in terms:
        effect = series.columns(term)[rows] @ beta[term.columns]
        if term.mode == "multiplicative":
            multiplicative += effect
        else:
            additive += effect
    return additive, multiplicative


def forecast(series: PreparedSeries, refit: Refit, definition: ModelDefinition, horizon: int) -> np.ndarray:
    """The point forecast, in the units of y, of the `horizon` rows after the refit's cut-off by
    its fit under `definition` (its damping and the residuals' continuation may differ from the
    fitted definition's; nothing else does): :meth:`.results.FittedModel.point` of those rows."""
    prepared, params, observed = refit.prepared, refit.params, series.observed
    scaling, transform, inputs = prepared.scaling, prepared.transform, prepared.inputs
    changepoints_t = inputs["changepoints_t"]
    n_changepoints = len(changepoints_t)
    k, m = params[0], params[1]
    delta, beta = params[2:2 + n_changepoints], params[2 + n_changepoints:-1]
    growth = definition.growth
    history, future = refit.rows, slice(refit.cut, refit.cut + horizon)

    def scaled_trend(rows: slice, t: np.ndarray) -> np.ndarray:
        cap = None
        if growth == "logistic":
            cap = transform.forward(series.capacity(definition)[rows]) / scaling.y_scale
        g = trend(growth, k, m, delta, t, changepoints_t, cap)
        if definition.damping is not None and growth == "linear":
            g = damped(g, t, k + float(np.sum(delta)), prepared.step, definition.damping)
        return g

    elapsed = series.elapsed_from(refit.first)
    t = elapsed[future] / scaling.span
    g = scaled_trend(future, t)
    additive, multiplicative = effects(series, prepared.terms, beta, future)
    if definition.residual_ar is not None:
        # The residuals' autoregression, fitted to the window's own residuals, continued past it.
        fitted = scaled_trend(history, inputs["t"])
        history_additive, history_multiplicative = effects(series, prepared.terms, beta, history)
        residuals = inputs["y_scaled"] - (fitted * (1.0 + history_multiplicative) + history_additive)
        residual_ar = fit_continuation(residuals, definition.residual_ar, prepared.season_length,
                                       last_piece_start(inputs["t"], changepoints_t))
        additive = additive + residual_ar.at(steps_after(series, refit, future))
    values = transform.inverse((g * (1.0 + multiplicative) + additive) * scaling.y_scale)
    if definition.positive:
        values = np.maximum(values, positive_floor(observed.values[history]))
    return values


def steps_after(series: PreparedSeries, refit: Refit, future: slice) -> np.ndarray:
    """Whole observations from the window's end to each row of `future`, on the window's own axis
    of observations (:meth:`.forecast_base.FittedForecast.steps`: :func:`.axis.on_observations`
    of the window's instants, their typical spacing, and business days after business days)."""
    observed, part = series.observed, series.part(refit.first, refit.cut)
    if part.sampling.business_days:
        return axis.whole_steps_after(
            axis.business_days_after(observed.seasonal_time[future], observed.seasonal_time[refit.cut - 1]))
    spacing = part.sampling.spacing if observed.freq is None else axis.typical_step(part.gaps)
    unit = axis.SECONDS_PER_DAY if series.calendar else 1.0
    elapsed = series.elapsed_from(refit.first)
    return axis.whole_steps_after((elapsed[future] / unit - elapsed[refit.cut - 1] / unit) / spacing)
