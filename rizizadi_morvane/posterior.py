"""The posterior's Gaussian (Laplace) approximation at the MAP, and the log evidence it gives.

The fit finds the MAP parameters theta = [k, m, delta(S), beta(K), zeta] of the minus log
posterior F = L + sum |delta_j| / tau, with L smooth and tau the changepoint prior's scale. Its
approximation is a normal law around the MAP whose precision is the exact Hessian of L there,
which the second-order solver has built and factorised at its last iterate (the native
``PosteriorApproximation``; for a point another optimizer found, the private module's
``posterior`` builds and factorises it once).

The changepoint rates that the Laplace prior holds at exactly zero (those with
|dL/d delta_j| <= 1 / tau at the MAP) are **held at zero**: the Laplace prior's kink makes the
posterior not differentiable there, and a normal law fitted to its curvature on either side
would give them a spread that the prior's point of mass at the kink does not have. The normal
law is on the other coordinates (k, m, every beta, zeta and the rates that are not zero), with
covariance H_FF^-1: the uncertainty of everything else given that the trend changes where the
fit says it does. The held rates enter the log evidence (:func:`log_evidence`) through their own
one-dimensional integrals, exp(-g d - c d^2 / 2 - |d| / tau) with g their gradient and c their
curvature once the free coordinates are integrated out (the native record holds both), so that
the evidence counts the prior mass the Laplace prior puts around zero.

Its spreads are corrected for a short series: the MAP's noise scale solves SSR / n = sigma^2,
where the residuals left after fitting p informed coordinates hold only n - p degrees of freedom
(p = tr(I - H_ww^-1 P), the coordinates the data inform rather than their priors; P the normal
priors' precisions). As for a regression whose noise scale is estimated, the coefficients'
covariance is inflated by n / (n - p) and their intervals take Student's t quantiles with n - p
degrees of freedom (:attr:`Posterior.inflation`, :meth:`Posterior.quantile`); on 90 daily values the
uncorrected standard deviations were 6-8% below a long MCMC run's (``benchmarks/README.md``).

What reads the approximation: the coefficient tables (:func:`coefficient_table`), the component
bands and the intervals with parameter uncertainty (:mod:`.results`, :mod:`.uncertainty`).
"""
from __future__ import annotations

import functools
import math
from dataclasses import dataclass
from statistics import NormalDist
from typing import TYPE_CHECKING, Any, Dict, Optional

import numpy as np
import pandas as pd

from .distributions import student_quantile
from .transforms import Transform

if TYPE_CHECKING:  # pragma: no cover - for the type hints only
    from .results import FittedModel

# Why a fitted record holds no approximation: it was saved before records kept one.
NOT_SAVED = ("this model was saved in format version 2 or earlier, before fitted models kept the posterior's "
             "approximation; refit it to have parameter uncertainty")


@dataclass(frozen=True)
class Posterior:
    """The Laplace approximation of the posterior at the MAP (see the module's description).

    Attributes
    ----------
    free : numpy.ndarray
        The coordinates of the parameter vector the normal law is on (int64, increasing): all but
        the changepoint rates held at zero.
    covariance : numpy.ndarray
        Its covariance, H_FF^-1 (len(free) x len(free)); 0 x 0 when the Hessian there is not
        positive definite (see `note`).
    log_det_hessian : float
        log det H_FF.
    held : numpy.ndarray
        The changepoint rates held at zero (coordinates of the parameter vector).
    held_gradient, held_curvature : numpy.ndarray
        For each held rate, dL/d delta_j and its curvature once the free coordinates are
        integrated out (the Schur complement's diagonal).
    note : str
        Why there is no approximation, when there is none.
    n_observations : int
        The observations fitted (0: unknown, no small-sample correction).
    informed : float
        The number of coordinates besides zeta that the data inform rather than their priors
        (:func:`informed_coordinates`; NaN: unknown).
    """

    free: np.ndarray
    covariance: np.ndarray
    log_det_hessian: float
    held: np.ndarray
    held_gradient: np.ndarray
    held_curvature: np.ndarray
    note: str = ""
    n_observations: int = 0
    informed: float = math.nan

    @property
    def residual_dof(self) -> float:
        """The residuals' degrees of freedom, n - `informed`, at least 1 (inf when unknown: the
        normal law as it stands)."""
        if not self.n_observations or not np.isfinite(self.informed):
            return math.inf
        return max(self.n_observations - self.informed, 1.0)

    @property
    def inflation(self) -> float:
        """The factor n / (n - p) on the covariance of every coordinate but zeta (1 when unknown)."""
        dof = self.residual_dof
        return 1.0 if not np.isfinite(dof) else max(self.n_observations / dof, 1.0)

    def quantile(self, width: float) -> float:
        """The quantile of a central interval of probability `width`: Student's t with
        :attr:`residual_dof` degrees of freedom (rounded down), the normal one when unknown."""
        dof = self.residual_dof
        if not np.isfinite(dof):
            return interval_quantile(width)
        return student_quantile(0.5 + width / 2.0, int(dof))

    @classmethod
    def from_native(cls, record: Any, why_not: str = "", inputs: Optional[Dict[str, Any]] = None) -> "Posterior":
        """The approximation of a native ``PosteriorApproximation``; `why_not` is its note when
        the Hessian was not positive definite. With the model's `inputs`, it knows the number of
        observations and of informed coordinates (its small-sample correction)."""
        free = np.array(record.free, dtype=np.int64)
        if not record.positive_definite:
            note = why_not or "the Hessian of the minus log posterior is not positive definite at the fitted parameters"
            return cls(free, np.zeros((0, 0)), math.nan, np.array(record.held, dtype=np.int64), np.zeros(0),
                       np.zeros(0), note)
        covariance = np.array(record.covariance, dtype=float)
        n, informed = 0, math.nan
        if inputs is not None:
            n = len(inputs["y_scaled"])
            informed = informed_coordinates(free, covariance, inputs)
        return cls(free, covariance, float(record.log_det_hessian), np.array(record.held, dtype=np.int64),
                   np.array(record.held_gradient, dtype=float), np.array(record.held_curvature, dtype=float),
                   n_observations=n, informed=informed)

    @property
    def available(self) -> bool:
        """Whether it holds a covariance (the Hessian was positive definite)."""
        return self.covariance.shape == (len(self.free), len(self.free)) and len(self.free) > 0

    def covariance_of(self, coordinates: np.ndarray) -> np.ndarray:
        """The covariance of the parameters at `coordinates` (of the whole vector), with the
        small-sample inflation (:attr:`inflation`; not of zeta): 0 in the rows and columns of
        held rates."""
        coordinates = np.asarray(coordinates, dtype=np.int64)
        position = np.searchsorted(self.free, coordinates)
        position = np.minimum(position, len(self.free) - 1)
        inside = self.free[position] == coordinates
        out = np.zeros((len(coordinates), len(coordinates)))
        out[np.ix_(inside, inside)] = self._inflated[np.ix_(position[inside], position[inside])]
        return out

    @functools.cached_property
    def _inflated(self) -> np.ndarray:
        """The covariance with every coordinate but zeta (the last free one) scaled by
        sqrt(:attr:`inflation`)."""
        factor = np.full(len(self.free), math.sqrt(self.inflation))
        if len(factor):
            factor[-1] = 1.0
        return self.covariance * np.outer(factor, factor) if self.available else self.covariance

    def standard_errors(self, coordinates: np.ndarray) -> np.ndarray:
        """The standard deviations of the parameters at `coordinates` (0 for held rates)."""
        return np.sqrt(np.maximum(np.diag(self.covariance_of(coordinates)), 0.0))

    @functools.cached_property
    def _root(self) -> np.ndarray:
        """A square root R of the covariance, R R^T = covariance (its Cholesky factor; where
        rounding leaves it not quite positive definite, from its eigendecomposition)."""
        try:
            return np.linalg.cholesky(self._inflated)
        except np.linalg.LinAlgError:
            values, vectors = np.linalg.eigh(self._inflated)
            return vectors * np.sqrt(np.maximum(values, 0.0))

    def draws(self, params: np.ndarray, n: int, rng: np.random.Generator) -> np.ndarray:
        """`n` parameter vectors drawn from the approximation around `params` (n x len(params)),
        the held rates at zero."""
        out = np.repeat(np.asarray(params, dtype=float)[None, :], n, axis=0)
        if n and self.available:
            out[:, self.free] += rng.standard_normal((n, len(self.free))) @ self._root.T
        return out


def approximate(params: np.ndarray, inputs: Dict[str, Any], solver: Any, record: Any = None,
                status: int = 0) -> Posterior:
    """The approximation at the fitted `params`: the solver's own `record` (a
    ``PosteriorApproximation`` built at `params`), or one built by ``solver.posterior`` when there
    is none (another optimizer's point). `status` is the fit's, named in the note when the
    Hessian is not positive definite there."""
    if record is None:
        record = solver.posterior(np.asarray(params, dtype=float), **inputs)
    why_not = ("the Hessian of the minus log posterior is not positive definite at the fitted parameters (the fit "
               "ended with status %d)" % status)
    return Posterior.from_native(record, why_not, inputs)


def informed_coordinates(free: np.ndarray, covariance: np.ndarray, inputs: Dict[str, Any]) -> float:
    """How many of the free coordinates besides zeta (the last) the data inform: tr(I - H_ww^-1 P),
    with H_ww^-1 the covariance of those coordinates given zeta and P their normal priors'
    precisions (0 for the changepoint rates). A coordinate its prior alone holds counts 0, one
    the data alone fix counts 1 (a regression's number of coefficients; a ridge regression's
    effective degrees of freedom)."""
    last = len(free) - 1
    if last < 0:
        return 0.0
    variance = float(covariance[last, last])
    given = covariance[:last, :last]
    if variance > 0:
        given = given - np.outer(covariance[:last, last], covariance[last, :last]) / variance
    s = len(inputs["changepoints_t"])
    precision = np.concatenate([[1.0 / float(inputs["sigma_k"]) ** 2, 1.0 / float(inputs["sigma_m"]) ** 2],
                                np.zeros(s), 1.0 / np.asarray(inputs["sigmas"], dtype=float) ** 2])
    return float(last - np.sum(precision[free[:last]] * np.diag(given)))


def unavailable(note: str, n_params: int) -> Posterior:
    """A record that holds no approximation, saying why."""
    return Posterior(np.arange(n_params, dtype=np.int64), np.zeros((0, 0)), math.nan, np.zeros(0, dtype=np.int64),
                     np.zeros(0), np.zeros(0), note)


def interval_quantile(width: float) -> float:
    """The standard normal quantile of a central interval of probability `width`."""
    return NormalDist().inv_cdf(0.5 + width / 2.0)


# ------------------------------------------------------------------------------- coefficients
COEFFICIENT_COLUMNS = ("coef", "std_err", "lower", "upper")


def coefficient_table(fitted: "FittedModel", width: Optional[float] = None) -> pd.DataFrame:
    """Every regressor's, event's and country holiday's coefficient, on the data's scale, with
    its standard error and its central interval of probability `width` (default: the model's
    `interval_width`).

    The coefficient is the change of the forecast per unit of the regressor (per unit of its own
    values for a standardised regressor: its fitted coefficient over its standard deviation on the
    history; per day on the event or holiday), in the units of y for an additive component (on
    the transformed scale when the model has a transform) and as a fraction of the trend for a
    multiplicative one. Standard errors and intervals are those of the normal approximation
    (NaN, with the reason in ``attrs['note']``, where the model holds none).

    Returns
    -------
    pandas.DataFrame
        One row per coefficient: ``component``, ``kind`` ('regressor', 'event', 'holidays'),
        ``name`` (the regressor, event or holiday), ``mode``, ``coef``, ``std_err``, ``lower``,
        ``upper``.
    """
    width = fitted.definition.interval_width if width is None else width
    posterior = fitted.posterior_or_none
    z = posterior.quantile(width) if posterior is not None else interval_quantile(width)
    s = len(fitted.changepoints)
    beta = fitted.parameters["beta"]
    rows = []
    for term in fitted.terms:
        component = term.component
        if component.has_profile:
            continue
        names = component.named_effects if component.named_effects is not None else (term.name,)
        columns = np.arange(term.columns.start, term.columns.stop)
        scale = fitted.scaling.y_scale if term.mode == "additive" else 1.0
        per_unit = scale / (term.statistics.scale if term.statistics is not None else 1.0)
        errors = (posterior.standard_errors(2 + s + columns) if posterior is not None
                  else np.full(len(columns), np.nan))
        for name, j, error in zip(names, columns, errors):
            coef = float(beta[j] * per_unit)
            std_err = float(error * per_unit)
            rows.append((term.name, component.kind, name, term.mode, coef, std_err, coef - z * std_err,
                         coef + z * std_err))
    table = pd.DataFrame(rows, columns=["component", "kind", "name", "mode"] + list(COEFFICIENT_COLUMNS))
    table = table.astype({c: float for c in COEFFICIENT_COLUMNS})
    table.attrs["width"] = width
    table.attrs["note"] = "" if posterior is not None else fitted.posterior_note
    return table


# ----------------------------------------------------------------------------------- evidence
def log_evidence(fitted: "FittedModel") -> float:
    """The log marginal likelihood of a fitted model's history, by the Laplace approximation at
    its MAP (:func:`log_evidence_at`), in the units of the values as given.

    Raises
    ------
    ValueError
        When the model holds no approximation (the note says why).
    """
    posterior = fitted.posterior_or_none
    if posterior is None:
        raise ValueError("the log evidence needs the posterior's approximation: %s" % fitted.posterior_note)
    used = fitted.history[fitted.definition.value_column].to_numpy(dtype=float)
    values = used[np.isfinite(used)]
    return log_evidence_at(fitted.inputs, fitted.params, posterior, objective=fitted.info.objective,
                           values=values, transform=fitted.transform, y_scale=fitted.scaling.y_scale)


def log_evidence_at(inputs: Dict[str, Any], params: np.ndarray, posterior: Posterior,
                    objective: Optional[float] = None, values: Optional[np.ndarray] = None,
                    transform: Transform = Transform(), y_scale: float = 1.0) -> float:
    """The log marginal likelihood by the Laplace approximation at the MAP `params`.

    The model's density of the scaled values y_s, integrated over the parameters with every
    prior's normalising constant: normal priors on k (scale `sigma_k`), m (`sigma_m`) and each
    beta (`sigmas`), Laplace priors of scale tau on the changepoint rates, a half-normal of scale
    `sigma_obs_prior_scale` on sigma = exp(zeta) (with the Jacobian e^zeta of that change of
    variable). The free coordinates' integral is the normal one, exp(-F) (2 pi)^(n/2)
    det(H_FF)^(-1/2), with the correction of its leading error in zeta
    (:func:`_noise_scale_correction`); each held changepoint rate adds the log of its
    one-dimensional integral (the module's description).
    With `values` (the history's values as given), the density is that of the values: the
    Jacobians of the value scaling (1 / `y_scale` per value) and of `transform` (a log or
    Box-Cox) are added, so that models of the same values on different scales, transforms and
    prior scales compare.

    Parameters
    ----------
    inputs : dict
        The native model inputs (:attr:`.results.FittedModel.inputs`).
    params : numpy.ndarray
        The MAP.
    posterior : Posterior
        The approximation at `params`.
    objective : float, optional
        The minus log posterior F at `params` (Laplace term included); computed when not given.
    values : numpy.ndarray, optional
        The values the model was fitted to, in their own units (without: the density of y_s).
    transform : Transform
        The model's transformation of the values.
    y_scale : float
        The value scale (y_s = transform(y) / y_scale).

    Returns
    -------
    float
    """
    if not posterior.available:
        raise ValueError("the log evidence needs the posterior's approximation: %s" % posterior.note)
    params = np.asarray(params, dtype=float)
    if objective is None:
        import rizizadi_morvane_cpp as core
        objective = float(core.minus_log_posterior_and_gradient(params, **inputs)[0])
    y_scaled = np.asarray(inputs["y_scaled"], dtype=float)
    n = len(y_scaled)
    sigmas = np.asarray(inputs["sigmas"], dtype=float)
    tau = float(inputs["changepoint_prior_scale"])
    s = len(inputs["changepoints_t"])
    half_log_2pi = 0.5 * math.log(2.0 * math.pi)
    # -log of the priors' and the likelihood's normalising constants, which F leaves out.
    constants = (n * half_log_2pi
                 + half_log_2pi + math.log(float(inputs["sigma_k"]))
                 + half_log_2pi + math.log(float(inputs["sigma_m"]))
                 + float(np.sum(half_log_2pi + np.log(sigmas)))
                 + s * math.log(2.0 * tau)
                 + 0.5 * math.log(math.pi * float(inputs["sigma_obs_prior_scale"]) ** 2 / 2.0))
    zeta = params[-1]
    log_z = (-objective - constants + zeta + len(posterior.free) * half_log_2pi - 0.5 * posterior.log_det_hessian
             + _noise_scale_correction(posterior, inputs, n))
    for gradient, curvature in zip(posterior.held_gradient, posterior.held_curvature):
        log_z += _log_held_integral(float(gradient), float(curvature), 1.0 / tau)
    if values is not None:
        values = np.asarray(values, dtype=float)
        log_z += -n * math.log(y_scale) + float(np.sum(_log_transform_derivative(values, transform)))
    return float(log_z)


def _noise_scale_correction(posterior: Posterior, inputs: Dict[str, Any], n: int) -> float:
    """The leading error of the normal approximation in the noise scale's direction, added back.

    The integrand's dependence on zeta = log sigma is known in closed form: with the other
    coordinates w integrated out (their normal integral at each zeta), the log integrand is
    psi(zeta) = -(n - 1 - p) zeta - SSR e^(-2 zeta) / 2 + ..., a Gamma integral, because the
    likelihood's part of H_ww scales as e^(-2 zeta). Here p = -1/2 d log det H_ww / d zeta =
    tr(I - H_ww^-1 P) is the number of coordinates the data inform (P the normal priors'
    precisions, 0 for the changepoint rates; H_ww^-1 the covariance of w given zeta). At the MAP
    the slope of psi is 1 + p (the Jacobian e^zeta and the normal integral's determinant) and
    its third derivative is -2 times its second (the Gamma form), with -1 / psi'' the zeta
    variance v. The approximation at the MAP misses, to order 1 / n: the move to the maximum of
    psi, (1 + p)^2 v / 2; the curvature there, smaller by the factor 1 - 2 (1 + p) v, a further
    (1 + p) v; and Stirling's first term of the Gamma integral itself, 1 / (12 a) with
    a = (n - 1 - p) / 2. What is left is of order (1 + p)^3 / n^2 (measured on a linear model
    against quadrature in the tests).
    """
    free = posterior.free
    last = len(free) - 1
    if free[last] != int(np.max(free)):
        return 0.0
    covariance = posterior.covariance
    variance = float(covariance[last, last])
    if not variance > 0:
        return 0.0
    informed = informed_coordinates(free, covariance, inputs)
    slope = 1.0 + informed
    shape = (n - 1.0 - informed) / 2.0
    stirling = 1.0 / (12.0 * shape) if shape > 1.0 else 0.0
    return 0.5 * slope ** 2 * variance + slope * variance + stirling


def _log_held_integral(gradient: float, curvature: float, rho: float) -> float:
    """log of the integral over d of exp(-g d - c d^2 / 2 - rho |d|): its two halves are
    integrals of exp(-a u - c u^2 / 2) over u > 0, with a = rho + g and rho - g (not negative
    where the prior holds the rate at zero)."""
    return float(np.logaddexp(_log_half_integral(rho + gradient, curvature),
                              _log_half_integral(rho - gradient, curvature)))


def _log_half_integral(a: float, c: float) -> float:
    """log of the integral over u > 0 of exp(-a u - c u^2 / 2), for c >= 0 and a > 0 when c = 0:
    sqrt(pi / (2 c)) erfcx(a / sqrt(2 c)), or 1 / a."""
    if c <= 0.0:
        return -math.log(a) if a > 0.0 else math.inf
    x = a / math.sqrt(2.0 * c)
    return 0.5 * math.log(math.pi / (2.0 * c)) + _log_erfcx(x)


def _log_erfcx(x: float) -> float:
    """log(exp(x^2) erfc(x)), for any x: directly where erfc does not underflow, else by its
    asymptotic series (relative error below 1e-10 from x = 25 on)."""
    if x < 25.0:
        return math.log(math.erfc(x)) + x * x
    inverse = 1.0 / (2.0 * x * x)
    return -math.log(x * math.sqrt(math.pi)) + math.log1p(-inverse + 3.0 * inverse ** 2 - 15.0 * inverse ** 3)


def _log_transform_derivative(values: np.ndarray, transform: Transform) -> np.ndarray:
    """log |d transform / d y| at each value: 1 without a transform, 1 / y for the log, and
    (y / unit)^(lambda - 1) / unit for Box-Cox."""
    if transform.kind is None:
        return np.zeros(len(values))
    if transform.kind == "log" or abs(transform.lam) < 1e-8:
        return -np.log(values)
    return (transform.lam - 1.0) * np.log(values / transform.unit) - math.log(transform.unit)


# --------------------------------------------------------------------------------- drawn paths
class ParameterPaths:
    """Parameter vectors drawn from the approximation, one per simulated path, and what each
    makes of the rows of a forecast: its trend, its multiplicative and additive terms, its noise
    scale (:func:`.uncertainty.simulate_intervals`).

    Rows are read in blocks (`a` to `b`), so that nothing of size paths x rows is held beyond a
    block: each block's trend is one product of the drawn (k, m, delta) with the block's trend
    columns [t, 1, (t - s_j)^+] (linear growth; logistic growth follows each path's changepoints,
    :func:`.uncertainty.logistic_paths`), and its terms one product of the drawn coefficients
    with the block's design columns.

    Parameters
    ----------
    theta : numpy.ndarray
        The drawn vectors, paths x [k, m, delta(S), beta(K), zeta].
    growth : str
    t : numpy.ndarray
        Scaled times of the rows.
    changepoints_t : numpy.ndarray
    cap : numpy.ndarray or None
        Scaled capacity of the rows (logistic growth).
    multiplicative_columns : numpy.ndarray
        Which design columns are multiplicative (bool, K).
    design : callable
        design(a, b): the design columns of rows a to b (rows x K).
    additive : numpy.ndarray
        The fitted additive terms of the rows, without the residuals' correction (the paths add
        the correction to their own terms).
    damping : float or None
        The linear trend's damping beyond the history, with `step` the scaled time of one
        observation.
    """

    def __init__(self, theta: np.ndarray, growth: str, t: np.ndarray, changepoints_t: np.ndarray,
                 cap: Optional[np.ndarray], multiplicative_columns: np.ndarray, design: Any,
                 additive: np.ndarray, damping: Optional[float] = None, step: float = 1.0) -> None:
        from .uncertainty import logistic_offsets

        self.theta, self.growth, self.t, self.cap = theta, growth, t, cap
        self.changepoints_t = np.asarray(changepoints_t, dtype=float)
        self.design, self.additive, self.damping, self.step = design, additive, damping, step
        self.multiplicative_columns = np.asarray(multiplicative_columns, dtype=bool)
        n, s = theta.shape[0], len(self.changepoints_t)
        self.n_paths, self.s = n, s
        self.sigma = np.exp(theta[:, -1])
        k, m, delta = theta[:, 0], theta[:, 1], theta[:, 2:2 + s]
        self.rates = k + delta.sum(axis=1)
        self.offsets = m.copy()
        if growth == "logistic":
            # Each path's fitted changepoints as changepoints of its own, in time order.
            self._rows = np.repeat(np.arange(n, dtype=np.int64), s)
            self._times = np.tile(self.changepoints_t, n)
            self._deltas = delta.ravel()
            self.rates, self.offsets = k.copy(), m.copy()
            self._gammas = logistic_offsets(self.rates, self.offsets, self._rows, self._times, self._deltas)

    def trend(self, a: int, b: int) -> np.ndarray:
        """Each path's trend at rows a to b (paths x rows)."""
        from .uncertainty import logistic_paths

        t = self.t[a:b]
        theta, s = self.theta, self.s
        if self.growth == "flat":
            return np.repeat(theta[:, 1:2], len(t), axis=1)
        if self.growth == "logistic":
            return logistic_paths(t, self.cap[a:b], theta[:, 0], theta[:, 1], self._rows, self._times, self._deltas,
                                  self._gammas)
        columns = np.empty((len(t), s + 2))
        columns[:, 0], columns[:, 1] = t, 1.0
        columns[:, 2:] = np.maximum(t[:, None] - self.changepoints_t[None, :], 0.0)
        trends = theta[:, :s + 2] @ columns.T
        if self.damping is not None and self.damping < 1.0:
            beyond = t > 1.0
            if beyond.any():
                # .trend.damped, with each path's own slope after the last changepoint.
                elapsed = t[beyond] - 1.0
                phi = self.damping
                shape = -elapsed + self.step * phi * (1.0 - phi ** (elapsed / self.step)) / (1.0 - phi)
                trends[:, beyond] += self.rates[:, None] * shape[None, :]
        return trends

    def terms(self, a: int, b: int) -> "tuple[np.ndarray, np.ndarray]":
        """Each path's multiplicative and additive terms at rows a to b (paths x rows each)."""
        x = self.design(a, b)
        beta = self.theta[:, 2 + self.s:-1]
        mult = self.multiplicative_columns
        multiplicative = beta[:, mult] @ x[:, mult].T if mult.any() else np.zeros((self.n_paths, b - a))
        additive = beta[:, ~mult] @ x[:, ~mult].T if (~mult).any() else np.zeros((self.n_paths, b - a))
        return multiplicative, additive


def linear_band(x: np.ndarray, covariance: np.ndarray, z: float) -> np.ndarray:
    """The half-width z sqrt(diag(X C X^T)) of the normal band of the linear function X beta of
    coefficients of covariance C, without forming X C X^T (rows x rows)."""
    variance = np.einsum("ij,ij->i", x @ covariance, x)
    return z * np.sqrt(np.maximum(variance, 0.0))
