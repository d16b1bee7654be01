"""Choosing a single model's settings per series: the evidence of a fit, the extrapolations of a
fit, and the choice rule that the selection study recommends.

A prototype outside the package, written against its internals (``fit.fit_observations``,
``rolling.cutoffs``, ``calibration.calibrate``), to be moved into it as ``selection.py``:

- :func:`log_evidence`: the model's log marginal likelihood by the Laplace approximation at the
  MAP point, from the exact Hessian of the second-order solver's ``derivatives``, on the scale of
  the values as given (so that fits on the log scale and on the values compare);
- :func:`extrapolations`: one fit's forecasts of given rows under several ways of carrying the
  trend past the history (as fitted, damped, the last level) and of continuing the residuals,
  without refitting (both act only beyond the history);
- :func:`choose_settings`: the rule, ``(definition, observations, horizon) -> (settings,
  evidence)``.

The minus log posterior F that the native core minimises (``objective.cpp``) is

    T zeta + SSR / (2 sigma^2) + sigma^2 / (2 s_obs^2) + k^2 / (2 s_k^2) + m^2 / (2 s_m^2)
        + sum_j beta_j^2 / (2 s_j^2) + sum_j |delta_j| / b,        sigma = exp(zeta)

over the scaled values y_scaled = transform(y) / y_scale. It leaves out the normalising
constants C of the likelihood and of every prior:

    T/2 log 2 pi                               the Gaussian likelihood (the same for every model)
    log s_obs + 1/2 log(pi / 2)                the half-normal prior of sigma (its scale is fixed)
    log s_k + 1/2 log 2 pi, log s_m + ...      the normal priors of k and m
    sum_j (log s_j + 1/2 log 2 pi)             the normal priors of the columns: these depend on
                                               the seasonality prior scale and on the orders
    S log(2 b)                                 the Laplace prior of the S changepoint rates: it
                                               depends on the changepoint prior scale b and on S

and F is a density in sigma written in zeta = log sigma: the density of zeta has the extra
factor sigma (the Jacobian), so -log p(zeta, ...) = F - zeta + C. Fits on different scales
compare through the Jacobian of y -> y_scaled: -T log y_scale for the scaling, and for the log
transform -sum log y (Box-Cox: sum ((lambda - 1) log(y / unit) - log unit)).

The changepoint rates that the Laplace prior holds at exactly 0 have no curvature there. Two
treatments are computed:

- ``hold``: they are left out of the model (held at 0), and so are their normalising constants;
- ``integrate``: the free coordinates are integrated out by the Laplace approximation, which
  leaves over the zero rates the quadratic with the Schur complement P = H_ZZ - H_ZF H_FF^-1
  H_FZ and the linear term g_Z (the smooth part's gradient, |g_j| <= 1/b at the optimum); each
  rate is then integrated exactly against its Laplace prior, one at a time (the diagonal of P):

      int exp(-g d - p d^2 / 2 - |d| / b) dd
          = sqrt(pi / (2 p)) [erfcx((1/b + g) / sqrt(2 p)) + erfcx((1/b - g) / sqrt(2 p))],

  over the prior's normalising constant 2 b. A rate the data do not pull at (g = 0) and that the
  prior holds much tighter than the data do adds about 0; one the data pull at adds evidence of
  a change there.
"""
from __future__ import annotations

import dataclasses
import math
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd
from scipy.special import erfcx

import _rizizadi_morvane_second_order as second_order

from rizizadi_morvane.calibration import calibrate
from rizizadi_morvane.definition import ModelDefinition
from rizizadi_morvane.fit import Observations, fit_observations
from rizizadi_morvane.residuals import ResidualAR
from rizizadi_morvane.rolling import cutoffs, for_window
from rizizadi_morvane.trend import damped

LOG_2PI = math.log(2.0 * math.pi)

# The ways a fit's trend is carried past the history: the slope shrunk by this factor per
# observation (1: as fitted; 0: the last level of the trend).
DAMPINGS = (1.0, 0.98, 0.95, 0.9, 0.8, 0.0)
# The residuals' continuation beyond the history (see rizizadi_morvane.residuals).
RESIDUAL_KINDS = ("seasonal", "lag1", None)


# ------------------------------------------------------------------------------------ evidence

def log_evidence(fitted) -> Dict[str, float]:
    """The Laplace approximation of log p(y | settings) of a fitted model, on the values' scale.

    Returns a dict with ``hold`` and ``integrate`` (the two treatments of the changepoint rates
    at 0, see the module's description), and their pieces: ``fit`` (-F at the MAP point plus
    the Jacobians of zeta and of the values' scale), ``occam`` (d/2 log 2 pi - 1/2 log det H
    over the free coordinates), ``prior_constants`` (C of the free coordinates), ``zero_rates``
    (the integrated zero rates' log contribution), ``free`` and ``zero`` (their counts).
    """
    inputs = fitted.inputs
    params = np.array(fitted.params, dtype=float)
    value, gradient, hessian = second_order.derivatives(params, **inputs)
    n_changepoints = len(inputs["changepoints_t"])
    sigmas = np.asarray(inputs["sigmas"], dtype=float)
    b = float(inputs["changepoint_prior_scale"])
    y_scaled = np.asarray(inputs["y_scaled"], dtype=float)
    n = len(y_scaled)
    rates = slice(2, 2 + n_changepoints)
    zero = np.zeros(len(params), dtype=bool)
    zero[rates] = params[rates] == 0.0
    free = ~zero
    h_free = hessian[np.ix_(free, free)]
    sign, logdet = np.linalg.slogdet(h_free)
    if sign <= 0:
        nan = float("nan")
        return dict(hold=nan, integrate=nan, fit=nan, occam=nan, prior_constants=nan, zero_rates=nan,
                    free=int(free.sum()), zero=int(zero.sum()))
    # Normalising constants of the priors of the free coordinates (the sigma prior's and the
    # likelihood's are the same for every model; kept so the figure is a log density of y).
    n_free_rates = n_changepoints - int(zero.sum())
    constants = (math.log(inputs["sigma_k"]) + math.log(inputs["sigma_m"]) + LOG_2PI
                 + float(np.sum(np.log(sigmas))) + 0.5 * LOG_2PI * len(sigmas)
                 + n_free_rates * math.log(2.0 * b)
                 + math.log(inputs["sigma_obs_prior_scale"]) + 0.5 * math.log(math.pi / 2.0)
                 + 0.5 * n * LOG_2PI)
    fit_term = -value + params[-1] + _scale_jacobian(fitted)
    occam = 0.5 * int(free.sum()) * LOG_2PI - 0.5 * logdet
    hold = fit_term + occam - constants
    zero_rates = 0.0
    if zero.any():
        h_zf = hessian[np.ix_(zero, free)]
        schur = np.diag(hessian[np.ix_(zero, zero)]) - np.einsum("ij,ji->i", h_zf, np.linalg.solve(h_free, h_zf.T))
        zero_rates = float(np.sum(_zero_rate_log_integral(gradient[zero], schur, b)))
    return dict(hold=float(hold), integrate=float(hold + zero_rates), fit=float(fit_term), occam=float(occam),
                prior_constants=float(constants), zero_rates=zero_rates, free=int(free.sum()),
                zero=int(zero.sum()))


def _zero_rate_log_integral(g: np.ndarray, precision: np.ndarray, b: float) -> np.ndarray:
    """log of int exp(-g d - p d^2 / 2) Laplace(d; 0, b) dd, for each rate (see the module)."""
    rho = 1.0 / b
    # The optimum keeps |g| <= 1/b; rounding may put it a hair outside.
    plus, minus = np.maximum(rho + g, 1e-12 * rho), np.maximum(rho - g, 1e-12 * rho)
    p = np.maximum(precision, 1e-12 * rho * rho)
    root = np.sqrt(2.0 * p)
    integral = math.sqrt(math.pi / 2.0) / np.sqrt(p) * (erfcx(plus / root) + erfcx(minus / root))
    return np.log(integral) - math.log(2.0 * b)


def _scale_jacobian(fitted) -> float:
    """log |d y_scaled / d y| summed over the fitted rows: the values' scaling and transform."""
    y = fitted.history[fitted.definition.value_column].to_numpy(dtype=float)
    y = y[~np.isnan(y)]
    out = -len(y) * math.log(fitted.scaling.y_scale)
    transform = fitted.transform
    if transform.kind == "log" or (transform.kind == "boxcox" and abs(transform.lam) < 1e-8):
        out -= float(np.sum(np.log(y)))
    elif transform.kind == "boxcox":
        out += float(np.sum((transform.lam - 1.0) * np.log(y / transform.unit))) - len(y) * math.log(transform.unit)
    return out


# ------------------------------------------------------------------------------ extrapolations

def extrapolations(fitted, observed: Observations, rows: pd.DataFrame,
                   dampings: Sequence[float] = DAMPINGS,
                   residual_kinds: Sequence[Optional[str]] = RESIDUAL_KINDS) -> np.ndarray:
    """The fit's forecasts of `rows` (after the history), in the units of y, for every damping
    and residual continuation: an array (len(dampings) x len(residual_kinds), len(rows)).

    The fit must be of a model without damping and with the seasonal residual continuation (its
    own ``residual_ar``); the others are derived here, as the package would compute them.
    """
    definition = fitted.definition
    dates = rows[definition.date_column]
    t = fitted.scaling.t(dates)
    parts = fitted._parts(rows, dates, t)
    p = fitted.parameters
    slope = float(p["k"] + np.sum(p["delta"])) if definition.growth == "linear" else 0.0
    corrections = {}
    residuals = None
    for kind in residual_kinds:
        if kind is None:
            corrections[kind] = 0.0
        elif kind == "seasonal" and fitted.residual_ar is not None:
            corrections[kind] = fitted.residual_ar.at((t - 1.0) / fitted.step)
        else:
            if residuals is None:
                residuals = fitted.inputs["y_scaled"] - fitted.point_scaled(observed.rows)
            corrections[kind] = ResidualAR.fit(residuals, kind, fitted.season_length).at((t - 1.0) / fitted.step)
    out = np.empty((len(dampings) * len(residual_kinds), len(rows)))
    for i, phi in enumerate(dampings):
        g = parts.trend if phi >= 1.0 or slope == 0.0 else damped(parts.trend, t, slope, fitted.step, phi)
        shaped = g * (1.0 + parts.multiplicative) + parts.additive
        for j, kind in enumerate(residual_kinds):
            out[i * len(residual_kinds) + j] = fitted.to_values((shaped + corrections[kind]) * fitted.scaling.y_scale)
    return out


def variant_names(dampings: Sequence[float] = DAMPINGS,
                  residual_kinds: Sequence[Optional[str]] = RESIDUAL_KINDS) -> List[str]:
    """Names of the rows of :func:`extrapolations`: 'phi0.9/seasonal' and so on."""
    return ["phi%g/%s" % (phi, kind) for phi in dampings for kind in residual_kinds]


# ------------------------------------------------------------------------------------ the rule

# The settings the study recommends (selection_study.md), by whether the series has a season:
#
# - with a season ('level' style): seasonal swings proportional to the trend (for a series above
#   0), changepoints over the first 95% of the history with a loose prior (0.5), so that the
#   trend follows where the level has moved to, and that last level carried on (the slope damped
#   at once: the package takes damping=0 for that once it accepts it; 1e-9 here);
# - without one ('trend' style): changepoints over the first 95% with the usual prior (0.05) and
#   the trend carried on as fitted;
# - observed more often than monthly (weekly, daily, sub-daily: long histories whose trends are
#   steadier than business series') the model's defaults: the level style carried the last level
#   of a steadily growing weekly series (CO2) and missed its growth.
#
# Both continue the residuals' autoregression. The evidence of the fit is reported, not used to
# choose: on M1 and Tourism, choosing the style or the changepoint prior scale per series by the
# evidence (or by backtests) did worse than these fixed settings.
LEVEL_DAMPING = 1e-9
# Days between observations from which a seasonal series counts as monthly or coarser.
MONTHLY_SPACING = 27.0
SEASONAL_SETTINGS = dict(seasonality_mode="multiplicative", changepoint_range=0.95, changepoint_prior_scale=0.5,
                         damping=LEVEL_DAMPING, residual_ar="seasonal")
NONSEASONAL_SETTINGS = dict(changepoint_range=0.95, changepoint_prior_scale=0.05, damping=None,
                            residual_ar="seasonal")
# The options a user may set that the rule would otherwise choose: a user's own value is kept.
CHOSEN_OPTIONS = ("seasonality_mode", "changepoint_range", "changepoint_prior_scale", "damping", "residual_ar",
                  "transform")


@dataclasses.dataclass(frozen=True)
class Evidence:
    """Why the settings were chosen: the style ('level' or 'trend'), the series' seasonal lag,
    the options the user had set (kept as given), and, once the model is fitted, its log
    evidence (:func:`log_evidence`)."""

    style: str
    season_length: int
    kept: Tuple[str, ...] = ()
    log_evidence: Optional[float] = None

    def describe(self) -> str:
        text = "settings: %s style (seasonal lag %d)" % (self.style, self.season_length)
        if self.kept:
            text += "; kept as given: %s" % ", ".join(self.kept)
        if self.log_evidence is not None:
            text += "; log evidence %.1f" % self.log_evidence
        return text


def user_options(definition: ModelDefinition) -> Tuple[str, ...]:
    """The options among :data:`CHOSEN_OPTIONS` that differ from the defaults: the user set them."""
    defaults = ModelDefinition()
    return tuple(name for name in CHOSEN_OPTIONS if getattr(definition, name) != getattr(defaults, name))


def choose_settings(definition: ModelDefinition, observed: Observations, horizon: int) -> Tuple[dict, Evidence]:
    """The settings of the default single model for these observations, and why.

    A monthly or quarterly series (a seasonal lag above 1, observations at least
    :data:`MONTHLY_SPACING` days apart) takes :data:`SEASONAL_SETTINGS`, one without a season
    :data:`NONSEASONAL_SETTINGS`, one observed more often the model's defaults; the
    multiplicative mode only for a series above 0. Options the
    user set are kept as given and not chosen. `horizon` is not used by this rule (the settings
    do not depend on it); it is part of the interface for rules that backtest.

    Returns
    -------
    (dict, Evidence)
        The options to give the definition (``definition.replace(**settings)``) and the reasons.
    """
    seasonal = observed.season_length > 1
    if seasonal and observed.spacing < MONTHLY_SPACING:
        return {}, Evidence("defaults", observed.season_length, user_options(definition))
    settings = dict(SEASONAL_SETTINGS if seasonal else NONSEASONAL_SETTINGS)
    if not bool((observed.values > 0).all()):
        settings.pop("seasonality_mode", None)
    kept = user_options(definition)
    settings = {key: value for key, value in settings.items() if key not in kept}
    return settings, Evidence("level" if seasonal else "trend", observed.season_length, kept)


def calibrated_bounds(y: np.ndarray, backtests: np.ndarray, actual: np.ndarray, forecast: np.ndarray,
                      width: float = 0.8) -> Tuple[np.ndarray, np.ndarray]:
    """Interval bounds of `forecast` (the steps after the history) calibrated on backtest
    forecasts and the values they forecast (cut-offs x steps), as the package calibrates one
    model's intervals (:mod:`rizizadi_morvane.calibration`)."""
    positive = bool((y > 0).all())
    calibration = calibrate(y, backtests, actual, positive)
    steps = np.arange(1, len(forecast) + 1, dtype=float)
    return calibration.bounds(forecast, steps, width)


__all__ = ["log_evidence", "extrapolations", "variant_names", "choose_settings", "user_options", "calibrated_bounds",
           "Evidence", "cutoffs", "for_window"]
