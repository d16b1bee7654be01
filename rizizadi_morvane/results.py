"""The fitted model: one record that holds everything a fit found, and reads it back.

:func:`rizizadi_morvane.fit.fit` returns a :class:`FittedModel`. Prediction, the components,
the seasonal profiles, the summary and the plots only read it; nothing writes to it after the
fit, and the definition it was fitted from is kept unchanged inside it.
"""
from __future__ import annotations

import functools
from dataclasses import dataclass
from typing import Any, Dict, Optional, Tuple

import numpy as np
import pandas as pd

from . import axis, frequency, tables
from .components import Rows, Seasonality, Term, fourier_series
from .definition import ModelDefinition
from .residuals import Continuation
from .transforms import Transform, positive_floor
from .trend import damped, trend
from .forecast_base import Bounds, FittedForecast, Point, Request
from .posterior import NOT_SAVED, ParameterPaths, Posterior, coefficient_table, linear_band
from .uncertainty import check_simulation, simulate_intervals

# Rows whose design columns are built at once when predicting.
ROWS_PER_BLOCK = 65536


@dataclass(frozen=True)
class Scaling:
    """How the history was scaled for the native core.

    Time: t = (instant - start) / span, so the history runs from 0 to 1: `start` is a numpy
    datetime64 and `span` the history's length in seconds (computed without overflow, see
    :func:`.axis.elapsed`), or numbers for a numeric index; `end` is the last instant. Values:
    divided by `y_scale`, the largest magnitude of the history (the capacity by the same
    number).
    """

    start: Any
    span: float
    y_scale: float
    end: Any = None

    def t(self, index: Any) -> np.ndarray:
        return axis.elapsed(axis.instants(index), self.start) / self.span


@dataclass(frozen=True)
class OptimizerRun:
    """One run of a native optimizer: which, how it ended, and the objective at its end point."""

    optimizer: str
    status: int
    status_message: str
    n_iterations: int
    objective: float


@dataclass(frozen=True)
class FitInfo:
    """How the optimizers ended.

    Attributes
    ----------
    optimizer : str
        'second_order', 'optimize' or 'newton': the one whose result was kept.
    status, status_message, n_iterations
        That optimizer's outcome (status 0: converged).
    seconds : float
        Time in the native optimizers.
    objective : float
        Minus log posterior at the fitted parameters.
    policy : str
        The model's `optimizer` option: 'second_order' or 'lbfgs'.
    runs : tuple of OptimizerRun
        Every optimizer run, in order; more than one when the first did not reach status 0.
    optimality : float, optional
        The decrease of the objective that the second-order solver's quadratic model still
        promised at its end point (its status 0 means below 1e-12 of the objective); None when it
        did not run.
    interval_method, interval_note : str
        How the intervals are made ('simulation': simulated paths of the fitted model;
        'posterior': simulated paths whose parameters are drawn from the posterior's
        approximation), and why when the ones asked for could not be made.
    settings : dict, optional
        The options the data chose for the model (``settings='chosen'``, :mod:`.selection`),
        by name; None when nothing was chosen (``settings='fixed'``, or a model saved before).
    evidence : Evidence, optional
        Why (:class:`.selection.Evidence`): the style, the sampling, the options kept as given,
        the backtest errors of a per-series choice.
    """

    optimizer: str
    status: int
    status_message: str
    n_iterations: int
    seconds: float
    objective: float
    policy: str = "second_order"
    runs: Tuple[OptimizerRun, ...] = ()
    optimality: Optional[float] = None
    interval_method: str = "simulation"
    interval_note: str = ""
    settings: Optional[Dict[str, Any]] = None
    evidence: Any = None

    @property
    def fell_back(self) -> bool:
        """Whether the first optimizer ended without converging and others went on."""
        return len(self.runs) > 1

    def describe_fallbacks(self) -> str:
        """The runs before the kept one, as '<optimizer> ended with status N: message' items."""
        return "; ".join("%s ended with status %d: %s" % (run.optimizer, run.status, run.status_message)
                         for run in self.runs if run.optimizer != self.optimizer)


def describe_frequency(index: pd.Series, freq: Any = None) -> str:
    """The spacing of a history and the frequency that continues it (the stated `freq`), in
    words: 'dates 7 days apart (frequency 7D)', 'values 0.5 apart (step 0.5)'
    (:func:`.frequency.describe`)."""
    return frequency.describe(index, freq)


@dataclass(frozen=True)
class _Parts:
    """The scaled pieces of a forecast (see FittedModel._parts)."""

    trend: np.ndarray
    cap_scaled: Optional[np.ndarray]
    effects: Dict[str, np.ndarray]
    additive: np.ndarray
    multiplicative: np.ndarray
    correction: Optional[np.ndarray]
    # The design columns of the rows, when they were built in one block (else built again by
    # blocks where they are needed).
    design: Optional[np.ndarray] = None

    @property
    def additive_corrected(self) -> np.ndarray:
        """The additive terms plus the residuals' correction, where there is one."""
        return self.additive if self.correction is None else self.additive + self.correction

    @property
    def yhat(self) -> np.ndarray:
        return self.trend * (1.0 + self.multiplicative) + self.additive_corrected


@dataclass(frozen=True)
class FittedModel(FittedForecast):
    """Everything a fit found: the single decomposable model, with simulated intervals.

    Attributes
    ----------
    definition : ModelDefinition
        The definition the model was fitted from.
    params : numpy.ndarray
        The fitted vector [k, m, delta(S), beta(K), zeta] (read-only).
    scaling : Scaling
        Time origin and span, and the value scale.
    changepoints : pandas.Series
        Changepoint dates.
    terms : tuple of Term
        The components in design order, each with its columns of ``beta`` and the statistics
        measured on the history (a regressor's mean and scale).
    history : pandas.DataFrame
        The history, sorted by date, as checked by the fit.
    n_rows_used : int
        Rows with a value: the ones the fit used.
    inputs : dict
        The keyword arguments given to the native optimizer (without `params`).
    info : FitInfo
        How the optimizers ended.
    transform : Transform
        The transformation of the values (fitted: a Box-Cox lambda); the identity without one.
    step : float
        The scaled time of one observation (the history's typical spacing over its span).
    season_length : int
        The seasonal lag of the series, in observations.
    residual_ar : ResidualAR, SmoothedResiduals or None
        The residuals' continuation beyond the history (:mod:`.residuals`), when the model has
        one.
    business_days : bool
        Whether the observations are business days, so that the steps beyond the history
        (where the residuals' AR errors continue) count business days.
    posterior : Posterior or None
        The posterior's normal approximation at the MAP (:mod:`.posterior`); None in a record
        saved before records kept it.
    """

    definition: ModelDefinition
    params: np.ndarray
    scaling: Scaling
    changepoints: pd.Series
    terms: Tuple[Term, ...]
    history: pd.DataFrame
    n_rows_used: int
    inputs: Dict[str, Any]
    info: FitInfo
    transform: Transform = Transform()
    step: float = 1.0
    season_length: int = 1
    residual_ar: Optional[Continuation] = None
    business_days: bool = False
    posterior: Optional[Posterior] = None

    # --------------------------------------------------------------------------- parameters

    @property
    def posterior_or_none(self) -> Optional[Posterior]:
        """The posterior's approximation, or None when the record holds none (see
        :attr:`posterior_note`)."""
        posterior = self.posterior
        return posterior if posterior is not None and posterior.available else None

    @property
    def posterior_note(self) -> str:
        """Why the record holds no approximation of the posterior ('' when it holds one)."""
        if self.posterior is None:
            return NOT_SAVED
        return self.posterior.note

    @property
    def parameters(self) -> Dict[str, Any]:
        """The fitted vector split into k, m, delta, beta, zeta and sigma_obs (scaled)."""
        p, s = self.params, len(self.changepoints)
        return dict(k=p[0], m=p[1], delta=p[2:2 + s], beta=p[2 + s:-1], zeta=p[-1],
                    sigma_obs=float(np.exp(p[-1])))

    @property
    def sigma_obs(self) -> float:
        """Fitted noise scale, in the units of y."""
        return float(np.exp(self.params[-1])) * self.scaling.y_scale

    @property
    def changepoints_t(self) -> np.ndarray:
        return self.inputs["changepoints_t"]

    @property
    def seasonalities(self) -> Dict[str, Seasonality]:
        """The seasonalities used, by name (built-in ones only when switched on)."""
        return {term.name: term.component for term in self.terms if term.component.has_profile}

    def term(self, name: str) -> Term:
        for term in self.terms:
            if term.name == name:
                return term
        raise ValueError("the model has no component named %r; it has %s"
                         % (name, ", ".join(repr(t.name) for t in self.terms) or "none"))

    # ---------------------------------------------------------------------------- forecasts

    FINITE_COLUMNS = ("trend", "yhat", "yhat_lower", "yhat_upper")

    def _check_request(self, dates: pd.Series, request: Request) -> None:
        # The simulation's size, checked once, before any work: only rows beyond the history
        # are simulated.
        check_simulation(request.samples, int(np.count_nonzero(self.scaling.t(dates) > 1.0)))

    def _point(self, future: pd.DataFrame, dates: pd.Series) -> Point:
        t = self.scaling.t(dates)
        parts = self._parts(future, dates, t)
        y_scale = self.scaling.y_scale
        # The columns are gathered first and framed once: inserting them one by one costs more
        # than the arithmetic for a short horizon.
        out = {self.definition.date_column: dates.to_numpy(), "trend": parts.trend * y_scale}
        for term in self.terms:
            effect = parts.effects[term.name]
            out[term.name] = effect if term.mode == "multiplicative" else effect * y_scale
        out["additive_terms"] = parts.additive * y_scale
        out["multiplicative_terms"] = parts.multiplicative
        if parts.correction is not None:
            out["residual_ar"] = parts.correction * y_scale
        out["yhat"] = self.to_values(parts.yhat * y_scale)
        return Point(out, (parts, t, future, dates))

    def _bounds(self, point: Point, request: Request) -> Bounds:
        """Quantiles of simulated paths (:func:`.uncertainty.simulate_intervals`): of the fitted
        model's, or, with ``interval_method='posterior'``, of paths whose parameters are drawn from
        the posterior's approximation. The components' bands are :meth:`_component_bands`."""
        parts, t, future, dates = point.state
        p, y_scale = self.parameters, self.scaling.y_scale
        with_parameters = self.definition.interval_method == "posterior" and self.posterior_or_none is not None
        simulated = simulate_intervals(
            t=t, trend_values=parts.trend, multiplicative=parts.multiplicative, additive=parts.additive_corrected,
            growth=self.definition.growth, k=p["k"], m=p["m"], delta=p["delta"], changepoints_t=self.changepoints_t,
            cap=parts.cap_scaled, sigma=p["sigma_obs"], width=request.width, n_paths=request.samples,
            seed=request.seed, widths=request.wanted.widths(),
            parameters=self._parameter_paths(point, request) if with_parameters and request.samples else None)

        def values(z):
            return self.to_values(z * y_scale)

        bands = self._component_bands(point, request, simulated if with_parameters else None)
        trend = bands.pop("trend", None)
        if trend is None:  # no approximation: the trend's band is that of its future changes alone
            trend = (simulated.trend_lower * y_scale, simulated.trend_upper * y_scale)
        return Bounds(values(simulated.lower), values(simulated.upper), trend,
                      lambda w: tuple(map(values, simulated.others[w])), bands)

    def _parameter_paths(self, point: Point, request: Request, offset: int = 2) -> ParameterPaths:
        """`request.samples` parameter vectors drawn from the posterior's approximation, and what
        they make of the rows of `point`. The draws' generator is seeded with the request's seed
        and `offset`, so that they are not the stream the simulation draws its changepoints and
        noise from, and the components' bands (offset 1) not the intervals' draws."""
        parts, t, future, dates = point.state
        seed = request.seed
        rng = np.random.default_rng(None if seed is None else [offset, seed])
        theta = self.posterior_or_none.draws(self.params, request.samples, rng)
        s_m = np.asarray(self.inputs["s_m"], dtype=float)
        multiplicative = s_m != 0.0 if len(s_m) else np.zeros(len(self.params) - 3 - len(self.changepoints), bool)
        seasonal_time = axis.seasonal_time(dates) if parts.design is None else None

        def design(a, b):
            if parts.design is not None:
                return parts.design[a:b]
            return self.design(future, dates, a, b, seasonal_time)

        damping = self.definition.damping if self.definition.growth == "linear" else None
        return ParameterPaths(theta, self.definition.growth, t, self.changepoints_t, parts.cap_scaled, multiplicative,
                              design, parts.additive, damping, self.step)

    def _component_bands(self, point: Point, request: Request,
                         simulated: Any = None) -> Dict[str, Tuple[np.ndarray, np.ndarray]]:
        """Each component's band at the interval's width, from the posterior's approximation,
        by name: 'trend', each term, and 'additive_terms' and 'multiplicative_terms' where a
        term of that mode is; none without an approximation.

        The terms are linear in the coefficients, so their bands under the normal approximation
        are exact: effect +- z sqrt(diag(X C X^T)), with X the term's design columns and C its
        coefficients' covariance (one product of the rows' columns with C; no draws, so no
        simulation noise). The trend is not linear in its parameters beyond the history (new
        changepoints, a logistic curve, a damped slope): its band is the quantiles of paths whose
        k, m and rates are drawn from the approximation, with the new changepoints beyond the
        history that the intervals' simulation draws (those of `simulated` when the intervals'
        paths drew their parameters already). With `uncertainty_samples` 0 every band is the
        component itself, as the forecast's bounds are then the forecast.
        """
        posterior = self.posterior_or_none
        if posterior is None:
            return {}
        parts, t, future, dates = point.state
        y_scale = self.scaling.y_scale
        columns = point.columns
        names = ["trend"] + [term.name for term in self.terms] + ["%s_terms" % mode for mode in
                                                                  ("additive", "multiplicative")
                                                                  if any(term.mode == mode for term in self.terms)]
        if request.samples == 0:
            return {name: (columns[name].copy(), columns[name].copy()) for name in names}
        if simulated is None:
            p = self.parameters
            simulated = simulate_intervals(
                t=t, trend_values=parts.trend, multiplicative=parts.multiplicative,
                additive=parts.additive_corrected, growth=self.definition.growth, k=p["k"], m=p["m"],
                delta=p["delta"], changepoints_t=self.changepoints_t, cap=parts.cap_scaled, sigma=p["sigma_obs"],
                width=request.width, n_paths=request.samples, seed=request.seed,
                parameters=self._parameter_paths(point, request, offset=1), trend_only=True)
        bands = {"trend": (simulated.trend_lower * y_scale, simulated.trend_upper * y_scale)}
        z = posterior.quantile(request.width)
        beta_at = 2 + len(self.changepoints)
        covariance = posterior.covariance_of(beta_at + np.arange(len(self.params) - beta_at - 1))
        design = parts.design
        if design is None:
            design = np.vstack([self.design(future, dates, a, min(a + ROWS_PER_BLOCK, len(future)))
                                for a in range(0, len(future), ROWS_PER_BLOCK)]) if len(future) else \
                np.zeros((0, covariance.shape[0]))
        groups = {term.name: (np.arange(term.columns.start, term.columns.stop), term.mode) for term in self.terms}
        for mode in ("additive", "multiplicative"):
            # The sums of a mode without a term are 0 throughout, with no band of their own.
            chosen = [np.arange(term.columns.start, term.columns.stop) for term in self.terms if term.mode == mode]
            if chosen:
                groups["%s_terms" % mode] = (np.concatenate(chosen), mode)
        for name, (cols, mode) in groups.items():
            scale = y_scale if mode == "additive" else 1.0
            half = linear_band(design[:, cols], covariance[np.ix_(cols, cols)], z) * scale
            bands[name] = (columns[name] - half, columns[name] + half)
        return bands

    def _not_finite(self, name: str, bad: int, rows: int, first: str) -> str:
        transform = self.transform
        where = ("the fitted trend and terms" if transform.kind is None or name == "trend" else
                 "the fitted trend and terms, mapped back from the %s scale," % transform.describe())
        return ("the model cannot make this forecast: %s is not finite on %d of %d rows (the first at %s), where "
                "%s leave the range of floating point numbers; forecast a shorter horizon"
                % (name, bad, rows, first, where))

    def to_model_scale(self, values: np.ndarray) -> np.ndarray:
        """Values in the units of y on the transformed scale, where the trend is."""
        return self.transform.forward(values)

    @functools.cached_property
    def _observation_axis(self) -> Tuple[np.ndarray, float]:
        history = self.history
        used = np.isfinite(history[self.definition.value_column].to_numpy(dtype=float))
        dates = history[self.definition.date_column]
        dates = dates if used.all() else dates[used].reset_index(drop=True)
        return axis.instants(dates), axis.spacing(dates)

    def observation_axis(self) -> Tuple[np.ndarray, float]:
        """The instants of the history's rows with a value, and their typical spacing."""
        return self._observation_axis

    def last_business_day(self) -> Optional[float]:
        return self.inputs["t_seasonality"][-1] if self.business_days else None

    @property
    def model(self) -> "FittedModel":
        """The decomposable model that describes the fit: this one."""
        return self

    def component_names(self) -> Tuple[str, ...]:
        """The components of the forecast besides the trend, in design order."""
        return tuple(term.name for term in self.terms)

    def component_mode(self, name: str) -> str:
        """'additive' or 'multiplicative': how component `name` enters the forecast."""
        return self.term(name).mode

    def component_kind(self, name: str) -> str:
        """What component `name` is: 'seasonality', 'regressor', 'event' or 'holidays'."""
        return self.term(name).component.kind

    def to_values(self, z: np.ndarray) -> np.ndarray:
        """Values on the transformed scale mapped back to the units of y, and kept above a floor
        for a model that keeps its forecasts positive."""
        values = self.transform.inverse(z)
        if self.definition.positive:
            values = np.maximum(values, self.positive_floor)
        return values

    @functools.cached_property
    def positive_floor(self) -> float:
        """The smallest value a positive model forecasts: a thousandth of the smallest value of
        its history."""
        return positive_floor(self.history[self.definition.value_column].to_numpy(dtype=float))

    def _parts(self, future: pd.DataFrame, dates: pd.Series, t: np.ndarray) -> "_Parts":
        """The scaled pieces of the forecast at rows `future`: trend (damped beyond the history
        when the model says so), each component's effect, their sums, the residuals' correction."""
        definition = self.definition
        cap_scaled = None
        if definition.growth == "logistic":
            cap = tables.read_capacity(future, definition.cap_column, "predict")
            cap_scaled = self.transform.forward(cap) / self.scaling.y_scale
        p = self.parameters
        g = trend(definition.growth, p["k"], p["m"], p["delta"], t, self.changepoints_t, cap_scaled)
        if definition.damping is not None and definition.growth == "linear":
            g = damped(g, t, p["k"] + float(np.sum(p["delta"])), self.step, definition.damping)
        effects, design = self._effects_and_design(future, dates)
        additive = np.zeros(len(future))
        multiplicative = np.zeros(len(future))
        for term in self.terms:
            if term.mode == "multiplicative":
                multiplicative += effects[term.name]
            else:
                additive += effects[term.name]
        correction = None
        if self.residual_ar is not None:
            correction = self.residual_ar.at(self.steps(dates)[0])
        return _Parts(g, cap_scaled, effects, additive, multiplicative, correction, design)

    def point_scaled(self, rows: pd.DataFrame) -> np.ndarray:
        """The fitted model at `rows` (sorted, checked), on the scaled transformed axis the
        optimizer saw, without the residuals' correction."""
        dates = rows[self.definition.date_column]
        parts = self._parts(rows, dates, self.scaling.t(dates))
        return parts.trend * (1.0 + parts.multiplicative) + parts.additive

    def point(self, rows: pd.DataFrame) -> np.ndarray:
        """The point forecast, in the units of y, at `rows` that are sorted and checked already
        (the rows of a history after a cut-off, say): yhat of :meth:`predict` without a table."""
        dates = rows[self.definition.date_column]
        return self.to_values(self._parts(rows, dates, self.scaling.t(dates)).yhat * self.scaling.y_scale)

    def effects(self, frame: pd.DataFrame, dates: pd.Series) -> Dict[str, np.ndarray]:
        """Each component's effect (scaled) on the rows of `frame`, by name.

        The columns are built block by block of rows, so that a long forecast never holds its
        whole design matrix.
        """
        return self._effects_and_design(frame, dates)[0]

    def _effects_and_design(self, frame: pd.DataFrame, dates: pd.Series
                            ) -> Tuple[Dict[str, np.ndarray], Optional[np.ndarray]]:
        """:meth:`effects`, and the design columns of the rows when they fit in one block."""
        if not self.terms:
            return {}, np.zeros((len(frame), 0))
        beta = self.parameters["beta"]
        out = {term.name: np.empty(len(frame)) for term in self.terms}
        seasonal_time = axis.seasonal_time(dates)
        design = None
        for a in range(0, len(frame), ROWS_PER_BLOCK):
            b = min(a + ROWS_PER_BLOCK, len(frame))
            design = self.design(frame, dates, a, b, seasonal_time)
            for term in self.terms:
                out[term.name][a:b] = design[:, term.columns] @ beta[term.columns]
        return out, design if len(frame) <= ROWS_PER_BLOCK else None

    def design(self, frame: pd.DataFrame, dates: pd.Series, a: int = 0, b: Optional[int] = None,
               seasonal_time: Optional[np.ndarray] = None) -> np.ndarray:
        """The design columns (rows x K, in the order of ``beta``) of rows `a` to `b` of `frame`
        (sorted, checked), whose dates are `dates` (and seasonal times `seasonal_time`)."""
        b = len(frame) if b is None else b
        seasonal_time = axis.seasonal_time(dates) if seasonal_time is None else seasonal_time
        whole = a == 0 and b == len(frame)  # the usual case: no slicing
        rows = Rows(frame, dates, seasonal_time) if whole else Rows(frame.iloc[a:b], dates.iloc[a:b],
                                                                      seasonal_time[a:b])
        out = np.empty((b - a, len(self.params) - 3 - len(self.changepoints)))
        for term in self.terms:
            out[:, term.columns] = term.component.columns(rows, term.statistics)
        return out

    def seasonality_profile(self, name: str, points: int = 200) -> pd.DataFrame:
        """One period of a fitted seasonality: a DataFrame of `days` (from the epoch phase 0)
        and `value` (units of y when additive, fraction of the trend when multiplicative)."""
        seasons = self.seasonalities
        if name not in seasons:
            raise ValueError("no seasonality named %r; the model has %s" % (name, list(seasons)))
        season = seasons[name]
        term = self.term(name)
        days = np.linspace(0.0, season.period, points)
        value = fourier_series(days, season.period, season.fourier_order) @ self.parameters["beta"][term.columns]
        return pd.DataFrame({"days": days,
                             "value": value * (self.scaling.y_scale if term.mode == "additive" else 1.0)})

    def holiday_effects(self) -> pd.DataFrame:
        """The fitted effect of each country holiday (:meth:`ModelDefinition.add_country_holidays`).

        Returns
        -------
        pandas.DataFrame
            One row per holiday: ``component`` (its calendar's name), ``holiday``, ``effect``
            (in the units of y for an additive component, a fraction of the trend for a
            multiplicative one; on the transformed scale when the model has a transform),
            ``days`` (rows of the history on the holiday or inside its window), and from the
            posterior's approximation ``coef`` (the effect again), ``std_err``, ``lower`` and
            ``upper`` (its interval at the model's `interval_width`; NaN where the model holds no
            approximation: :func:`.posterior.coefficient_table`). No rows without country
            holidays.
        """
        dates = self.history[self.definition.date_column]
        rows = Rows(self.history, dates, axis.seasonal_time(dates))
        beta = self.parameters["beta"]
        table = coefficient_table(self)
        parts = []
        for term in self.terms:
            if term.component.named_effects is None:
                continue
            scale = self.scaling.y_scale if term.mode == "additive" else 1.0
            own = table[table["component"] == term.name]
            part = pd.DataFrame({
                "component": term.name, "holiday": list(term.component.holidays or ()),
                "effect": beta[term.columns] * scale,
                "days": term.component.columns(rows).sum(axis=0).astype(np.int64)})
            for column in ("coef", "std_err", "lower", "upper"):
                part[column] = own[column].to_numpy()
            parts.append(part)
        return pd.concat(parts, ignore_index=True) if parts else super().holiday_effects()

    def regressor_coefficients(self) -> pd.DataFrame:
        """The coefficient of each extra regressor, per unit of its values, with its standard error
        and interval (:func:`.posterior.coefficient_table`).

        Returns
        -------
        pandas.DataFrame
            One row per regressor: ``regressor``, ``mode``, ``center`` and ``scale`` (what its
            values were standardised by: 0 and 1 when they were not), ``coef`` (in the units of
            y per unit of the regressor for an additive one, a fraction of the trend per unit for
            a multiplicative one), ``std_err``, ``lower`` and ``upper`` (at the model's
            `interval_width`; NaN where the model holds no approximation, with the reason in
            ``attrs['note']``).
        """
        table = coefficient_table(self)
        chosen = table[table["kind"] == "regressor"].reset_index(drop=True)
        statistics = {term.name: term.statistics for term in self.terms if term.component.kind == "regressor"}
        out = pd.DataFrame({
            "regressor": chosen["name"].astype(object), "mode": chosen["mode"].astype(object),
            "center": [float(statistics[name].mean) for name in chosen["name"]],
            "scale": [float(statistics[name].scale) for name in chosen["name"]]})
        for column in ("coef", "std_err", "lower", "upper"):
            out[column] = chosen[column].to_numpy(dtype=float)
        out.attrs = dict(table.attrs)
        return out

    def carry_capacity_forward(self, dates: pd.DataFrame) -> pd.DataFrame:
        """`dates` with the capacity column of logistic growth filled in: the history's own
        capacity on its dates, the last one carried forward beyond them.

        Returns `dates` unchanged for other growths.
        """
        definition = self.definition
        if definition.growth != "logistic":
            return dates
        history = self.history
        by_date = pd.Series(history[definition.cap_column].to_numpy(dtype=float),
                            index=axis.instants(history[definition.date_column]))
        out = dates.copy()
        wanted = axis.instants(axis.parse(out[definition.date_column], definition.date_column))
        cap = by_date.reindex(wanted).fillna(by_date.iloc[-1]).to_numpy()
        out[definition.cap_column] = cap
        return out

    # ---------------------------------------------------------------------------- reporting

    def summary(self) -> str:
        """A few lines describing the fit: rows, changepoints, seasonalities and the optimizer."""
        definition, info = self.definition, self.info
        dates = self.history[definition.date_column]
        unit = "d" if axis.span_unit(dates) == "days" else "steps"
        seasons = ", ".join("%s (period %g %s, order %d, %s%s)" % (s.name, s.period,
                                                                  "business days" if s.business_days else unit,
                                                                  s.fourier_order, s.mode,
                                                                  ", %s only" % s.days if s.days else "")
                            for s in self.seasonalities.values()) or "none"
        lines = [
            "rows used: %d of %d (%d without a value)" % (self.n_rows_used, len(self.history),
                                                         len(self.history) - self.n_rows_used),
            "history: %s, %s" % (axis.display_range(dates[self.history[definition.value_column].notna().to_numpy()]),
                                 describe_frequency(dates, definition.freq)),
            "growth: %s, changepoints: %d" % (definition.growth, len(self.changepoints)),
            "seasonalities: %s" % seasons,
        ]
        others = [t for t in self.terms if t.component.summary_group is not None]
        if others:
            kinds = {}
            for term in others:
                kinds.setdefault(term.component.summary_group, []).append(term.name)
            lines.append("; ".join("%s: %s" % (kind, ", ".join(names)) for kind, names in kinds.items()))
        lines += ["%s: %s" % (term.name, term.component.describe()) for term in self.terms
                  if term.component.describe() is not None]
        lines += self._coefficient_lines()
        if self.residual_ar is not None:
            lines.append("residuals' continuation (residual_ar=%r): %s" % (definition.residual_ar,
                                                                       self.residual_ar.describe()))
        if info.evidence is not None:
            lines += info.evidence.describe(info.settings or {})
        fallback = " (%s; kept the lowest objective)" % info.describe_fallbacks() if info.fell_back else ""
        lines += [
            "optimizer: %s%s" % (info.optimizer, fallback),
            "status: %d (%s), iterations: %d, time: %.3f s" % (info.status, info.status_message,
                                                               info.n_iterations, info.seconds),
            "minus log posterior: %.6g, noise scale sigma_obs: %.4g" % (info.objective, self.sigma_obs),
        ]
        if self.posterior_or_none is None:
            lines.append("parameter uncertainty: none (%s)" % self.posterior_note)
        return "\n".join(lines)

    def _coefficient_lines(self) -> list:
        """The summary's table of coefficients: one line per regressor, event and holiday, with
        its standard error and interval (:func:`.posterior.coefficient_table`)."""
        table = coefficient_table(self)
        if not len(table):
            return []
        width = table.attrs["width"]
        label = "%g%% interval" % (100 * width)
        names = ["%s: %s" % (c, n) if c != n else n for c, n in zip(table["component"], table["name"])]
        size = max(len(n) for n in names + ["coefficient"])
        lines = ["coefficients (per unit; %s, %s):" % (
            "units of y for additive terms, fractions of the trend for multiplicative ones",
            "standard errors and %ss from the posterior's normal approximation" % label)]
        lines.append("  %-*s %-14s %12s %12s  %s" % (size, "coefficient", "mode", "coef", "std_err", label))
        for name, row in zip(names, table.itertuples(index=False)):
            lines.append("  %-*s %-14s %12.5g %12.5g  [%.5g, %.5g]" % (size, name, row.mode, row.coef, row.std_err,
                                                                      row.lower, row.upper))
        return lines
