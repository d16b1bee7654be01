"""The residuals' own dynamics: where the series stands against the fitted model at its end.

A fitted trend and seasonality describe the series' shape; the last observations usually sit
above or below it, and a season that drifted from the fixed Fourier shape shows in the
residuals a season apart. :class:`ResidualAR` fits autoregressive errors to the residuals,

    r_t = a r_(t-1) + b r_(t-m) + e_t,

and continues them beyond the history with e = 0, so that the forecast starts where the series
is and returns to the model as the correction decays. The lag-1 term carries the current
departure from the trend, the lag-m term (m the seasonal lag) what the latest seasons showed
that the fixed shape missed. Both coefficients are kept in [0, 0.99] and their sum below 0.99,
so that the correction always decays; a negative coefficient would make the forecast oscillate
around the model, which the data rarely support at forecasting horizons.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Tuple

import numpy as np

from .axis import whole_steps_after

KINDS = ("lag1", "seasonal")
LARGEST_SUM = 0.99


@dataclass(frozen=True)
class ResidualAR:
    """Fitted AR errors: coefficients `a` (lag 1) and `b` (lag `lag`), and the last `lag`
    residuals (at least one), oldest first."""

    a: float = 0.0
    b: float = 0.0
    lag: int = 1
    last: Tuple[float, ...] = ()

    @classmethod
    def fit(cls, residuals: np.ndarray, kind: str, season_length: int) -> "ResidualAR":
        """AR errors of `kind` ('lag1', or 'seasonal' on lags 1 and `season_length`) fitted to
        `residuals` by least squares; a seasonal fit falls back to lag 1 without a season, or
        with fewer than two seasons and four residuals to fit it on."""
        r = np.asarray(residuals, dtype=float)
        lag = int(season_length)
        if kind == "seasonal" and lag > 1 and len(r) >= 2 * lag + 4:
            design = np.column_stack([r[lag - 1:-1], r[:-lag]])
            (a, b), *_ = np.linalg.lstsq(design, r[lag:], rcond=None)
            a, b = float(np.clip(a, 0.0, LARGEST_SUM)), float(np.clip(b, 0.0, LARGEST_SUM))
            total = a + b
            if total > LARGEST_SUM:
                a, b = a * LARGEST_SUM / total, b * LARGEST_SUM / total
            return cls(a, b, lag, tuple(r[-lag:]))
        if len(r) < 3:
            return cls(last=tuple(r[-1:]))
        a = float(np.dot(r[1:], r[:-1]) / max(float(np.dot(r[:-1], r[:-1])), 1e-300))
        return cls(float(np.clip(a, 0.0, LARGEST_SUM)), 0.0, 1, tuple(r[-1:]))

    @property
    def n_coefficients(self) -> int:
        """The coefficients in use (not 0): the degrees of freedom the fit took from the residuals."""
        return int(self.a != 0.0) + int(self.b != 0.0)

    def one_step(self, residuals: np.ndarray) -> np.ndarray:
        """The autoregression's prediction of each of `residuals` from those before it,
        a r_(t-1) + b r_(t-lag); NaN where a lag in use reaches before the first."""
        r = np.asarray(residuals, dtype=float)
        out = np.full(len(r), np.nan)
        start = self.lag if self.b else 1
        if len(r) > start:
            out[start:] = self.a * r[start - 1:-1] + (self.b * r[start - self.lag:len(r) - self.lag] if self.b else 0.0)
        return out

    def correction(self, steps: int) -> np.ndarray:
        """The continued residuals for the `steps` observations after the history."""
        out = np.zeros(max(int(steps), 0))
        path = self.path(len(out))
        out[:len(path)] = path
        return out

    def path(self, steps: int) -> np.ndarray:
        """The continued residuals for at most `steps` observations after the history, up to
        where they have become negligible: the recursion shrinks by at least 0.99 a season, and
        once a whole season has fallen far below the residuals' size the rest is zero. A far
        horizon costs no more than that, and no memory per step up to it."""
        history = list(self.last) or [0.0]
        negligible = 1e-12 * max(max(abs(v) for v in history), 1e-300)
        out = []
        for j in range(max(int(steps), 0)):
            value = self.a * history[-1] + (self.b * history[-self.lag] if self.b else 0.0)
            history.append(value)
            out.append(value)
            # Checked once a season: a check per step would cost a season's length each.
            if j >= self.lag and j % self.lag == 0 and max(abs(v) for v in history[-self.lag:]) < negligible:
                break
        return np.array(out)

    def at(self, steps_after: np.ndarray) -> np.ndarray:
        """The correction at rows `steps_after` observations after the end of the history
        (rounded to whole steps; 0 on the history and before it)."""
        steps = whole_steps_after(steps_after)
        out = np.zeros(len(steps))
        if not steps.size or steps.max() == 0:
            return out
        path = np.concatenate([[0.0], self.path(int(steps.max()))])
        inside = steps < len(path)
        out[inside] = path[steps[inside]]
        return out
