"""The residuals' own dynamics: where the series stands against the fitted model at its end.

A fitted trend and seasonality describe the series' shape; the last observations usually sit
above or below it, and a season that drifted from the fixed Fourier shape shows in the
residuals a season apart. The model's option `residual_ar` continues the residuals beyond the
history in one of three ways (the forecast's column ``residual_ar``):

- ``'seasonal'`` and ``'lag1'``: :class:`ResidualAR` fits autoregressive errors to the
  residuals,

      r_t = a r_(t-1) + b r_(t-m) + e_t,

  and continues them with e = 0, so that the forecast starts where the series is and returns to
  the model as the correction decays. The lag-1 term carries the current departure from the
  trend, the lag-m term (m the seasonal lag) what the latest seasons showed that the fixed shape
  missed. Both coefficients are kept in [0, 0.99] and their sum below 0.99, so that the
  correction always decays; a negative coefficient would make the forecast oscillate around the
  model, which the data rarely support at forecasting horizons.
- ``'smoothed'``: :class:`SmoothedResiduals`, a local level of the residuals smoothed
  exponentially and carried on (no decay), where the series' level wanders as a random walk does
  and a departure from the trend stays; unless the autoregression above predicts the residuals
  better, where departures do die out (stationary noise around a seasonal mean). Beside it, where
  the seasonal shape drifts from the model's fixed one, the residuals' seasonal departure
  smoothed season by season and repeated. The weights, and the level or the autoregression, are
  judged by their one-step errors after the trend's last changepoint (see
  :meth:`SmoothedResiduals.fit`).
"""
from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from typing import Optional, Sequence, Tuple, Union

import numpy as np

import _rizizadi_morvane_second_order as _native

from .axis import whole_steps_after

KINDS = ("lag1", "seasonal", "smoothed")
LARGEST_SUM = 0.99
# The smoothed level's weights (alpha, the share of each one-step error the level takes up),
# searched all at once: fine near 0, where a slowly wandering level's sum of squares changes
# fastest (the grid of the classical methods' level).
LEVEL_WEIGHTS = np.concatenate([np.linspace(0.02, 0.2, 10), np.linspace(0.25, 1.0, 16)])
# The seasonal departures' weights (gamma, per season: the share of a residual's departure from
# its place's departure that the place takes up); 0, no departure, is the first.
SEASON_WEIGHTS = np.array([0.0, 0.05, 0.1, 0.2, 0.4])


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

    def describe(self) -> str:
        """The continuation in words, for a summary."""
        if self.b:
            return "the residuals' autoregression on lags 1 (%.3g) and %d (%.3g), decaying to the model" % (
                self.a, self.lag, self.b)
        return "the residuals' autoregression on lag 1 (%.3g), decaying to the model" % self.a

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


@dataclass(frozen=True)
class SmoothedResiduals:
    """The continuation of ``residual_ar='smoothed'``: the residuals' seasonal departure, smoothed
    season by season, and beyond it a local level smoothed exponentially and carried on, or, where
    it predicts the residuals better, their autoregression (:class:`ResidualAR` on lags 1 and the
    seasonal lag).

    - The seasonal departure: what the residuals at each place in the season (each hour of the day
      in hourly data) have been lately, where the seasonal shape drifts from the model's fixed
      Fourier shape. After each residual, the departure of its place moves by `gamma` times the
      residual less it (once a season for each place); beyond the history the last departures
      repeat season after season (`season`). `gamma` 0: none.
    - The level, of the residuals less the departures: after each it moves by `alpha` times the
      one-step error; beyond the history it stays where it ended (`level`), so that a departure
      from the trend that has built up over the latest observations is carried on, as a seasonal
      model whose level wanders (exponential smoothing, MSTL's trend) carries its last level.
    - Or the autoregression of the residuals less the departures, which decays to the model:
      where departures from the trend die out (stationary noise around a seasonal mean).

    `gamma` (of :data:`SEASON_WEIGHTS`), `alpha` (of :data:`LEVEL_WEIGHTS`) and the level or the
    autoregression are those with the smallest sum of squared one-step errors over the residuals
    compared (see :meth:`fit`).

    Attributes
    ----------
    gamma : float
        The seasonal departures' weight (per season).
    season : tuple of float
        The seasonal departures of the `lag` observations after the history, the first first
        (scaled, as the residuals); empty when `gamma` is 0.
    lag : int
        The seasonal lag.
    alpha : float
        The level's weight.
    level : float
        The level at the end of the history.
    autoregression : ResidualAR, optional
        The autoregression, when it predicted the residuals compared better than the level did:
        the continuation beyond the departures is then its own (decaying to the model) and the
        level is not used.
    errors : tuple of float
        The root mean square one-step errors of the level and of the autoregression (after the
        departures) over the residuals compared.
    first : int
        The first residual compared (see :meth:`fit`).
    """

    gamma: float = 0.0
    season: Tuple[float, ...] = ()
    lag: int = 1
    alpha: float = 1.0
    level: float = 0.0
    autoregression: Optional[ResidualAR] = None
    errors: Tuple[float, ...] = ()
    first: int = 0

    @classmethod
    def fit(cls, residuals: np.ndarray, season_length: int, first: int = 0) -> "SmoothedResiduals":
        """The smoothed continuation of `residuals`, its weights and kind (level or
        autoregression) those with the smallest one-step errors over the residuals from `first`
        on (the trend's last changepoint).

        Why from the last changepoint: before it the changepoint trend bends with the series'
        level and takes up its wanders, so that the residuals there look as if departures died
        out, whatever the series does; after it the trend is one straight line, and a departure
        that stays shows as one. At least two seasons (and ten residuals) are compared, and none
        before the autoregression's longest lag.
        """
        r = np.asarray(residuals, dtype=float)
        lag = max(int(season_length), 1)
        weights = SEASON_WEIGHTS if lag > 1 else SEASON_WEIGHTS[:1]
        before, after = seasonal_departures(r, lag, weights)
        best = None
        for gamma, prior, last in zip(weights, before, after):
            fitted, squares = _level_or_autoregression(r - prior, lag, first)
            if best is None or squares < best[0]:
                season = tuple(last[(len(r) + np.arange(lag)) % lag]) if gamma else ()
                best = (squares, dataclasses.replace(fitted, gamma=float(gamma), season=season))
        return best[1]

    @property
    def carried(self) -> bool:
        """Whether the continuation carries the level on (rather than the autoregression)."""
        return self.autoregression is None

    @property
    def n_coefficients(self) -> int:
        """The coefficients in use: the departures' and the level's weights, or the departures'
        weight and the autoregression's coefficients."""
        return int(self.gamma != 0.0) + (1 if self.carried else self.autoregression.n_coefficients)

    def _departures_before(self, r: np.ndarray) -> np.ndarray:
        if not self.gamma:
            return np.zeros(len(r))
        return seasonal_departures(r, self.lag, [self.gamma])[0][0]

    def one_step(self, residuals: np.ndarray) -> np.ndarray:
        """The continuation's prediction of each of `residuals` from those before it: the departure
        of its place in the season before it, plus the level before it (0 before the first) or the
        autoregression's prediction (NaN where its lags reach before the first)."""
        r = np.asarray(residuals, dtype=float)
        departures = self._departures_before(r)
        rest = r - departures
        if not self.carried:
            return departures + self.autoregression.one_step(rest)
        return departures + smoothed_levels(rest, [self.alpha], len(r), path=True)[2][0]

    def _season_at(self, steps: np.ndarray) -> np.ndarray:
        """The departures at whole `steps` after the history (1 the first; 0 at step 0)."""
        if not self.season:
            return np.zeros(len(steps))
        season = np.asarray(self.season)
        return np.where(steps > 0, season[(np.maximum(steps, 1) - 1) % len(season)], 0.0)

    def correction(self, steps: int) -> np.ndarray:
        """The continued residuals for the `steps` observations after the history."""
        count = max(int(steps), 0)
        rest = np.full(count, self.level) if self.carried else self.autoregression.correction(count)
        return rest + self._season_at(np.arange(1, count + 1))

    def path(self, steps: int) -> np.ndarray:
        """As :meth:`correction` (a level or a seasonal departure carried on has no end to cut
        short)."""
        if self.carried or self.season:
            return self.correction(steps)
        return self.autoregression.path(steps)

    def at(self, steps_after: np.ndarray) -> np.ndarray:
        """The correction at rows `steps_after` observations after the end of the history
        (rounded to whole steps; 0 on the history and before it)."""
        steps = whole_steps_after(steps_after)
        rest = np.where(steps > 0, self.level, 0.0) if self.carried else self.autoregression.at(steps_after)
        return rest + self._season_at(steps)

    def describe(self) -> str:
        """The continuation in words, for a summary: which one, and why."""
        parts = []
        if self.gamma:
            parts.append("the residuals' seasonal departure smoothed season by season (weight %.3g), repeated"
                         % self.gamma)
        if self.carried:
            parts.append("a smoothed level of the residuals (weight %.3g), carried on" % self.alpha)
        else:
            parts.append(self.autoregression.describe())
        text = "; ".join(parts)
        if len(self.errors) == 2 and max(self.errors) > 0:
            text += " (%s one-step errors after the trend's last changepoint %.3g%% of the %s's)" % (
                "the level's" if self.carried else "the autoregression's", 100 * min(self.errors) / max(self.errors),
                "autoregression" if self.carried else "smoothed level")
        return text


def _level_or_autoregression(r: np.ndarray, lag: int, first: int) -> Tuple[SmoothedResiduals, float]:
    """The smoothed level of `r` carried on, or the autoregression of `r` on lags 1 and `lag`,
    whichever has the smaller sum of squared one-step errors over the residuals compared (from
    `first`, but at least two seasons and ten residuals, none before the autoregression's longest
    lag), and that sum; the autoregression when there is nothing to compare (a history of a few
    values)."""
    n = len(r)
    autoregression = ResidualAR.fit(r, "seasonal", lag)
    start = min(max(int(first), 0), max(n - max(2 * lag, 10), 0))
    start = max(start, autoregression.lag if autoregression.b else 1)
    squares, levels, _ = smoothed_levels(r, LEVEL_WEIGHTS, start)
    best = int(np.argmin(squares))
    alpha, level = float(LEVEL_WEIGHTS[best]), float(levels[best])
    if start >= n:
        return SmoothedResiduals(lag=lag, alpha=alpha, level=level, autoregression=autoregression, first=start), 0.0
    predicted = r[start:] - autoregression.one_step(r)[start:]
    level_squares, autoregression_squares = float(squares[best]), float(np.sum(predicted ** 2))
    errors = (float(np.sqrt(level_squares / (n - start))), float(np.sqrt(autoregression_squares / (n - start))))
    if autoregression_squares < level_squares:
        return SmoothedResiduals(lag=lag, alpha=alpha, level=level, autoregression=autoregression, errors=errors,
                                 first=start), autoregression_squares
    return SmoothedResiduals(lag=lag, alpha=alpha, level=level, errors=errors, first=start), level_squares


def seasonal_departures(residuals: np.ndarray, lag: int, weights: Sequence[float]) -> Tuple[np.ndarray, np.ndarray]:
    """The residuals' departure at each place in a season of `lag` observations, smoothed season by
    season for every weight of `weights` at once: after residual r_t, the departure of its place
    d <- d + gamma (r_t - d), from 0.

    Returns
    -------
    before : numpy.ndarray
        Per weight, the departure of each residual's place before it (weights x residuals).
    after : numpy.ndarray
        Per weight, the departures at the end, by place (weights x `lag`; place p holds positions
        p, p + lag, ...).
    """
    r = np.asarray(residuals, dtype=float)
    gammas = np.asarray(weights, dtype=float).reshape(-1)
    k, n = len(gammas), len(r)
    before, state = np.empty((k, n)), np.zeros((k, lag))
    # Each place's departures are the simple exponential smoothing of its own residuals (every
    # lag-th), with gamma as the weight: one native pass per place.
    zeros, ones = np.zeros(k), np.ones(k)
    for place in range(min(lag, n)):
        z = np.ascontiguousarray(r[place::lag])
        errors, state[:, place] = _native.exponential_smoothing(z, gammas, zeros, ones, 0.0, 0.0, False)
        before[:, place::lag] = z - errors
    return before, state


# What a fitted model continues its residuals with.
Continuation = Union[ResidualAR, SmoothedResiduals]


def fit_continuation(residuals: np.ndarray, kind: str, season_length: int, first: int = 0) -> Continuation:
    """The residuals' continuation of `kind` (:data:`KINDS`) fitted to `residuals`; `first` is the
    first residual after the trend's last changepoint (what ``'smoothed'`` is judged on)."""
    if kind == "smoothed":
        return SmoothedResiduals.fit(residuals, season_length, first)
    return ResidualAR.fit(residuals, kind, season_length)


def last_piece_start(t: np.ndarray, changepoints_t: np.ndarray) -> int:
    """The first row, of rows at scaled times `t`, on the trend's last straight piece (at or after
    its last changepoint; 0 without changepoints): where a 'smoothed' continuation is judged."""
    return int(np.searchsorted(t, np.max(changepoints_t))) if len(changepoints_t) else 0


def smoothed_levels(residuals: np.ndarray, weights: Sequence[float], first: int = 0, path: bool = False
                    ) -> Tuple[np.ndarray, np.ndarray, Optional[np.ndarray]]:
    """Simple exponential smoothing of `residuals` from a level of 0, for every weight of
    `weights` at once.

    The level after residual r_t is l_t = (1 - alpha) l_(t-1) + alpha r_t: the recursion runs in
    native code (the private module's `exponential_smoothing`, without a slope), one pass over
    the residuals with the weights' levels as arrays and no product of matrices, so that it
    neither costs a step of the interpreter per residual nor starts the linear algebra library's
    threads (which worker processes fitting series side by side would oversubscribe).

    Returns
    -------
    squares : numpy.ndarray
        Per weight, the sum of the squared one-step errors r_t - l_(t-1) from residual `first` on.
    levels : numpy.ndarray
        Per weight, the level after the last residual.
    before : numpy.ndarray or None
        With `path`, the level before each residual (weights x residuals).
    """
    r = np.asarray(residuals, dtype=float)
    alphas = np.asarray(weights, dtype=float).reshape(-1)
    k = len(alphas)
    errors, levels = _native.exponential_smoothing(r, alphas, np.zeros(k), np.ones(k), 0.0, 0.0, False)
    tail = errors[:, max(int(first), 0):]
    squares = np.einsum("ij,ij->i", tail, tail)
    return squares, levels, (r - errors) if path else None
