"""The forecasting model: configure, `fit` on a table of dates and values, `predict`.

Data flows one way: the table is checked and sorted (:mod:`.data`), turned into the native
module's inputs (scaled times and values, changepoints, Fourier and regressor columns), fitted
by the native optimizers, and the fitted parameter vector is then reapplied in Python
(:mod:`.trend`, :mod:`.features`) to any dates to give the forecast and its components.

Scaling, chosen from the rows used for fitting:

- time: t = (ds - first date) / (last date - first date), so the history runs from 0 to 1;
- values: y_scaled = y / max|y| (logistic growth: the capacity is divided by the same number);
- seasonal time axis: days since 1970-01-01, so that periods are in days.

Starting point of the optimizer: k and m from the curve through the first and last scaled
values (:func:`.trend.starting_trend`), every delta and beta 0, and zeta the log of the
standard deviation of the scaled values around that curve, kept within [1e-3, 1].
"""
from __future__ import annotations

import time
from typing import Dict, List, Optional, Sequence

import numpy as np
import pandas as pd

import rizizadi_morvane_cpp as core

from . import data as checks
from .features import (BUILT_IN, Event, Regressor, Seasonality, built_in_order, datetime_values,
                       days_since_epoch, event_indicator, fourier_series)
from .trend import GROWTH_CODES, starting_trend, trend
from .uncertainty import future_changepoints

# Fits with fewer observations than this use the Newton method, larger ones L-BFGS-B.
NEWTON_BELOW = 100

OUTPUT_COLUMNS = ("ds", "y", "yhat", "yhat_lower", "yhat_upper", "trend", "trend_lower",
                  "trend_upper", "additive_terms", "multiplicative_terms")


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
        :func:`.features.built_in_order`); True/False force it; an int forces it at that order.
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

    Attributes (after `fit`)
    ------------------------
    params_ : numpy.ndarray
        The fitted vector [k, m, delta(S), beta(K), zeta].
    fit_info_ : dict
        optimizer, status, status_message, n_iterations, seconds, objective, retried_with_newton
        and, when a retry happened, first_status / first_status_message of `optimize`.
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

    def __init__(self, growth="linear", changepoints=None, n_changepoints=25,
                 changepoint_range=0.8, changepoint_prior_scale=0.05,
                 yearly_seasonality="auto", weekly_seasonality="auto", daily_seasonality="auto",
                 seasonality_mode="additive", seasonality_prior_scale=10.0,
                 regressor_prior_scale=10.0, event_prior_scale=10.0,
                 sigma_obs_prior_scale=0.5, sigma_k=5.0, sigma_m=5.0,
                 interval_width=0.8, uncertainty_samples=1000, seed=None,
                 date_column="ds", value_column="y", cap_column="cap"):
        self.growth = checks.choice(growth, "growth", GROWTH_CODES)
        self.changepoints = None if changepoints is None else list(changepoints)
        if isinstance(n_changepoints, bool) or not isinstance(n_changepoints, (int, np.integer)) \
                or n_changepoints < 0:
            raise ValueError("n_changepoints must be a non-negative integer, not %r" % (n_changepoints,))
        self.n_changepoints = int(n_changepoints)
        self.changepoint_range = checks.positive(changepoint_range, "changepoint_range")
        if self.changepoint_range > 1:
            raise ValueError("changepoint_range must be in (0, 1], not %r" % changepoint_range)
        self.changepoint_prior_scale = checks.positive(changepoint_prior_scale, "changepoint_prior_scale")
        self.seasonality_settings = {"yearly": yearly_seasonality, "weekly": weekly_seasonality,
                                     "daily": daily_seasonality}
        for name, setting in self.seasonality_settings.items():
            if not (setting == "auto" or isinstance(setting, (bool, int, np.integer))):
                raise ValueError("%s_seasonality must be 'auto', True, False or a positive order, "
                                 "not %r" % (name, setting))
        self.seasonality_mode = checks.choice(seasonality_mode, "seasonality_mode",
                                              ("additive", "multiplicative"))
        self.seasonality_prior_scale = checks.positive(seasonality_prior_scale, "seasonality_prior_scale")
        self.regressor_prior_scale = checks.positive(regressor_prior_scale, "regressor_prior_scale")
        self.event_prior_scale = checks.positive(event_prior_scale, "event_prior_scale")
        self.sigma_obs_prior_scale = checks.positive(sigma_obs_prior_scale, "sigma_obs_prior_scale")
        self.sigma_k = checks.positive(sigma_k, "sigma_k")
        self.sigma_m = checks.positive(sigma_m, "sigma_m")
        self.interval_width = checks.positive(interval_width, "interval_width")
        if self.interval_width >= 1:
            raise ValueError("interval_width must be in (0, 1), not %r" % interval_width)
        if isinstance(uncertainty_samples, bool) or not isinstance(uncertainty_samples, (int, np.integer)) \
                or uncertainty_samples < 0:
            raise ValueError("uncertainty_samples must be a non-negative integer, not %r"
                             % (uncertainty_samples,))
        self.uncertainty_samples = int(uncertainty_samples)
        self.seed = seed
        self.date_column = date_column
        self.value_column = value_column
        self.cap_column = cap_column
        self.extra_seasonalities: Dict[str, Seasonality] = {}
        self.regressors: Dict[str, Regressor] = {}
        self.events: Dict[str, Event] = {}
        self.params_ = None

    # ----------------------------------------------------------------------------- configuration

    def _reserved(self):
        return set(OUTPUT_COLUMNS) | {self.date_column, self.value_column, self.cap_column}

    def _check_new_name(self, name, option):
        if not isinstance(name, str) or not name:
            raise TypeError("%s: name must be a non-empty string, not %r" % (option, name))
        taken = set(self.extra_seasonalities) | set(self.regressors) | set(self.events)
        checks.check_names(list(taken) + [name], self._reserved())

    def add_seasonality(self, name, period, fourier_order, prior_scale=None, mode=None,
                        condition_column=None):
        """Add a custom Fourier seasonality.

        Parameters
        ----------
        name : str
            Component name (also its output column). Naming it 'yearly', 'weekly' or 'daily'
            replaces that built-in seasonality.
        period : float
            Period in days.
        fourier_order : int
            Number of sine/cosine pairs, at least 1.
        prior_scale : float, optional
            Defaults to `seasonality_prior_scale`.
        mode : {'additive', 'multiplicative'}, optional
            Defaults to `seasonality_mode`.
        condition_column : str, optional
            Boolean column; the seasonality acts only on rows where it is True.

        Returns
        -------
        Forecaster
            self, for chaining.
        """
        self._check_new_name(name, "add_seasonality")
        period = checks.positive(period, "add_seasonality(%r): period" % name)
        if isinstance(fourier_order, bool) or not isinstance(fourier_order, (int, np.integer)) \
                or fourier_order < 1:
            raise ValueError("add_seasonality(%r): fourier_order must be a positive integer, not %r"
                             % (name, fourier_order))
        self.extra_seasonalities[name] = Seasonality(
            name, period, int(fourier_order),
            self._prior(prior_scale, "add_seasonality(%r): prior_scale" % name, self.seasonality_prior_scale),
            checks.optional_mode(mode, "add_seasonality(%r): mode" % name) or self.seasonality_mode,
            condition_column)
        return self

    def add_regressor(self, name, prior_scale=None, standardize="auto", mode=None):
        """Add an extra regressor: a numeric column needed in every table given to the model.

        Parameters
        ----------
        name : str
            Column name, also the component's output column.
        prior_scale : float, optional
            Defaults to `regressor_prior_scale`.
        standardize : 'auto' or bool
            Subtract the mean and divide by the standard deviation of the fitted rows; 'auto'
            does so unless the column only holds 0 and 1.
        mode : {'additive', 'multiplicative'}, optional
            Defaults to `seasonality_mode`.
        """
        self._check_new_name(name, "add_regressor")
        if standardize not in ("auto", True, False):
            raise ValueError("add_regressor(%r): standardize must be 'auto', True or False" % name)
        self.regressors[name] = Regressor(
            name, self._prior(prior_scale, "add_regressor(%r): prior_scale" % name, self.regressor_prior_scale),
            checks.optional_mode(mode, "add_regressor(%r): mode" % name) or self.seasonality_mode,
            standardize)
        return self

    def add_event(self, name, dates, lower_window=0, upper_window=0, recurring=False,
                  prior_scale=None, mode=None):
        """Add a dated event as an indicator column.

        Parameters
        ----------
        name : str
            Component name.
        dates : sequence of dates
            The days of the event (past and future).
        lower_window, upper_window : int
            Days before (<= 0) and after (>= 0) each date that also count as the event.
        recurring : bool
            When True the month and day of each date recur every year.
        prior_scale : float, optional
            Defaults to `event_prior_scale`.
        mode : {'additive', 'multiplicative'}, optional
            Defaults to `seasonality_mode`.
        """
        self._check_new_name(name, "add_event")
        try:
            parsed = [pd.Timestamp(d) for d in dates]
        except (TypeError, ValueError):
            raise ValueError("add_event(%r): dates must be a sequence of dates" % name) from None
        if not parsed or any(pd.isna(d) for d in parsed):
            raise ValueError("add_event(%r): dates must hold at least one date and no blanks" % name)
        if int(lower_window) > 0 or int(upper_window) < 0:
            raise ValueError("add_event(%r): lower_window must be <= 0 and upper_window >= 0" % name)
        self.events[name] = Event(
            name, parsed, int(lower_window), int(upper_window), bool(recurring),
            self._prior(prior_scale, "add_event(%r): prior_scale" % name, self.event_prior_scale),
            checks.optional_mode(mode, "add_event(%r): mode" % name) or self.seasonality_mode)
        return self

    @staticmethod
    def _prior(value, option, default):
        return default if value is None else checks.positive(value, option)

    # ------------------------------------------------------------------------------- preparation

    def _prepare_history(self, df):
        """Check the history table; return it sorted, with the mask of rows that have a value."""
        df = checks.require_frame(df)
        checks.require_column(df, self.value_column, "the values")
        history = checks.sorted_by_dates(df, self.date_column, check_duplicates=True)
        y = checks.numeric_column(history, self.value_column, allow_missing=True)
        used = ~np.isnan(y)
        if used.sum() < 2:
            raise ValueError("column %r has %d usable value(s); at least two are needed to fit"
                             % (self.value_column, int(used.sum())))
        history[self.value_column] = y
        self._check_extra_columns(history, used, "fit", self.extra_seasonalities)
        if self.growth == "logistic":
            cap = history[self.cap_column].to_numpy(dtype=float)
            if not (cap[used] > y[used]).all():
                first = int(np.flatnonzero(used & (cap <= y))[0])
                raise ValueError("column %r (capacity) must be above column %r on every row; "
                                 "row %d has capacity %g and value %g"
                                 % (self.cap_column, self.value_column, first, cap[first], y[first]))
        return history, used

    def _check_extra_columns(self, df, rows, where, seasonalities):
        """Require (on `rows`) numeric capacity and regressor columns and boolean conditions."""
        if self.growth == "logistic":
            if self.cap_column not in df.columns:
                raise ValueError("growth='logistic' needs a capacity column %r (option cap_column) "
                                 "in the table given to %s" % (self.cap_column, where))
            cap = checks.numeric_column(df, self.cap_column, allow_missing=True)
            if np.isnan(cap[rows]).any():
                raise ValueError("column %r (capacity) has a missing value" % self.cap_column)
            if (cap[rows] <= 0).any():
                raise ValueError("column %r (capacity) must be positive" % self.cap_column)
            df[self.cap_column] = cap
        for name in self.regressors:
            if name not in df.columns:
                raise ValueError("column %r is missing: the model has it as an extra regressor and "
                                 "needs its values in the table given to %s" % (name, where))
            values = checks.numeric_column(df, name, allow_missing=True)
            if np.isnan(values[rows]).any():
                raise ValueError("column %r (extra regressor) has a missing value" % name)
            df[name] = values
        for season in seasonalities.values():
            if season.condition_column is not None:
                checks.boolean_column(df.loc[rows], season.condition_column,
                                      "condition of seasonality %r" % season.name)

    def _choose_seasonalities(self, dates):
        seasons = {}
        for name, setting in self.seasonality_settings.items():
            if name in self.extra_seasonalities:
                continue
            order = built_in_order(name, setting, dates)
            if order:
                seasons[name] = Seasonality(name, BUILT_IN[name][0], order,
                                            self.seasonality_prior_scale, self.seasonality_mode)
        seasons.update(self.extra_seasonalities)
        return seasons

    def _choose_changepoints(self, dates):
        if self.changepoints is not None:
            try:
                points = pd.Series(pd.to_datetime(self.changepoints)).sort_values()
            except (TypeError, ValueError):
                raise ValueError("changepoints must be dates") from None
            if len(points) and (points.iloc[0] <= dates.iloc[0] or points.iloc[-1] >= dates.iloc[-1]):
                raise ValueError("changepoints must lie strictly inside the history (%s to %s)"
                                 % (dates.iloc[0].date(), dates.iloc[-1].date()))
            return points.reset_index(drop=True)
        n_in_range = int(np.floor(len(dates) * self.changepoint_range))
        n = min(self.n_changepoints, max(n_in_range - 1, 0))
        if n == 0:
            return pd.Series([], dtype="datetime64[ns]")
        positions = np.linspace(0, n_in_range - 1, n + 1).round().astype(int)[1:]
        return dates.iloc[positions].reset_index(drop=True)

    def _design(self, df):
        """Design matrix columns, conditions and the per-component column slices for `df`."""
        t_days = days_since_epoch(df[self.date_column])
        blocks, slices, sigmas, modes = [], {}, [], []
        start = 0
        for season in self.seasonalities_.values():
            block = fourier_series(t_days, season.period, season.fourier_order)
            if season.condition_column is not None:
                block = block * checks.boolean_column(df, season.condition_column,
                                                      "condition of seasonality %r" % season.name)[:, None]
            blocks.append(block)
            slices[season.name] = (slice(start, start + block.shape[1]), season.mode)
            sigmas += [season.prior_scale] * block.shape[1]
            modes += [season.mode] * block.shape[1]
            start += block.shape[1]
        for reg in self.regressors.values():
            column = (df[reg.name].to_numpy(dtype=float) - reg.mu) / reg.std
            blocks.append(column[:, None])
            slices[reg.name] = (slice(start, start + 1), reg.mode)
            sigmas.append(reg.prior_scale)
            modes.append(reg.mode)
            start += 1
        for event in self.events.values():
            blocks.append(event_indicator(event, df[self.date_column])[:, None])
            slices[event.name] = (slice(start, start + 1), event.mode)
            sigmas.append(event.prior_scale)
            modes.append(event.mode)
            start += 1
        x = np.hstack(blocks) if blocks else np.zeros((len(df), 0))
        return x, slices, np.asarray(sigmas, dtype=float), np.array([m == "multiplicative" for m in modes],
                                                                      dtype=float)

    def _scaled_time(self, dates):
        return ((datetime_values(dates) - self.start_.to_datetime64()) / self.t_scale_.to_timedelta64()
                ).astype(float)

    # ----------------------------------------------------------------------------------- fitting

    def fit(self, df, verbose=False):
        """Fit the model to a table of dates and values.

        Parameters
        ----------
        df : pandas.DataFrame
            Columns `date_column` and `value_column`, plus the capacity for logistic growth,
            every extra regressor and every condition column. Rows are sorted by date; rows
            with a missing value are left out of the fit.
        verbose : bool
            Let the native optimizer print its one-line report.

        Returns
        -------
        Forecaster
            self, fitted.
        """
        history, used = self._prepare_history(df)
        fit_rows = history.loc[used].reset_index(drop=True)
        dates = fit_rows[self.date_column]
        self.start_ = dates.iloc[0]
        self.t_scale_ = dates.iloc[-1] - dates.iloc[0]
        if self.t_scale_ <= pd.Timedelta(0):
            raise ValueError("column %r: the usable rows must span more than one date" % self.date_column)
        y = fit_rows[self.value_column].to_numpy(dtype=float)
        self.y_scale_ = float(np.abs(y).max()) or 1.0

        for reg in self.regressors.values():
            values = fit_rows[reg.name].to_numpy(dtype=float)
            binary = np.isin(values, (0.0, 1.0)).all()
            reg.mu, reg.std = 0.0, 1.0
            if reg.standardize is True or (reg.standardize == "auto" and not binary):
                std = float(np.std(values))
                if std > 0:
                    reg.mu, reg.std = float(np.mean(values)), std
        self.seasonalities_ = self._choose_seasonalities(dates)
        self.changepoints_ = self._choose_changepoints(dates)

        t = self._scaled_time(dates)
        changepoints_t = self._scaled_time(self.changepoints_)
        y_scaled = y / self.y_scale_
        x, self.component_slices_, sigmas, s_m = self._design(fit_rows)
        cap_scaled = (fit_rows[self.cap_column].to_numpy(dtype=float) / self.y_scale_
                      if self.growth == "logistic" else np.zeros(0))
        conditions = np.zeros((0, 0))
        if any(s.condition_column for s in self.seasonalities_.values()):
            conditions = np.asfortranarray(np.column_stack([
                np.ones(len(fit_rows)) if s.condition_column is None else
                checks.boolean_column(fit_rows, s.condition_column, "condition")
                for s in self.seasonalities_.values()]))
        # The Fourier columns are rebuilt natively from t_seasonality; only the regressor and
        # event columns travel as data columns.
        n_fourier = sum(2 * s.fourier_order for s in self.seasonalities_.values())
        self.model_inputs_ = dict(
            t=t, changepoints_t=changepoints_t, t_seasonality=days_since_epoch(dates),
            y_scaled=y_scaled, sigma_obs_prior_scale=self.sigma_obs_prior_scale,
            sigma_k=self.sigma_k, sigma_m=self.sigma_m, sigmas=sigmas, s_m=s_m,
            cap_scaled=cap_scaled, trend_indicator=GROWTH_CODES[self.growth],
            changepoint_prior_scale=self.changepoint_prior_scale,
            fourier_orders=[s.fourier_order for s in self.seasonalities_.values()],
            seasonality_periods=[s.period for s in self.seasonalities_.values()],
            seasonality_conditions=conditions,
            data_columns=np.asfortranarray(x[:, n_fourier:]) if x.shape[1] > n_fourier else np.zeros((0, 0)),
        )
        start = self._starting_point(t, y_scaled, cap_scaled, len(changepoints_t), x.shape[1])
        self._run_optimizers(start, verbose)
        self.history_ = history
        self.n_rows_used_ = int(used.sum())
        self.sigma_obs_ = float(np.exp(self.params_[-1])) * self.y_scale_
        return self

    def _starting_point(self, t, y_scaled, cap_scaled, n_changepoints, n_columns):
        k, m = starting_trend(self.growth, t, y_scaled, cap_scaled)
        guess = trend(self.growth, k, m, np.zeros(0), t, np.zeros(0), cap_scaled)
        noise = float(np.clip(np.std(y_scaled - guess), 1e-3, 1.0))
        return np.concatenate([[k, m], np.zeros(n_changepoints + n_columns), [np.log(noise)]])

    def _run_optimizers(self, start, verbose):
        inputs = self.model_inputs_
        use_newton = len(inputs["t"]) < NEWTON_BELOW
        clock = time.perf_counter()
        result = (core.newton if use_newton else core.optimize)(start, verbose=verbose, **inputs)
        info = dict(optimizer="newton" if use_newton else "optimize", retried_with_newton=False)
        if not use_newton and result.status != 0:
            # L-BFGS-B can stall in its line search; Newton from the best point found so far
            # usually finishes the job. Keep whichever ends lower.
            first = result
            second = core.newton(first.params, verbose=verbose, **inputs)
            info.update(retried_with_newton=True, first_status=first.status,
                        first_status_message=first.status_message,
                        first_n_iterations=first.n_iterations)
            if self._objective(second.params) <= self._objective(first.params):
                result = second
                info["optimizer"] = "newton"
        info.update(status=result.status, status_message=result.status_message,
                    n_iterations=result.n_iterations, seconds=time.perf_counter() - clock)
        self.params_ = np.array(result.params)
        info["objective"] = self._objective(self.params_)
        self.fit_info_ = info

    def _objective(self, params):
        value = core.minus_log_posterior_and_gradient(params, **self.model_inputs_)[0]
        return value if np.isfinite(value) else np.inf

    def _check_fitted(self):
        if self.params_ is None:
            raise NotFittedError("this Forecaster is not fitted yet; call fit(df) first")

    # -------------------------------------------------------------------------------- prediction

    @property
    def fitted_parameters(self):
        """The fitted vector split into a dict: k, m, delta, beta, zeta, sigma_obs (scaled)."""
        self._check_fitted()
        p, s = self.params_, len(self.changepoints_)
        return dict(k=p[0], m=p[1], delta=p[2:2 + s], beta=p[2 + s:-1], zeta=p[-1],
                    sigma_obs=float(np.exp(p[-1])))

    def make_future_dates(self, periods, freq="D", include_history=True):
        """Table of `periods` dates after the history at frequency `freq` (see
        :func:`make_future_dates`), with the history's dates first when `include_history`."""
        return make_future_dates(self, periods, freq, include_history)

    def predict(self, df=None):
        """Forecast and components for the dates of `df` (default: the history).

        Parameters
        ----------
        df : pandas.DataFrame, optional
            Column `date_column`, plus the capacity, regressors and condition columns the
            model needs. Rows are returned sorted by date.

        Returns
        -------
        pandas.DataFrame
            Columns ds (the date column keeps its name), trend, trend_lower, trend_upper,
            one column per component (seasonalities, regressors, events), additive_terms,
            multiplicative_terms, yhat, yhat_lower, yhat_upper. Multiplicative components are
            fractions of the trend; additive ones are in the units of y, so
            yhat = trend * (1 + multiplicative_terms) + additive_terms.
        """
        self._check_fitted()
        if df is None:
            df = self.history_
        df = checks.require_frame(df)
        future = checks.sorted_by_dates(df, self.date_column, check_duplicates=False)
        self._check_extra_columns(future, np.ones(len(future), dtype=bool), "predict",
                                  self.seasonalities_)
        p = self.fitted_parameters
        t = self._scaled_time(future[self.date_column])
        cap_scaled = (future[self.cap_column].to_numpy(dtype=float) / self.y_scale_
                      if self.growth == "logistic" else None)
        changepoints_t = self.model_inputs_["changepoints_t"]
        g = trend(self.growth, p["k"], p["m"], p["delta"], t, changepoints_t, cap_scaled)
        x, slices, _, _ = self._design(future)
        # The columns are gathered first and framed once: inserting them one by one costs more
        # than the arithmetic for a short horizon.
        out = {self.date_column: future[self.date_column].to_numpy(), "trend": g * self.y_scale_}
        additive = np.zeros(len(future))
        multiplicative = np.zeros(len(future))
        for name, (cols, mode) in slices.items():
            effect = x[:, cols] @ p["beta"][cols]
            if mode == "multiplicative":
                multiplicative += effect
                out[name] = effect
            else:
                additive += effect
                out[name] = effect * self.y_scale_
        out["additive_terms"] = additive * self.y_scale_
        out["multiplicative_terms"] = multiplicative
        yhat_scaled = g * (1.0 + multiplicative) + additive
        out["yhat"] = yhat_scaled * self.y_scale_
        lower, upper, trend_lower, trend_upper = self._intervals(t, g, cap_scaled, multiplicative, additive)
        out["trend_lower"], out["trend_upper"] = trend_lower, trend_upper
        out["yhat_lower"], out["yhat_upper"] = lower, upper
        return pd.DataFrame(out)

    def _intervals(self, t, g, cap_scaled, multiplicative, additive):
        """Quantiles of simulated paths: future trend changes plus observation noise.

        Beyond the history (t > 1) new changepoints arrive at the history's rate (S per unit of
        scaled time) at uniform positions, with Laplace rate changes whose scale is the fitted
        mean |delta|; every path also gets Gaussian noise with the fitted sigma_obs.
        """
        scale = self.y_scale_
        n = self.uncertainty_samples
        if n == 0:
            yhat = (g * (1.0 + multiplicative) + additive) * scale
            return yhat, yhat, g * scale, g * scale
        p = self.fitted_parameters
        rng = np.random.default_rng(self.seed)
        changepoints_t = self.model_inputs_["changepoints_t"]
        s = len(changepoints_t)
        horizon = max(float(t.max()) - 1.0, 0.0) if len(t) else 0.0
        mean_abs_delta = float(np.mean(np.abs(p["delta"]))) if s else 0.0
        trends = np.empty((n, len(t)))
        trends[:] = g
        if horizon > 0 and self.growth != "flat":
            # The same draws, in the same order, as one path after another (see .uncertainty).
            rows, new_t, new_delta = future_changepoints(rng, n, s * horizon, horizon, mean_abs_delta)
            if len(rows) and self.growth == "logistic":
                starts = np.flatnonzero(np.diff(rows)) + 1
                for i, times, deltas in zip(rows[np.r_[0, starts]], np.split(new_t, starts),
                                            np.split(new_delta, starts)):
                    trends[i] = trend(self.growth, p["k"], p["m"], np.concatenate([p["delta"], deltas]), t,
                                      np.concatenate([changepoints_t, np.sort(times)]), cap_scaled)
            elif len(rows):
                trends += _linear_trend_changes(t, rows, new_t, new_delta, n)
        noise = rng.normal(0.0, p["sigma_obs"], size=trends.shape)
        paths = (trends * (1.0 + multiplicative) + additive + noise) * scale
        tail = (1.0 - self.interval_width) / 2.0
        quantiles = np.quantile(paths, [tail, 1.0 - tail], axis=0)
        trend_quantiles = np.quantile(trends * scale, [tail, 1.0 - tail], axis=0)
        return quantiles[0], quantiles[1], trend_quantiles[0], trend_quantiles[1]

    def seasonality_profile(self, name, points=200):
        """One period of a fitted seasonality: a DataFrame of `days` (from the epoch phase 0)
        and `value` (units of y when additive, fraction of the trend when multiplicative)."""
        self._check_fitted()
        if name not in self.seasonalities_:
            raise ValueError("no seasonality named %r; the model has %s" % (name, list(self.seasonalities_)))
        season = self.seasonalities_[name]
        days = np.linspace(0.0, season.period, points)
        cols, mode = self.component_slices_[name]
        value = fourier_series(days, season.period, season.fourier_order) @ self.fitted_parameters["beta"][cols]
        return pd.DataFrame({"days": days, "value": value * (self.y_scale_ if mode == "additive" else 1.0)})

    def summary(self):
        """A few lines describing the fit: rows, changepoints, seasonalities and the optimizer."""
        self._check_fitted()
        info = self.fit_info_
        seasons = ", ".join("%s (period %g d, order %d, %s)" % (s.name, s.period, s.fourier_order, s.mode)
                            for s in self.seasonalities_.values()) or "none"
        lines = [
            "rows used: %d of %d (%d without a value)" % (self.n_rows_used_, len(self.history_),
                                                         len(self.history_) - self.n_rows_used_),
            "history: %s to %s" % (self.start_.date(), (self.start_ + self.t_scale_).date()),
            "growth: %s, changepoints: %d" % (self.growth, len(self.changepoints_)),
            "seasonalities: %s" % seasons,
        ]
        if self.regressors or self.events:
            lines.append("regressors: %s; events: %s" % (", ".join(self.regressors) or "none",
                                                         ", ".join(self.events) or "none"))
        retry = ""
        if info["retried_with_newton"]:
            retry = " (optimize ended with status %d: %s; retried with newton)" % (
                info["first_status"], info["first_status_message"])
        lines += [
            "optimizer: %s%s" % (info["optimizer"], retry),
            "status: %d (%s), iterations: %d, time: %.3f s" % (info["status"], info["status_message"],
                                                               info["n_iterations"], info["seconds"]),
            "minus log posterior: %.6g, noise scale sigma_obs: %.4g" % (info["objective"], self.sigma_obs_),
        ]
        return "\n".join(lines)

    # ------------------------------------------------------------------------------------ plots

    def plot(self, forecast, ax=None):
        """History, fit, forecast and interval; see :func:`.plotting.plot_forecast`."""
        from .plotting import plot_forecast
        return plot_forecast(self, forecast, ax=ax)

    def plot_components(self, forecast):
        """One panel per component; see :func:`.plotting.plot_components`."""
        from .plotting import plot_components
        return plot_components(self, forecast)


def _linear_trend_changes(t, rows, times, rates, n):
    """What extra changepoints add to a piecewise linear trend, for many paths at once.

    A change of rate d at time c adds d * (t - c) from c on, so path i gains
    t * D_i(t) - C_i(t), with D_i and C_i the running sums of d and c * d over its changepoints
    up to t: one cumulative sum per path instead of a trend evaluation per path.

    Parameters
    ----------
    t : numpy.ndarray
        Scaled times, in any order.
    rows, times, rates : numpy.ndarray
        Path index (non-decreasing), time and rate change of every extra changepoint, each
        path's in the order drawn.
    n : int
        Number of paths.

    Returns
    -------
    numpy.ndarray
        Shape (n, len(t)); zero for paths without changes.
    """
    order = np.argsort(t, kind="stable")
    t_sorted = t[order]
    # A path's rate changes go, in the order drawn, to its changepoints in time order; the
    # rows are already grouped by path, so sorting within groups keeps that pairing.
    times = times[np.lexsort((times, rows))]
    # Column of the first time at or after each changepoint: the changepoint matrix's rule
    # (t >= c) in cumulative form.
    first = np.searchsorted(t_sorted, times, side="left")
    cells = rows * (len(t) + 1) + first
    shape = (n, len(t) + 1)
    rate_steps = np.bincount(cells, weights=rates, minlength=n * shape[1]).reshape(shape)
    offset_steps = np.bincount(cells, weights=times * rates, minlength=n * shape[1]).reshape(shape)
    added = (t_sorted * np.cumsum(rate_steps[:, :-1], axis=1)
             - np.cumsum(offset_steps[:, :-1], axis=1))
    out = np.empty_like(added)
    out[:, order] = added
    return out


def make_future_dates(model_or_last_date, periods, freq="D", include_history=False):
    """Dates after the end of a history, as a one-column DataFrame.

    Parameters
    ----------
    model_or_last_date : Forecaster or date
        A fitted model (its last history date, and its date column name), or the last date.
    periods : int
        Number of future dates.
    freq : str
        A pandas frequency ('D', '7D', 'W', 'MS', 'h', ...).
    include_history : bool
        Put the model's history dates first (needs a model).

    Returns
    -------
    pandas.DataFrame
        One column, named like the model's date column ('ds' for a bare date).
    """
    if isinstance(periods, bool) or not isinstance(periods, (int, np.integer)) or periods < 0:
        raise ValueError("periods must be a non-negative integer, not %r" % (periods,))
    column = "ds"
    history = None
    if isinstance(model_or_last_date, Forecaster):
        model_or_last_date._check_fitted()
        column = model_or_last_date.date_column
        history = model_or_last_date.history_[column]
        last = history.iloc[-1]
    else:
        if include_history:
            raise ValueError("include_history needs a fitted model, not a date")
        try:
            last = pd.Timestamp(model_or_last_date)
        except (TypeError, ValueError):
            raise ValueError("model_or_last_date must be a fitted Forecaster or a date, not %r"
                             % (model_or_last_date,)) from None
    try:
        dates = pd.date_range(start=last, periods=periods + 1, freq=freq)
    except (TypeError, ValueError) as error:
        raise ValueError("freq %r is not a pandas frequency: %s" % (freq, error)) from None
    dates = dates[dates > last][:periods]
    if len(dates) < periods:  # an anchored frequency did not start on `last`
        dates = pd.date_range(start=last, periods=periods + 2, freq=freq)
        dates = dates[dates > last][:periods]
    future = pd.Series(dates)
    if include_history:
        future = pd.concat([history.reset_index(drop=True), future], ignore_index=True)
    return pd.DataFrame({column: future})
