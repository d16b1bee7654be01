"""Quantiles of the two distributions the package needs (a statistical test and its intervals), without SciPy.

- :func:`student_quantile`: Student's t, which widens the intervals calibrated on a few
  backtest cut-offs (:mod:`.calibration`);
- :func:`chi_square_quantile`: the chi-square, the threshold of the test of different weekday
  and weekend shapes (:func:`.seasonality_policy.weekend_days_differ`).
"""
from __future__ import annotations

import functools
import math
from statistics import NormalDist

import numpy as np


@functools.lru_cache(maxsize=256)
def student_quantile(probability: float, dof: int) -> float:
    """The `probability` quantile (in (0.5, 1)) of Student's t distribution with a whole number
    `dof` of degrees of freedom.

    The distribution function has a closed form for whole degrees of freedom (Abramowitz and
    Stegun 26.7.3 and 26.7.4, in the angle theta = atan(t / sqrt(dof))); it is inverted by
    bisection on theta, so the result has no upper limit and is exact to rounding.
    """
    if not 0.5 < probability < 1.0:
        raise ValueError("student_quantile: probability must lie in (0.5, 1), not %r" % (probability,))
    dof = int(dof)
    if dof < 1:
        raise ValueError("student_quantile: dof must be at least 1, not %r" % (dof,))
    target = 2.0 * probability - 1.0  # P(|T| <= t)
    low, high = 0.0, math.pi / 2.0
    for _ in range(80):
        middle = 0.5 * (low + high)
        if _central_mass(middle, dof) < target:
            low = middle
        else:
            high = middle
    return math.sqrt(dof) * math.tan(0.5 * (low + high))


def _central_mass(theta: float, dof: int) -> float:
    """P(|T| <= sqrt(dof) tan(theta)) for Student's t with `dof` degrees of freedom."""
    s, c = math.sin(theta), math.cos(theta)
    total = 0.0
    if dof % 2:
        # (2 / pi) (theta + sin (cos + (2/3) cos^3 + (2 4)/(3 5) cos^5 + ... up to cos^(dof - 2)))
        term = c
        for power in range(1, dof - 1, 2):
            total += term
            term *= c * c * (power + 1) / (power + 2)
        return 2.0 / math.pi * (theta + s * total)
    # sin (1 + (1/2) cos^2 + (1 3)/(2 4) cos^4 + ... up to cos^(dof - 2))
    term = 1.0
    for power in range(0, dof - 1, 2):
        total += term
        term *= c * c * (power + 1) / (power + 2)
    return s * total


def chi_square_quantile(probability: float, dof: int) -> float:
    """The chi-square quantile by Wilson and Hilferty's cube-root normal approximation (within
    a few percent from 2 degrees of freedom on, which a test threshold allows)."""
    z = NormalDist().inv_cdf(probability)
    a = 2.0 / (9.0 * dof)
    return dof * (1.0 - a + z * np.sqrt(a)) ** 3
