"""Forecaster: the public face of the package, a thin facade over its stages.

Data flows one way: the options and ``add_*`` calls build a :class:`~.definition.ModelDefinition`;
:meth:`Forecaster.fit` hands it and the table to :func:`.fitting.fit_definition`, the one door
into fitting, which returns one fitted-model record (:class:`~.results.FittedModel` from
:func:`.fit.fit`, or :class:`~.calibration.Calibrated` around it for calibrated intervals and
around a :class:`~.combination.Combination` for the automatic mode); prediction, components, the
summary and the plots read that record.
"""
from __future__ import annotations

import dataclasses
import difflib
import logging
import numbers
import os
from typing import TYPE_CHECKING, Any, Dict, Optional, Sequence, Union

import numpy as np
import pandas as pd

from . import checks, frequency, logs, persistence, selection
from .components import CountryHolidays, Event, Regressor, Seasonality
from .combination import AutoInfo
from .forecast_base import FittedForecast
from .fitting import fit_definition
from .results import FitInfo
from .definition import OPTION_NAMES, Dates, ModelDefinition, recording_given

if TYPE_CHECKING:  # matplotlib is an optional dependency
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

LOGGER = logging.getLogger(__name__)

# A built-in seasonality's setting: 'auto', True, False or a Fourier order.
Setting = Union[str, bool, int]


class NotFittedError(ValueError, AttributeError):
    """Raised when a fitted model is needed but `fit` has not been called."""


class Forecaster:
    """Decomposable time-series model: trend, seasonalities, regressors and events.

    y(t) = trend(t) * (1 + multiplicative terms(t)) + additive terms(t) + noise, fitted by
    maximum a posteriori estimation in the native core.

    Parameters
    ----------
    growth : {'linear', 'logistic', 'flat'}
        Trend kind. 'logistic' needs a capacity column (`cap_column`) in every table.
    changepoints : sequence of dates, optional
        Explicit changepoint dates, inside the history. Overrides `n_changepoints`.
    n_changepoints : int
        Number of changepoints spread evenly over the first `changepoint_range` of the history
        (fewer when the history is short). Default 25.
    changepoint_range : float
        Fraction of the history, in (0, 1], in which the changepoints are placed. Default 0.8.
    changepoint_prior_scale : float
        Scale of the Laplace prior on the rate changes. Default 0.05.
    yearly_seasonality, weekly_seasonality, daily_seasonality : 'auto', bool or int
        'auto' switches each on when the history identifies it (see
        :func:`.seasonality_policy.built_in_order`); True/False force it; an int forces it at that order.
    seasonality_mode : {'additive', 'multiplicative'}
        Default mode of seasonalities, regressors and events.
    seasonality_prior_scale, regressor_prior_scale, event_prior_scale : float
        Default prior scales of the coefficients. Default 10 each.
    sigma_obs_prior_scale : float
        Scale of the half-normal prior on the noise scale. Default 0.5.
    sigma_k, sigma_m : float
        Prior scales of the base rate and offset. Default 5 each.
    interval_width : float
        Probability mass of the prediction intervals, in (0, 1). Default 0.8.
    uncertainty_samples : int
        Number of simulated paths for the intervals; 0 disables them (the bounds equal the
        forecast). Default 1000.
    seed : int, optional
        Seed of the random generator of the intervals; each `predict` call restarts it, so the
        same call gives the same result.
    date_column, value_column, cap_column : str
        Column names of the dates, the values and the capacity. Defaults 'ds', 'y', 'cap'.
    transform : {None, 'log', 'boxcox'}
        Fit on the log or Box-Cox (Guerrero's lambda) scale of a series above 0; the forecast
        and its bounds are mapped back (the components stay on the transformed scale).
    damping : float in [0, 1], optional
        Beyond the history the slope of a linear trend shrinks by this factor per observation;
        0 carries the trend's last level on (no slope beyond the history).
    residual_ar : {'seasonal', 'lag1', 'smoothed', None}
        Continue the residuals beyond the history, so that the forecast starts where the series
        ends: their autoregressive errors on lags 1 and the seasonal lag (the default) or on lag 1,
        which decay to the model; 'smoothed', a smoothed local level of the residuals carried on
        (or the autoregression on lags 1 and the seasonal lag where that predicts the residuals
        after the trend's last changepoint better; see :mod:`.residuals`); or None, not at all.
        The continuation is the column residual_ar of the forecast.
    positive : bool
        Keep the forecast and its bounds above a thousandth of the history's smallest value.
    auto : bool
        Automatic mode: fit a few candidate models that extrapolate differently and combine
        their forecasts with weights from their rolling-origin backtest errors; the intervals
        come from the combination's own backtest errors (see :mod:`.automatic`). Every option
        above is the candidates' starting point. `fit_info_` then records the candidates, their
        weights and backtest errors.
    interval_method : {'auto', 'backtest', 'simulation', 'posterior'}
        How the intervals are made. 'backtest': calibrated on the model's own backtest errors at
        three cut-offs (three more fits; about 80% of held-out values at 80%). 'simulation':
        quantiles of simulated paths of the fitted model (future trend changes and noise; they
        do not carry the model's own error, and hold about half the held-out values at 80%).
        'posterior': the simulated paths with the parameters' uncertainty added, each path's
        parameters drawn from the posterior's normal approximation at the MAP (simulated
        intervals otherwise, `fit_info_.interval_note` saying why, where the fit has no such
        approximation). 'auto' (the default): calibrated where the history allows a cut-off,
        simulated otherwise; `fit_info_.interval_method` says which. The automatic mode always
        calibrates. Under every method the components' bands (trend_lower, yearly_lower, ...)
        come from the posterior's approximation.
    backtest_horizon : int, optional
        The horizon, in observations, that the automatic mode and the backtest intervals
        backtest (default: two seasonal cycles, or 6 observations without a season; at most a
        third of the history); the forecast horizon is best.
    optimizer : {'second_order', 'lbfgs'}
        How the MAP parameters are found. 'second_order' (the default): a Newton method with the
        exact Hessian of the posterior, which stops only at a verified optimum, in tens of steps;
        when it does not reach status 0, L-BFGS-B (`optimize`) and then the finite-difference
        Newton method go on from its point and the lowest objective is kept. 'lbfgs': those two
        alone (the Newton method below 100 observations, L-BFGS-B above, the Newton method after a
        stalled L-BFGS-B).
    freq : str or float, optional
        The series' frequency, where its dates do not say it (irregular dates) or say another: a
        pandas frequency ('D', 'B', 'W-SUN', 'MS', 'h', ...), or the step of a numeric index. It
        is the spacing the built-in seasonalities, the seasonal lag and the residuals' steps
        read, and the frequency of future dates; a history spaced otherwise gets a
        FrequencyWarning. Default: the history's own, told by the calendar (business days
        included), or the median step of irregular dates.
    season_length : int, optional
        The season, in observations, where the calendar does not say it (a numeric index,
        irregular dates) or says another: the seasonal lag of the baselines, MASE, the residuals'
        autoregression and the classical candidates; and, unless a seasonality of that period is
        on already, a seasonality named 'season' of that many observations. Default: the
        calendar's (daily data 7, business days 5, monthly 12, ...; 1 without a calendar).
    settings : {'chosen', 'fixed'}
        'chosen' (the default): the options `seasonality_mode`, `changepoint_range`,
        `changepoint_prior_scale`, `damping` and `residual_ar`, where left at their defaults,
        are chosen per series by the data (its sampling and the sign of its values; see
        :mod:`.selection`): a monthly or quarterly series follows its latest level, a series
        without a season carries its trend on, one observed more often continues its residuals
        with a smoothed level (``residual_ar='smoothed'``).
        Options given are kept as given, even when equal to the default. 'fixed': the model
        exactly as written. `fit_info_.settings` and `summary()` say what was chosen and why.

    Every option can also be read and set as an attribute (``model.seed = 3``); a new value is
    checked like the original and takes effect at the next `fit` or `predict`.

    Attributes (after `fit`)
    ------------------------
    fitted_ : FittedForecast
        The fitted model (:class:`.forecast_base.FittedForecast`); the attributes below read
        it. Those of one model's parameters (params_, changepoints_, sigma_obs_, model_inputs_,
        y_scale_, fitted_parameters) are those of its decomposable model: the automatic mode's
        candidate with the largest weight.
    params_ : numpy.ndarray
        The fitted vector [k, m, delta(S), beta(K), zeta].
    fit_info_ : FitInfo or AutoInfo
        The optimizer whose result was kept, its status, status_message and n_iterations, the
        seconds and objective of the fit, the policy (the `optimizer` option), every optimizer
        run in order (`runs`, with `fell_back` when there was more than one), the second-order
        solver's optimality measure, and how the intervals are made (`interval_method`). For
        the automatic mode and calibrated intervals: the candidates, their weights, backtest
        errors, windows and the cut-offs.
    changepoints_ : pandas.Series
        Changepoint dates used.
    seasonalities_ : dict
        The seasonalities used, by name (built-in ones only when switched on).
    sigma_obs_ : float
        Fitted noise scale, in the units of y.
    n_rows_used_ : int
        Rows with a value, the ones the fit used.
    model_inputs_ : dict
        The keyword arguments given to the native optimizer (without `params`).
    """

    def __init__(self, growth: str = "linear", changepoints: Optional[Dates] = None, n_changepoints: int = 25,
                 changepoint_range: float = 0.8, changepoint_prior_scale: float = 0.05,
                 yearly_seasonality: Setting = "auto", weekly_seasonality: Setting = "auto",
                 daily_seasonality: Setting = "auto", seasonality_mode: str = "additive",
                 seasonality_prior_scale: float = 10.0, regressor_prior_scale: float = 10.0,
                 event_prior_scale: float = 10.0, sigma_obs_prior_scale: float = 0.5, sigma_k: float = 5.0,
                 sigma_m: float = 5.0, interval_width: float = 0.8, uncertainty_samples: int = 1000,
                 seed: Optional[int] = None, date_column: str = "ds", value_column: str = "y",
                 cap_column: str = "cap", transform: Optional[str] = None, damping: Optional[float] = None,
                 residual_ar: Optional[str] = "seasonal", positive: bool = False, auto: bool = False,
                 interval_method: str = "auto", backtest_horizon: Optional[int] = None,
                 optimizer: str = "second_order", freq: Any = None, season_length: Optional[int] = None,
                 settings: str = "chosen") -> None:
        # The signature repeats the definition's options so that they show in help() and to type
        # checkers; a test compares the two (names, order and defaults).
        definition = ModelDefinition(
            growth=growth, changepoints=changepoints, n_changepoints=n_changepoints,
            changepoint_range=changepoint_range, changepoint_prior_scale=changepoint_prior_scale,
            yearly_seasonality=yearly_seasonality, weekly_seasonality=weekly_seasonality,
            daily_seasonality=daily_seasonality, seasonality_mode=seasonality_mode,
            seasonality_prior_scale=seasonality_prior_scale, regressor_prior_scale=regressor_prior_scale,
            event_prior_scale=event_prior_scale, sigma_obs_prior_scale=sigma_obs_prior_scale, sigma_k=sigma_k,
            sigma_m=sigma_m, interval_width=interval_width, uncertainty_samples=uncertainty_samples, seed=seed,
            date_column=date_column, value_column=value_column, cap_column=cap_column, transform=transform,
            damping=damping, residual_ar=residual_ar, positive=positive, auto=auto, interval_method=interval_method,
            backtest_horizon=backtest_horizon, optimizer=optimizer, freq=freq, season_length=season_length,
            settings=settings)
        object.__setattr__(self, "_definition", definition)
        object.__setattr__(self, "_fitted", None)

    # The definition records which options the call gave: the others, left at their defaults,
    # may be chosen by the data (the `settings` option).
    __init__ = recording_given(__init__, lambda model, names: object.__setattr__(
        model, "_definition", dataclasses.replace(model._definition, given=names)))

    @classmethod
    def from_definition(cls, definition: ModelDefinition) -> "Forecaster":
        """An unfitted Forecaster for an existing definition."""
        if not isinstance(definition, ModelDefinition):
            raise TypeError("definition must be a ModelDefinition, not %s" % type(definition).__name__)
        model = cls.__new__(cls)
        object.__setattr__(model, "_definition", definition)
        object.__setattr__(model, "_fitted", None)
        return model

    @classmethod
    def from_fitted(cls, fitted: FittedForecast) -> "Forecaster":
        """A fitted Forecaster around a fitted model (:class:`.forecast_base.FittedForecast`), with
        the model's definition as the user wrote it (without the settings the data chose for the
        fit, which the fitted model keeps: a new `fit` chooses them again)."""
        if not isinstance(fitted, FittedForecast):
            raise TypeError("fitted must be a fitted model, not %s" % type(fitted).__name__)
        model = cls.from_definition(selection.as_written(fitted.definition, getattr(fitted.info, "settings", None)))
        object.__setattr__(model, "_fitted", fitted)
        return model

    @classmethod
    def load(cls, path: Union[str, "os.PathLike[str]"]) -> "Forecaster":
        """A fitted Forecaster from a file written by :meth:`save` (a single model or the
        automatic mode's combination).

        The file is JSON that holds data only (:mod:`.persistence`): loading it runs no code of
        its own. A file that is not a saved model, was saved by a later release, or is damaged
        raises :class:`~.persistence.ModelFileError` naming the file and the fault.
        """
        return cls.from_fitted(persistence.load(path))

    def save(self, path: Union[str, "os.PathLike[str]"]) -> None:
        """Write the fitted model to `path`, a JSON file that :meth:`load` reads back.

        The loaded model forecasts exactly what this one does (with a `seed`, the intervals too).
        The history keeps its dates, values, capacity, regressor and condition columns; other
        columns of the table are not saved.
        """
        persistence.save(self.fitted_, path)

    # ------------------------------------------------------------------------- configuration

    @property
    def definition(self) -> ModelDefinition:
        """The model's definition: options and components, an immutable value."""
        return self._definition

    def __getattr__(self, name):
        # Only reached for a name that no attribute or option property answered: a misspelt one
        # gets the closest option in its message.
        attribute = getattr(type(self), name, None)
        if isinstance(attribute, property):
            # A property of the fitted state raised NotFittedError, which Python takes for a
            # missing attribute and sends here: raise it again, with its own message.
            return attribute.fget(self)
        raise AttributeError(_no_such_attribute(type(self), name))

    def __setattr__(self, name, value):
        if name.startswith("_") or hasattr(type(self), name):  # an option's property checks its value
            object.__setattr__(self, name, value)
        else:
            # A misspelt option (model.interval_widht = 0.5) would otherwise be kept as an
            # attribute of its own and change nothing.
            raise AttributeError(_no_such_attribute(type(self), name, setting=True))

    def __repr__(self):
        changed = ["%s=%r" % (k, v) for k, v in self._definition.options.items()
                   if v != getattr(ModelDefinition, k)]
        return "Forecaster(%s)%s%s" % (", ".join(changed), "".join(
            "." + c.added_by for c in self._definition.components),
            "" if self._fitted is None else " [fitted]")

    def add_seasonality(self, name: str, period: float, fourier_order: int, prior_scale: Optional[float] = None,
                        mode: Optional[str] = None, condition_column: Optional[str] = None,
                        unit: Optional[str] = None) -> "Forecaster":
        """Add a custom Fourier seasonality; see :meth:`.definition.ModelDefinition.add_seasonality`.

        Returns
        -------
        Forecaster
            self, for chaining.
        """
        object.__setattr__(self, "_definition", self._definition.add_seasonality(
            name, period, fourier_order, prior_scale, mode, condition_column, unit))
        return self

    def add_regressor(self, name: str, prior_scale: Optional[float] = None, standardize: Union[str, bool] = "auto",
                      mode: Optional[str] = None) -> "Forecaster":
        """Add an extra regressor; see :meth:`.definition.ModelDefinition.add_regressor`. Returns self."""
        object.__setattr__(self, "_definition",
                           self._definition.add_regressor(name, prior_scale, standardize, mode))
        return self

    def add_event(self, name: str, dates: Dates, lower_window: int = 0, upper_window: int = 0, recurring: bool = False,
                  prior_scale: Optional[float] = None, mode: Optional[str] = None) -> "Forecaster":
        """Add a dated event; see :meth:`.definition.ModelDefinition.add_event`. Returns self."""
        object.__setattr__(self, "_definition", self._definition.add_event(
            name, dates, lower_window, upper_window, recurring, prior_scale, mode))
        return self

    def add_country_holidays(self, country: str, subdivision: Optional[str] = None, lower_window: int = 0,
                             upper_window: int = 0, prior_scale: Optional[float] = None, mode: Optional[str] = None,
                             name: str = "holidays") -> "Forecaster":
        """Add the public holidays of a country (the `holidays` package); see
        :meth:`.definition.ModelDefinition.add_country_holidays`. Returns self."""
        object.__setattr__(self, "_definition", self._definition.add_country_holidays(
            country, subdivision, lower_window, upper_window, prior_scale, mode, name))
        return self

    @property
    def extra_seasonalities(self) -> Dict[str, Seasonality]:
        """The seasonalities added with `add_seasonality`, by name."""
        return self._definition.of_kind(Seasonality)

    @property
    def regressors(self) -> Dict[str, Regressor]:
        """The extra regressors, by name."""
        return self._definition.of_kind(Regressor)

    @property
    def events(self) -> Dict[str, Event]:
        """The events, by name."""
        return self._definition.of_kind(Event)

    @property
    def country_holidays(self) -> Dict[str, CountryHolidays]:
        """The country holidays added, by name (as added: the fitted ones are in `fitted_.terms`)."""
        return self._definition.of_kind(CountryHolidays)

    # ------------------------------------------------------------------------------- fitting

    def fit(self, df: Any, verbose: bool = False) -> "Forecaster":
        """Fit the model to a table of dates and values.

        Parameters
        ----------
        df : pandas.DataFrame
            Columns `date_column` and `value_column`, plus the capacity for logistic growth,
            every extra regressor and every condition column. Rows are sorted by date; rows
            with a missing value are left out of the fit.
        verbose : bool
            Log the fit's report at INFO on the logger ``rizizadi_morvane`` (each optimizer
            run, then the outcome; at DEBUG otherwise), shown on standard error when logging is
            not set up to show it (:mod:`.logs`).

        Returns
        -------
        Forecaster
            self, fitted.
        """
        object.__setattr__(self, "_fitted", None)
        with logs.shown(verbose):
            fitted = fit_definition(self._definition, df, verbose=verbose)
            info = fitted.info
            LOGGER.log(logs.level(verbose), "fitted %d rows: %s ended with status %d (%s) after %d iterations",
                       fitted.n_rows_used, info.optimizer, info.status, info.status_message, info.n_iterations)
        object.__setattr__(self, "_fitted", fitted)
        return self

    @property
    def fitted_(self) -> FittedForecast:
        """The fitted-model record (NotFittedError before `fit`)."""
        if self._fitted is None:
            raise NotFittedError("this Forecaster is not fitted yet; call fit(df) first")
        return self._fitted

    @property
    def params_(self) -> np.ndarray:
        """The fitted vector [k, m, delta(S), beta(K), zeta]."""
        return self.fitted_.model.params

    @property
    def fit_info_(self) -> Union[FitInfo, AutoInfo]:
        """How the optimizers ended (FitInfo; AutoInfo in the automatic mode)."""
        return self.fitted_.info

    @property
    def changepoints_(self) -> pd.Series:
        """Changepoint dates used."""
        return self.fitted_.model.changepoints

    @property
    def seasonalities_(self) -> Dict[str, Seasonality]:
        """Seasonalities used, by name."""
        return self.fitted_.model.seasonalities

    @property
    def sigma_obs_(self) -> float:
        """Fitted noise scale, units of y."""
        return self.fitted_.model.sigma_obs

    @property
    def n_rows_used_(self) -> int:
        """Rows the fit used."""
        return self.fitted_.n_rows_used

    @property
    def model_inputs_(self) -> Dict[str, Any]:
        """The native optimizer's inputs."""
        return self.fitted_.model.inputs

    @property
    def history_(self) -> pd.DataFrame:
        """The checked, sorted history."""
        return self.fitted_.history

    @property
    def y_scale_(self) -> float:
        """The value scale."""
        return self.fitted_.model.scaling.y_scale

    @property
    def fitted_parameters(self) -> Dict[str, Any]:
        """The fitted vector split into a dict: k, m, delta, beta, zeta, sigma_obs (scaled)."""
        return self.fitted_.model.parameters

    # ---------------------------------------------------------------------------- prediction

    def make_future_dates(self, periods: int, freq: Any = None, include_history: bool = False) -> pd.DataFrame:
        """Table of `periods` dates after the history at frequency `freq` (see
        :func:`make_future_dates`), with the history's dates first when `include_history`."""
        return make_future_dates(self, periods, freq, include_history)

    def forecast(self, h: int, levels: Optional[Sequence[float]] = None, quantiles: Optional[Sequence[float]] = None,
                 freq: Any = None, include_history: bool = False) -> pd.DataFrame:
        """Forecast the next `h` dates in one call: ``predict(make_future_dates(h, freq,
        include_history), levels=levels, quantiles=quantiles)``, the capacity of logistic growth
        carried forward from the history's last (see :func:`carry_capacity_forward`).

        Parameters
        ----------
        h : int
            Number of dates after the history, at its own frequency unless `freq` says
            otherwise (see :meth:`make_future_dates`).
        levels, quantiles : sequence of float, optional
            Further intervals and quantiles, as for :meth:`predict`.
        freq : str or float, optional
            The frequency of the dates (a pandas frequency, or a step for a numeric index).
        include_history : bool
            Also forecast the history's dates, before the future ones.

        Returns
        -------
        pandas.DataFrame
            What :meth:`predict` returns for those dates.

        Raises
        ------
        ValueError
            For a model that reads regressor or condition columns at the dates it predicts:
            their future values cannot be guessed, so pass a table of the dates with those
            columns to :meth:`predict`.
        """
        return self.predict(self._dates_ahead(h, freq, include_history), levels=levels, quantiles=quantiles)

    def _dates_ahead(self, h: int, freq: Any = None, include_history: bool = False) -> pd.DataFrame:
        """The table of the `h` dates after the history that :meth:`forecast` predicts."""
        fitted = self.fitted_
        h = checks.count(h, "h", minimum=1)
        needed = self._definition.future_columns
        if needed:
            raise ValueError("the model reads the columns %s at the dates it predicts, which forecast(h) cannot "
                             "know; pass a table of the dates with their values to predict(df) "
                             "(make_future_dates(%d) gives the dates)" % (", ".join(map(repr, needed)), h))
        return fitted.carry_capacity_forward(self.make_future_dates(h, freq, include_history))

    def predict(self, df: Optional[pd.DataFrame] = None, intervals: bool = True,
                levels: Optional[Sequence[float]] = None, quantiles: Optional[Sequence[float]] = None,
                *, h: Optional[int] = None) -> pd.DataFrame:
        """Forecast and components for the dates of `df` (default: the history), or for the
        next `h` dates.

        Parameters
        ----------
        df : pandas.DataFrame, optional
            Column `date_column`, plus the capacity, regressors and condition columns the
            model needs. Rows are returned sorted by date. A number is refused with a message
            naming `h` and :meth:`forecast`: for a model on a numeric index it could as well
            mean a point of the index as a horizon.
        h : int, optional
            Forecast the `h` dates after the history instead, at its own frequency, as
            ``forecast(h)`` does (not with `df`).
        intervals : bool
            False: the point forecast and its components only, without simulating paths
            (the columns trend_lower, trend_upper, yhat_lower and yhat_upper are left out).
        levels : sequence of float, optional
            Further intervals, in percent (say ``[80, 95]``): columns yhat_lower_80,
            yhat_upper_80, yhat_lower_95, yhat_upper_95.
        quantiles : sequence of float, optional
            Quantiles of the forecast distribution (say ``[0.1, 0.5, 0.9]``): columns
            yhat_q0.1, yhat_q0.5, yhat_q0.9.

        Returns
        -------
        pandas.DataFrame
            Columns ds (the date column keeps its name), trend, one column per component
            (seasonalities, regressors, events), additive_terms, multiplicative_terms,
            residual_ar, yhat, and with intervals trend_lower, trend_upper, yhat_lower,
            yhat_upper and the columns of `levels` and `quantiles`. For one model,
            multiplicative components are fractions of the trend, additive ones in the units
            of y, and yhat = trend * (1 + multiplicative_terms) + additive_terms + residual_ar
            (on the transformed scale with a transform). For the automatic mode every
            component is in the units of y and yhat = trend + additive_terms + residual_ar.
        """
        if h is not None:
            if df is not None:
                raise ValueError("give predict the dates to forecast (df) or their number (h), not both")
            df = self._dates_ahead(h)
        elif isinstance(df, numbers.Number) and not isinstance(df, (bool, np.bool_)):
            raise TypeError("predict(df) takes a table of the dates to forecast, not the number %r; for the next "
                            "%r dates call forecast(%r) or predict(h=%r)" % (df, df, df, df))
        definition = self._definition
        return self.fitted_.predict(df, intervals=intervals, interval_width=definition.interval_width,
                                    uncertainty_samples=definition.uncertainty_samples, seed=definition.seed,
                                    levels=levels, quantiles=quantiles)

    def candidate_forecasts(self, df: Optional[pd.DataFrame] = None) -> pd.DataFrame:
        """Each candidate's own forecast at the dates of `df` (default: the history): the date
        column and one column per candidate of the automatic mode ('model' for one model)."""
        return self.fitted_.candidate_forecasts(df)

    def seasonality_profile(self, name: str, points: int = 200) -> pd.DataFrame:
        """One period of a fitted seasonality; see :meth:`.results.FittedModel.seasonality_profile`."""
        return self.fitted_.seasonality_profile(name, points)

    def summary(self) -> str:
        """A few lines describing the fit: rows, changepoints, seasonalities, the other
        components (country holidays with the holidays fitted) and the optimizer."""
        return self.fitted_.summary()

    def holiday_effects(self) -> pd.DataFrame:
        """The fitted effect of each country holiday, with its standard error and interval; see
        :meth:`.results.FittedModel.holiday_effects`."""
        return self.fitted_.holiday_effects()

    def regressor_coefficients(self) -> pd.DataFrame:
        """The coefficient of each extra regressor per unit of its values, with its standard error
        and interval at `interval_width`; see :meth:`.results.FittedModel.regressor_coefficients`."""
        return self.fitted_.regressor_coefficients()

    def log_evidence(self) -> float:
        """The log marginal likelihood of the history under the fitted model, by the Laplace
        approximation at the MAP (:func:`.posterior.log_evidence`): in the units of the values as
        given, so that fits of the same values with other settings (prior scales, a transform)
        compare. A combination's is that of its leading decomposable candidate."""
        from .posterior import log_evidence
        return log_evidence(self.fitted_.model)

    def residuals(self) -> pd.DataFrame:
        """The in-sample residuals: date, y, yhat and residual for every row of the history, and
        the residuals' autoregression's share where the model has one; see
        :func:`.diagnostics.in_sample_residuals`."""
        from .diagnostics import in_sample_residuals
        return in_sample_residuals(self.fitted_)

    def residual_diagnostics(self, lags: Union[None, int, Sequence[int]] = None,
                             column: Optional[str] = None) -> pd.DataFrame:
        """The autocorrelation of the in-sample residuals at a few lags, with the Ljung-Box test
        of whether they are white noise; see :func:`.diagnostics.residual_diagnostics`."""
        from .diagnostics import residual_diagnostics
        return residual_diagnostics(self.fitted_, lags, column)

    # ---------------------------------------------------------------------------------- plots

    def plot(self, forecast: pd.DataFrame, ax: Optional[Axes] = None, recent: Any = None,
             title: Optional[str] = None) -> Figure:
        """History, fit, forecast and interval; `recent` (a number of observations or a date)
        shows only the end of the history. See :func:`.plotting.plot_forecast`."""
        from .plotting import plot_forecast
        return plot_forecast(self.fitted_, forecast, ax=ax, recent=recent, title=title)

    def plot_components(self, forecast: pd.DataFrame, recent: Any = None, title: Optional[str] = None) -> Figure:
        """One panel per component, seasonalities on calendar axes; see
        :func:`.plotting.plot_components`."""
        from .plotting import plot_components
        return plot_components(self.fitted_, forecast, recent=recent, title=title)


def _option(name: str) -> property:
    """The property of option `name`: read from the definition, set as a new definition (checked
    like the original; it takes effect at the next `fit` or `predict`)."""
    def read(self: Forecaster) -> Any:
        return getattr(self._definition, name)

    def write(self: Forecaster, value: Any) -> None:
        object.__setattr__(self, "_definition", self._definition.replace(**{name: value}))

    return property(read, write, doc="The option %r (see :class:`Forecaster`)." % name)


for _name in OPTION_NAMES:
    setattr(Forecaster, _name, _option(_name))
del _name


def _no_such_attribute(kind: type, name: str, setting: bool = False) -> str:
    """The message for an unknown attribute: the closest option or attribute, when there is one."""
    known = list(OPTION_NAMES) + [n for n in dir(kind) if not n.startswith("_")]
    close = difflib.get_close_matches(name, known, n=1, cutoff=0.6)
    hint = "; did you mean %r?" % close[0] if close else "; its options are %s" % ", ".join(OPTION_NAMES)
    return "%r object has no %s %r%s" % (kind.__name__, "option" if setting else "attribute", name, hint)


def fitted_model(model: Any) -> FittedForecast:
    """The fitted model of a fitted Forecaster, or the fitted model itself."""
    if isinstance(model, FittedForecast):
        return model
    if isinstance(model, Forecaster):
        return model.fitted_
    raise TypeError("expected a fitted Forecaster or FittedModel, not %s" % type(model).__name__)


def carry_capacity_forward(model: Any, dates: pd.DataFrame) -> pd.DataFrame:
    """`dates` with the capacity of a logistic model filled in: the history's capacity on its
    own dates, the last one beyond them (other growths: `dates` unchanged).

    Parameters
    ----------
    model : Forecaster or FittedModel
        A fitted model.
    dates : pandas.DataFrame
        The dates to predict (say, from :func:`make_future_dates`).
    """
    return fitted_model(model).carry_capacity_forward(dates)


def make_future_dates(model_or_last_date: Any, periods: int, freq: Any = None,
                      include_history: bool = False) -> pd.DataFrame:
    """Dates (or index values) after the end of a history, as a one-column DataFrame.

    Parameters
    ----------
    model_or_last_date : Forecaster, FittedModel, date or number
        A fitted model (its last history date, and its date column name), or the last date
        (or last value of a numeric index).
    periods : int
        Number of future dates.
    freq : str or float, optional
        For dates, a pandas frequency ('D', '7D', 'W', 'MS', 'h', ...); for a numeric index,
        the step. Default, after a model: the model's own `freq` when it states one, else the
        frequency of its history, by the calendar (a monthly history at month ends goes on at
        month ends, business days on business days; see :mod:`.frequency`), and for irregular
        dates their median step (rounded to two significant digits, as the summary names it),
        never the smallest gap; after a bare date 'D', after a bare number 1. A `freq` that
        spaces the dates otherwise than the model's history gives a
        :class:`~rizizadi_morvane.notices.FrequencyWarning` naming both.
    include_history : bool
        Put the model's history dates first (needs a model). Default False.

    Returns
    -------
    pandas.DataFrame
        One column, named like the model's date column ('ds' for a bare date).
    """
    if isinstance(model_or_last_date, Forecaster):
        model_or_last_date = model_or_last_date.fitted_
    return frequency.future_dates(model_or_last_date, periods, freq, include_history)
