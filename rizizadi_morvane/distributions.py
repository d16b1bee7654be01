"""Quantiles of the two distributions the package needs (a statistical test and its intervals), without SciPy.

- :func:`student_quantile`: Student's t, which widens the intervals calibrated on a few
  backtest cut-offs (:mod:`.calibration`);
- :func:`chi_square_quantile`: the chi-square, the threshold of the test of different weekday
  and weekend shapes (:func:`.seasonality_policy.weekend_days_differ`);
- :func:`chi_square_sf`: the chi-square's upper tail, the p-value of the residuals' portmanteau
  test (:mod:`.diagnostics`).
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


def chi_square_sf(x: float, dof: float) -> float:
    """P(X > x) for a chi-square X with `dof` degrees of freedom: the regularised upper
    incomplete gamma function Q(dof / 2, x / 2).

    Q(a, z) is 1 - P(a, z) with P's power series below z = a + 1, and Lentz's continued fraction
    for Q above it, where each converges fast (Numerical Recipes, section 6.2); both to a relative
    1e-15, exact to rounding in double precision.
    """
    if not dof > 0:
        raise ValueError("chi_square_sf: dof must be above 0, not %r" % (dof,))
    if x <= 0:
        return 1.0
    a, z = 0.5 * dof, 0.5 * x
    front = math.exp(-z + a * math.log(z) - math.lgamma(a))
    if z < a + 1.0:
        # P(a, z) = e^-z z^a / Gamma(a) * sum_n z^n / (a (a + 1) ... (a + n))
        term = total = 1.0 / a
        n = a
        while abs(term) > 1e-16 * abs(total):
            n += 1.0
            term *= z / n
            total += term
        return max(0.0, 1.0 - front * total)
    # Q(a, z) = e^-z z^a / Gamma(a) * 1 / (z + 1 - a - 1 (1 - a) / (z + 3 - a - 2 (2 - a) / (z + 5 - a - ...)))
    tiny = 1e-300
    b = z + 1.0 - a
    c, d = 1.0 / tiny, 1.0 / b
    fraction = d
    for i in range(1, 10000):
        an = -i * (i - a)
        b += 2.0
        d = an * d + b
        d = 1.0 / (d if abs(d) > tiny else tiny)
        c = b + an / c
        c = c if abs(c) > tiny else tiny
        delta = d * c
        fraction *= delta
        if abs(delta - 1.0) < 1e-16:
            break
    return front * fraction
