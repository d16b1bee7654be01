"""The three trends on the scaled time axis, with the formulas the native objective uses.

Times `t` are scaled so that the fitted history runs from 0 to 1; the trend is on the scale of
the scaled values. Keeping these formulas identical to the native ones is what makes the fitted
values computed here equal to the ones the optimizer saw.
"""
from __future__ import annotations

from typing import Optional, Tuple

import numpy as np

GROWTH_CODES = {"linear": 0, "logistic": 1, "flat": 2}


def changepoint_matrix(t: np.ndarray, changepoints_t: np.ndarray) -> np.ndarray:
    """A[i, j] = 1 where t[i] >= changepoints_t[j], else 0."""
    return (np.asarray(t)[:, None] >= np.asarray(changepoints_t)[None, :]).astype(float)


def linear_trend(k: float, m: float, delta: np.ndarray, t: np.ndarray, changepoints_t: np.ndarray) -> np.ndarray:
    """Piecewise linear trend, continuous at the changepoints.

    g = (k + A delta) * t + (m + A (-s * delta)), with s the changepoint times.
    """
    a = changepoint_matrix(t, changepoints_t)
    return (k + a @ delta) * t + (m + a @ (-np.asarray(changepoints_t) * delta))


def logistic_gamma(k: float, m: float, delta: np.ndarray, changepoints_t: np.ndarray) -> np.ndarray:
    """Offset shifts that keep the logistic curve continuous at each changepoint."""
    rates = k + np.concatenate([[0.0], np.cumsum(delta)])
    gamma = np.zeros(len(delta))
    offset = m
    for i in range(len(delta)):
        gamma[i] = (changepoints_t[i] - offset) * (1.0 - rates[i] / rates[i + 1])
        offset += gamma[i]
    return gamma


def logistic_trend(k: float, m: float, delta: np.ndarray, t: np.ndarray, changepoints_t: np.ndarray,
                   cap_scaled: np.ndarray) -> np.ndarray:
    """Logistic trend cap / (1 + exp(-(k + A delta)(t - (m + A gamma))))."""
    a = changepoint_matrix(t, changepoints_t)
    gamma = logistic_gamma(k, m, delta, changepoints_t)
    z = (t - (m + a @ gamma)) * (k + a @ delta)
    # exp of a non-positive number cannot overflow; the two branches are the same sigmoid.
    e = np.exp(-np.abs(z))
    sigmoid = np.where(z >= 0, 1.0 / (1.0 + e), e / (1.0 + e))
    return cap_scaled * sigmoid


def trend(growth: str, k: float, m: float, delta: np.ndarray, t: np.ndarray, changepoints_t: np.ndarray,
          cap_scaled: Optional[np.ndarray] = None) -> np.ndarray:
    """Dispatch on the growth name ('linear', 'logistic' or 'flat')."""
    t = np.asarray(t, dtype=float)
    delta = np.asarray(delta, dtype=float)
    changepoints_t = np.asarray(changepoints_t, dtype=float)
    if growth == "linear":
        return linear_trend(k, m, delta, t, changepoints_t)
    if growth == "logistic":
        return logistic_trend(k, m, delta, t, changepoints_t, np.asarray(cap_scaled, dtype=float))
    return np.full(t.shape, float(m))


def starting_trend(growth: str, t: np.ndarray, y_scaled: np.ndarray,
                   cap_scaled: Optional[np.ndarray] = None) -> Tuple[float, float]:
    """Starting k and m: the curve through the first and last scaled observations.

    Linear: the straight line through both ends. Logistic: the logistic curve through both
    ends, found by inverting it there (the values are kept strictly inside (0, cap) so the logit
    exists). Flat: k = 0 and m the mean of the values.
    """
    i0, i1 = 0, len(t) - 1
    dt = t[i1] - t[i0]
    if growth == "flat":
        return 0.0, float(np.mean(y_scaled))
    if growth == "linear":
        k = (y_scaled[i1] - y_scaled[i0]) / dt
        return float(k), float(y_scaled[i0] - k * t[i0])
    ratio = np.clip(np.array([y_scaled[i0] / cap_scaled[i0], y_scaled[i1] / cap_scaled[i1]]), 0.01, 0.99)
    logit = np.log(ratio / (1.0 - ratio))
    k = (logit[1] - logit[0]) / dt
    if abs(k) < 1e-8:
        # Equal ends: a flat-looking logistic still needs a nonzero rate to place its midpoint.
        k = 1e-8 if k >= 0 else -1e-8
    m = t[i0] - logit[0] / k
    return float(k), float(m)


def damped(g: np.ndarray, t: np.ndarray, slope: float, step: float, phi: float) -> np.ndarray:
    """A linear trend whose slope beyond the history (t > 1) shrinks by `phi` per observation.

    After the last changepoint the trend is a line, g(t) = g(1) + slope (t - 1). Damped, the
    j-th observation after the history adds slope * step * phi^j instead of slope * step, so
    the trend levels off at g(1) + slope * step * phi / (1 - phi); j counts observations of
    scaled length `step`, continuously between them. With `phi` 0 the trend's last level g(1)
    is carried on: no slope at all beyond the history.
    """
    g = np.asarray(g, dtype=float)
    beyond = np.asarray(t) > 1.0
    if phi >= 1.0 or not beyond.any():
        return g
    elapsed = np.asarray(t)[beyond] - 1.0
    steps = elapsed / step
    out = g.copy()
    out[beyond] = g[beyond] - slope * elapsed + slope * step * phi * (1.0 - phi ** steps) / (1.0 - phi)
    return out
