"""Transformations of the values: fitted on the transformed scale, forecasts mapped back.

A log or Box-Cox transformation suits a positive series whose swings grow with its level: on
the transformed scale they are even, and the forecast and its bounds, mapped back, stay
positive. The transformations are monotone, so a bound maps to the bound at the same level and
the point forecast maps to the median of the forecast distribution.
"""
from __future__ import annotations

from dataclasses import dataclass

import numpy as np

TRANSFORMS = ("log", "boxcox")
# The largest value the inverse of the log takes the exponential of: beyond it the result
# would overflow a double.
LARGEST_EXPONENT = 700.0


@dataclass(frozen=True)
class Transform:
    """A fitted transformation: `kind` None (identity), 'log' or 'boxcox' with its `lam`."""

    kind: object = None
    lam: float = 1.0

    def forward(self, y: np.ndarray) -> np.ndarray:
        if self.kind is None:
            return y
        if self.kind == "log" or abs(self.lam) < 1e-8:
            return np.log(y)
        return (np.power(y, self.lam) - 1.0) / self.lam

    def inverse(self, z: np.ndarray) -> np.ndarray:
        if self.kind is None:
            return z
        if self.kind == "log" or abs(self.lam) < 1e-8:
            return np.exp(np.minimum(z, LARGEST_EXPONENT))
        # Values below the transformation's range (lam z + 1 <= 0) stand for 0.
        return np.power(np.maximum(self.lam * z + 1.0, 0.0), 1.0 / self.lam)

    def describe(self) -> str:
        if self.kind is None:
            return "none"
        return "log" if self.kind == "log" else "Box-Cox (lambda %.2f)" % self.lam


def guerrero_lambda(y: np.ndarray, season_length: int, lower: float = -1.0, upper: float = 2.0) -> float:
    """The Box-Cox lambda of Guerrero's method: the one that makes the ratio of spread to
    level^(1 - lambda) most even over non-overlapping blocks of a season (at least 2 values),
    searched on a grid of `lower` to `upper` in steps of 0.05; 1 when there are too few blocks."""
    block = max(int(season_length), 2)
    n_blocks = len(y) // block
    if n_blocks < 2:
        return 1.0
    blocks = y[len(y) - n_blocks * block:].reshape(n_blocks, block)
    level = blocks.mean(axis=1)
    spread = blocks.std(axis=1, ddof=1)
    if (level <= 0).any() or (spread <= 0).all():
        return 1.0
    grid = np.linspace(lower, upper, int(round((upper - lower) / 0.05)) + 1)
    ratios = spread[None, :] / level[None, :] ** (1.0 - grid[:, None])
    variation = ratios.std(axis=1, ddof=1) / ratios.mean(axis=1)
    return float(grid[int(np.argmin(variation))])


def fit_transform(kind, y: np.ndarray, season_length: int, column: str) -> Transform:
    """The transformation `kind` (None, 'log' or 'boxcox') fitted to the values `y`.

    Raises ValueError naming `column` when a transformation is asked for and a value is not
    above 0.
    """
    if kind is None:
        return Transform()
    bad = ~(y > 0)
    if bad.any():
        raise ValueError("transform=%r needs values above 0, but column %r holds %g"
                         % (kind, column, y[bad][0]))
    if kind == "log":
        return Transform("log")
    return Transform("boxcox", guerrero_lambda(y, season_length))
