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

# The structures the rule compares by their evidence (changes to the user's definition), and how
# it carries the trend past the history; filled in from the study's findings (selection_study.md).
STRUCTURES: Dict[str, dict] = {
    "multiplicative": dict(seasonality_mode="multiplicative"),
    "log": dict(transform="log"),
}
CHANGEPOINT_PRIOR_SCALES = (0.05,)
EXTRAPOLATION = dict(damping=0.9, residual_ar="seasonal")


@dataclasses.dataclass(frozen=True)
class Evidence:
    """What the rule saw: each structure's log evidence and the backtest errors behind the
    extrapolation, by name."""

    log_evidence: Dict[str, float]
    chosen: str
    backtest_mae: Dict[str, float] = dataclasses.field(default_factory=dict)


def choose_settings(definition: ModelDefinition, observed: Observations, horizon: int,
                    structures: Optional[Dict[str, dict]] = None,
                    changepoint_prior_scales: Sequence[float] = CHANGEPOINT_PRIOR_SCALES,
                    extrapolation: Optional[dict] = None) -> Tuple[dict, Evidence]:
    """The settings of a single model for these observations, and the evidence behind them.

    Settings the user gave are kept as given and not searched: a structure that changes an
    option the user set (``definition`` differs from the defaults there) is not considered.
    The structures are compared by their log evidence (:func:`log_evidence`, ``integrate``),
    each fitted once on the history; the log structure only for a series above 0. The trend's
    extrapolation is the fixed rule `extrapolation` (the likelihood cannot judge it).

    Returns
    -------
    (dict, Evidence)
        The options to give the definition (``definition.replace(**settings)``), and the
        evidence of each structure.
    """
    structures = STRUCTURES if structures is None else structures
    extrapolation = EXTRAPOLATION if extrapolation is None else extrapolation
    defaults = ModelDefinition()
    given = {name for name in ("seasonality_mode", "transform", "changepoint_prior_scale", "damping",
                               "residual_ar", "growth") if getattr(definition, name) != getattr(defaults, name)}
    positive = bool((observed.values > 0).all())
    scores: Dict[str, float] = {}
    options: Dict[str, dict] = {}
    for name, changes in structures.items():
        if changes.get("transform") and not positive:
            continue
        for scale in changepoint_prior_scales:
            settings = dict(changes, changepoint_prior_scale=scale)
            if any(key in given for key in settings):
                continue
            label = "%s/cps%g" % (name, scale)
            try:
                fitted = fit_observations(definition.replace(**settings, damping=None, residual_ar=None), observed,
                                          warn=False)
            except (ValueError, np.linalg.LinAlgError):
                continue
            scores[label] = log_evidence(fitted)["integrate"]
            options[label] = settings
    finite = {label: score for label, score in scores.items() if np.isfinite(score)}
    if not finite:
        return {}, Evidence(scores, "as given")
    chosen = max(finite, key=finite.get)
    settings = dict(options[chosen])
    settings.update({key: value for key, value in extrapolation.items() if key not in given})
    return settings, Evidence(scores, chosen)


def calibrated_bounds(y: np.ndarray, backtests: np.ndarray, actual: np.ndarray, forecast: np.ndarray,
                      width: float = 0.8) -> Tuple[np.ndarray, np.ndarray]:
    """Interval bounds of `forecast` (the steps after the history) calibrated on backtest
    forecasts and the values they forecast (cut-offs x steps), as the package calibrates one
    model's intervals (:mod:`rizizadi_morvane.calibration`)."""
    positive = bool((y > 0).all())
    calibration = calibrate(y, backtests, actual, positive)
    steps = np.arange(1, len(forecast) + 1, dtype=float)
    return calibration.bounds(forecast, steps, width)


__all__ = ["log_evidence", "extrapolations", "variant_names", "choose_settings", "calibrated_bounds", "Evidence",
           "cutoffs", "for_window"]
