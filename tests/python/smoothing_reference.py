"""The smoothing recursions of the classical methods as NumPy loops over time, each step one
array operation over the parameter combinations: what `classical.smooth` and
`classical.smooth_seasonal` computed before their native versions, kept as the reference those
are tested against."""
import numpy as np


def smooth_loop(z, alpha, beta, phi, level0, slope0, with_slope=False):
    """`classical.smooth`: `alpha`, `beta` and `phi` column vectors (combinations x 1)."""
    k = alpha.shape[0]
    level = np.full(k, level0)
    slope = np.full(k, slope0 if with_slope else 0.0)
    a, ab, p = alpha[:, 0], (alpha * beta)[:, 0], phi[:, 0]
    errors = np.empty((k, len(z)))
    with np.errstate(all="ignore"):
        for i, value in enumerate(z):
            damped = p * slope
            forecast = level + damped
            e = value - forecast
            errors[:, i] = e
            level = forecast + a * e
            if with_slope:
                slope = damped + ab * e
    if with_slope:
        return errors, level, slope
    return errors, level


def smooth_seasonal_loop(y, alpha, beta, phi, gamma, level0, slope0, indices, multiplicative):
    """`classical.smooth_seasonal`: parameters as vectors of one length."""
    k, m = len(alpha), len(indices)
    level = np.full(k, level0)
    slope = np.full(k, slope0)
    seasons = np.tile(np.asarray(indices, dtype=float), (k, 1))
    ab = alpha * beta
    errors = np.empty((k, len(y)))
    path = np.empty((k, len(y)))
    with np.errstate(all="ignore"):
        for i, value in enumerate(y):
            s = seasons[:, i % m].copy()
            damped = phi * slope
            trend = level + damped
            if multiplicative:
                e = value - trend * s
                scaled = e / s
                seasons[:, i % m] = s + gamma * e / trend
            else:
                e = value - trend - s
                scaled = e
                seasons[:, i % m] = s + gamma * e
            errors[:, i] = e
            path[:, i] = s
            level = trend + alpha * scaled
            slope = damped + ab * scaled
    return errors, level, slope, seasons, path
