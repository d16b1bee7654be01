"""Prediction intervals: quantiles of simulated paths of the fitted model.

A path is the fitted trend with new changepoints beyond the history, at the history's rate and
uniform times, with Laplace rate changes whose scale is the fitted mean |delta|, plus Gaussian
noise of the fitted scale (:func:`simulate_intervals`). The random numbers of all the paths are
drawn at once, a few calls into one seeded generator: the new changepoints' counts, times and
rate changes (:func:`future_changepoints`), then the noise, block of rows by block of rows.
"""
from __future__ import annotations

from statistics import NormalDist
from typing import Any, Dict, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from .resources import available_memory
from .trend import logistic_gamma


def future_changepoints(rng: np.random.Generator, n_paths: int, mean: float, horizon: float,
                        scale: float) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """New changepoints of `n_paths` simulated paths.

    Each path has a Poisson number of them, of mean `mean`, at times uniform on
    (1, 1 + `horizon`), with rate changes from a Laplace law of scale `scale`.

    Parameters
    ----------
    rng : numpy.random.Generator
    n_paths : int
    mean : float
        Expected number of new changepoints per path.
    horizon : float
        Length of the forecast beyond the history, in scaled time.
    scale : float
        Scale of the Laplace rate changes; 0 leaves every path without changes.

    Returns
    -------
    (numpy.ndarray, numpy.ndarray, numpy.ndarray)
        Path index (non-decreasing), time (increasing within each path) and rate change of
        every new changepoint.
    """
    if mean <= 0.0 or scale == 0.0:
        return np.zeros(0, dtype=np.int64), np.zeros(0), np.zeros(0)
    counts = rng.poisson(mean, n_paths)
    rows = np.repeat(np.arange(n_paths, dtype=np.int64), counts)
    times = 1.0 + horizon * rng.random(len(rows))
    deltas = rng.laplace(0.0, scale, len(rows))
    order = np.lexsort((times, rows))
    return rows, times[order], deltas[order]


# Simulated values (paths x rows) handled at once: each array of a block takes 16 MB, so the
# simulation's memory does not grow with the number of rows predicted.
BLOCK_VALUES = 2 ** 21
# Simulated values one prediction may ask for (uncertainty_samples x rows with trend
# uncertainty): about a minute of work on one core.
MAX_SIMULATED_VALUES = 2 * 10 ** 9
# Bytes a path takes at one row: the trend, the noise, the path and the copies the quantiles
# make, 8 bytes each.
BYTES_PER_PATH = 6 * 8


def check_simulation(n_paths: int, n_rows: int) -> None:
    """Refuse, before any work, a simulation of `n_paths` paths over `n_rows` rows that needs
    more memory than is free for one row, or more than :data:`MAX_SIMULATED_VALUES` values."""
    free = available_memory()
    if n_rows and n_paths * BYTES_PER_PATH > free / 2:
        raise MemoryError("uncertainty_samples=%d needs %.3g GB for each row it simulates (%d bytes a path), "
                          "more than half the %.3g GB free; lower uncertainty_samples"
                          % (n_paths, n_paths * BYTES_PER_PATH / 1e9, BYTES_PER_PATH, free / 1e9))
    if n_rows * n_paths > MAX_SIMULATED_VALUES:
        raise ValueError("uncertainty_samples=%d over %d forecast rows beyond the history would simulate "
                         "%.3g values, more than the %.3g one prediction takes; lower uncertainty_samples, "
                         "predict fewer rows at a time, or set uncertainty_samples=0 for point forecasts"
                         % (n_paths, n_rows, float(n_rows) * n_paths, float(MAX_SIMULATED_VALUES)))


class Intervals(NamedTuple):
    """Bounds of a forecast, on the model's scaled values."""

    lower: np.ndarray
    upper: np.ndarray
    trend_lower: np.ndarray
    trend_upper: np.ndarray
    # The forecast's (lower, upper) bounds of each further interval probability.
    others: Dict[float, Tuple[np.ndarray, np.ndarray]]


def simulate_intervals(*, t: np.ndarray, trend_values: np.ndarray, multiplicative: np.ndarray,
                       additive: np.ndarray, growth: str, k: float, m: float, delta: np.ndarray,
                       changepoints_t: np.ndarray, cap: Optional[np.ndarray], sigma: float, width: float,
                       n_paths: int, seed: Optional[int], widths: Sequence[float] = (),
                       parameters: Any = None, trend_only: bool = False) -> Intervals:
    """Quantiles of simulated paths: future trend changes plus observation noise, and, with
    `parameters`, the parameters' own uncertainty.

    Without `parameters`, before the first new changepoint of any path (on the history, say)
    every path follows the fitted trend, so the quantiles there are the noise's own, computed
    exactly; after it, paths are simulated in blocks of rows of :data:`BLOCK_VALUES` values, so
    that memory does not grow with the product of paths and rows. With `parameters` (a
    :class:`.posterior.ParameterPaths`: one parameter vector drawn from the posterior's
    approximation per path) every row is simulated: each path's trend, terms and noise scale are
    its own draw's, the new changepoints continue each path's own trend. The caller checks the
    size first (:func:`check_simulation`).

    Parameters
    ----------
    t : numpy.ndarray
        Scaled times of the rows to predict, in increasing order.
    trend_values, multiplicative, additive : numpy.ndarray
        The fitted trend and the sums of the multiplicative and additive terms at `t`, scaled.
    growth : {'linear', 'logistic', 'flat'}
    k, m : float
        The fitted trend's base rate and offset.
    delta, changepoints_t : numpy.ndarray
        The fitted rate changes and their scaled times.
    cap : numpy.ndarray or None
        Scaled capacity at `t` for logistic growth.
    sigma : float
        Scale of the observation noise, scaled.
    width : float
        Probability mass inside the interval.
    n_paths : int
        Number of paths; 0 gives intervals of zero width.
    seed : int or None
        Seed of the generator; the same seed gives the same intervals.
    widths : sequence of float
        Further interval probabilities, taken from the same paths.
    parameters : ParameterPaths, optional
        Drawn parameters, one vector per path (`n_paths` of them).
    trend_only : bool
        Only the trend's quantiles are wanted (the forecast's bounds are then those of the
        noise alone): no noise is drawn.

    Returns
    -------
    Intervals
        The bounds of the forecast and of the trend, and of the forecast at each of `widths`,
        scaled like the inputs.
    """
    g = trend_values
    yhat = g * (1.0 + multiplicative) + additive
    if n_paths == 0 or len(t) == 0:
        return Intervals(yhat, yhat.copy(), g, g.copy(), {w: (yhat.copy(), yhat.copy()) for w in widths})
    rng = np.random.default_rng(seed)
    s = len(changepoints_t)
    horizon = max(float(t.max()) - 1.0, 0.0)
    mean_abs_delta = float(np.mean(np.abs(delta))) if s else 0.0
    rows, new_t, new_delta = np.zeros(0, dtype=np.int64), np.zeros(0), np.zeros(0)
    summed = None
    # The logistic trend's rate and offset after the fitted changepoints, where the simulated
    # rows are: each path's new changepoints start from there (from its own draw's, with
    # drawn parameters).
    if parameters is not None:
        rate, offset = parameters.rates, parameters.offsets
    else:
        rate = k + float(np.sum(delta))
        offset = m + float(np.sum(logistic_gamma(k, m, delta, changepoints_t))) if growth == "logistic" else m
    if horizon > 0 and growth != "flat" and s * horizon >= EXACT_CHANGEPOINTS_BELOW and mean_abs_delta > 0:
        # A horizon many times the history's length: the changes between consecutive rows are
        # drawn as sums, so that the cost is that of the rows, not of the changepoints.
        summed = SummedChanges(n_paths, s, mean_abs_delta, growth, rate, offset)
        changes_from = int(np.searchsorted(t, 1.0, side="right"))
    else:
        if horizon > 0 and growth != "flat":
            rows, new_t, new_delta = future_changepoints(rng, n_paths, s * horizon, horizon, mean_abs_delta)
        # Rows before the first new changepoint: the fitted trend plus normal noise.
        changes_from = int(np.searchsorted(t, new_t.min(), side="left")) if len(rows) else len(t)
    first = 0 if parameters is not None else changes_from

    def normal_bounds(probability):
        z = NormalDist().inv_cdf(0.5 + probability / 2.0)
        return yhat - z * sigma, yhat + z * sigma

    lower, upper = normal_bounds(width)
    trend_lower, trend_upper = g.copy(), g.copy()
    # The further intervals, from the same paths: the noise's exact quantiles where every path
    # follows the fitted trend.
    others = {w: normal_bounds(w) for w in widths}
    tails = [p for w in (width,) + tuple(widths) for p in ((1.0 - w) / 2.0, (1.0 + w) / 2.0)]
    block = max(1, BLOCK_VALUES // n_paths)
    if growth == "logistic" and summed is None:
        start_rates, start_offsets = np.broadcast_to(rate, n_paths).copy(), np.broadcast_to(offset, n_paths).copy()
        new_gamma = logistic_offsets(start_rates.copy(), start_offsets.copy(), rows, new_t, new_delta)
    for a in range(first, len(t), block):
        b = min(a + block, len(t))
        if parameters is not None:
            trends = parameters.trend(a, b)
        else:
            trends = np.empty((n_paths, b - a))
            trends[:] = g[a:b]
        # The columns the new changepoints reach (all of them without drawn parameters).
        c = min(max(changes_from - a, 0), b - a)
        if c < b - a:
            if summed is not None:
                summed.add(rng, t[a + c:b], trends[:, c:], None if cap is None else cap[a + c:b])
            elif growth == "logistic":
                trends[:, c:] = logistic_paths(t[a + c:b], cap[a + c:b], start_rates, start_offsets, rows, new_t,
                                               new_delta, new_gamma)
            else:
                trends[:, c:] += linear_trend_changes(t[a + c:b], rows, new_t, new_delta, n_paths)
        trend_lower[a:b], trend_upper[a:b] = np.quantile(trends, tails[:2], axis=0)
        if trend_only:
            continue
        if parameters is not None:
            drawn_multiplicative, drawn_additive = parameters.terms(a, b)
            paths = trends * (1.0 + drawn_multiplicative)
            paths += drawn_additive
            paths += additive[a:b] - parameters.additive[a:b]  # the residuals' correction, where there is one
            paths += rng.standard_normal(paths.shape) * parameters.sigma[:, None]
        else:
            paths = trends * (1.0 + multiplicative[a:b])
            paths += additive[a:b]
            paths += rng.normal(0.0, sigma, size=paths.shape)
        bounds = np.quantile(paths, tails, axis=0)
        lower[a:b], upper[a:b] = bounds[0], bounds[1]
        for i, w in enumerate(widths):
            others[w][0][a:b], others[w][1][a:b] = bounds[2 + 2 * i], bounds[3 + 2 * i]
    return Intervals(lower, upper, trend_lower, trend_upper, others)


# From this many expected new changepoints a path on (a horizon hundreds of times the history's
# length, say), drawing each of them costs more than the rows predicted: the changes between
# consecutive rows are drawn as sums instead (:class:`SummedChanges`).
EXACT_CHANGEPOINTS_BELOW = 1000


class SummedChanges:
    """The future changepoints of many paths, drawn as sums between consecutive rows.

    Between two rows t0 < t1 a path has N ~ Poisson(rate (t1 - t0)) new changepoints, at
    uniform times c, with Laplace(0, scale) rate changes d; from t1 on they add
    t * sum(d) - sum(c d) to the trend. A Laplace variable is the difference of two
    exponential ones, so sum(d) is exactly the difference of two Gamma(N, scale) variables;
    sum(c d) is sum(d) times the interval's midpoint plus sum((c - mid) d), whose mean is 0 and
    variance N scale^2 (t1 - t0)^2 / 6, drawn as a normal variable. The cost is one draw of
    each per path and row, whatever the number of changepoints. For logistic growth the
    changes of an interval become one changepoint at its midpoint, and each path's trend is
    followed from `trend_rate` and `trend_offset`, the fitted trend's after its changepoints.
    """

    def __init__(self, n_paths: int, rate: float, scale: float, growth: str, trend_rate: Any = 0.0,
                 trend_offset: Any = 0.0) -> None:
        self.rate, self.scale, self.growth = rate, scale, growth
        self.previous = 1.0  # the end of the history, in scaled time
        # The changes so far of each path: running sums of d and c d (linear growth), or its
        # logistic trend's rate and offset.
        self.rates = np.array(np.broadcast_to(trend_rate if growth == "logistic" else 0.0, n_paths), dtype=float)
        self.offsets = np.array(np.broadcast_to(trend_offset if growth == "logistic" else 0.0, n_paths), dtype=float)

    def add(self, rng: np.random.Generator, t: np.ndarray, trends: np.ndarray, cap: Optional[np.ndarray] = None
            ) -> None:
        """Bring `trends` (paths x rows at times `t`, after those of earlier calls, filled with
        the fitted trend) to each path's trend with the changes up to each row; `cap` is the
        scaled capacity at `t` for logistic growth."""
        lengths = np.diff(np.concatenate([[self.previous], t]))
        middles = t - lengths / 2.0
        self.previous = float(t[-1])
        shape = (len(self.rates), len(t))
        counts = rng.poisson(self.rate * np.broadcast_to(lengths, shape))
        rates = self.scale * (rng.standard_gamma(counts) - rng.standard_gamma(counts))
        spread = rng.standard_normal(shape) * self.scale * lengths * np.sqrt(counts / 6.0)
        if self.growth == "logistic":
            paths, columns = np.nonzero(rates)
            times, deltas = middles[columns], rates[paths, columns]
            start_rates, start_offsets = self.rates.copy(), self.offsets.copy()
            gammas = logistic_offsets(self.rates, self.offsets, paths, times, deltas)
            trends[:] = logistic_paths(t, cap, start_rates, start_offsets, paths, times, deltas, gammas)
            return
        rate_sums = self.rates[:, None] + np.cumsum(rates, axis=1)
        offset_sums = self.offsets[:, None] + np.cumsum(rates * middles + spread, axis=1)
        trends += t * rate_sums - offset_sums
        self.rates, self.offsets = rate_sums[:, -1], offset_sums[:, -1]


def running_sums(t: np.ndarray, rows: np.ndarray, times: np.ndarray, weights: Sequence[np.ndarray],
                 n: int) -> Tuple[np.ndarray, ...]:
    """Each path's running sums of `weights` over its extra changepoints at or before each of `t`.

    Parameters
    ----------
    t : numpy.ndarray
        Scaled times, in any order.
    rows, times : numpy.ndarray
        Path index (non-decreasing) and time of every extra changepoint.
    weights : sequence of numpy.ndarray
        Values of every extra changepoint, summed.
    n : int
        Number of paths.

    Returns
    -------
    tuple of numpy.ndarray
        One array of shape (n, len(t)) per weight: zero for paths without changes.
    """
    order = np.argsort(t, kind="stable")
    # Column of the first time at or after each changepoint: the changepoint matrix's rule
    # (t >= c) in cumulative form.
    cells = rows * (len(t) + 1) + np.searchsorted(t[order], times, side="left")
    shape = (n, len(t) + 1)
    sums = []
    for weight in weights:
        steps = np.bincount(cells, weights=weight, minlength=shape[0] * shape[1]).reshape(shape)
        summed = np.empty((n, len(t)))
        summed[:, order] = np.cumsum(steps[:, :-1], axis=1)
        sums.append(summed)
    return tuple(sums)


def linear_trend_changes(t: np.ndarray, rows: np.ndarray, times: np.ndarray, rates: np.ndarray,
                         n: int) -> np.ndarray:
    """What extra changepoints add to a piecewise linear trend, for many paths at once.

    A change of rate d at time c adds d * (t - c) from c on, so path i gains
    t * D_i(t) - C_i(t), with D_i and C_i the running sums of d and c * d over its changepoints
    up to t: one cumulative sum per path instead of a trend evaluation per path.

    Parameters
    ----------
    t : numpy.ndarray
        Scaled times, in any order.
    rows, times, rates : numpy.ndarray
        Path index (non-decreasing), time and rate change of every extra changepoint, as
        :func:`future_changepoints` gives them.
    n : int
        Number of paths.

    Returns
    -------
    numpy.ndarray
        Shape (n, len(t)); zero for paths without changes.
    """
    rate_sums, offset_sums = running_sums(t, rows, times, (rates, times * rates), n)
    return t * rate_sums - offset_sums


def logistic_offsets(rate: np.ndarray, offset: np.ndarray, rows: np.ndarray, times: np.ndarray,
                     deltas: np.ndarray) -> np.ndarray:
    """The offset changes that keep each path's logistic trend continuous at its extra
    changepoints (:func:`~rizizadi_morvane.trend.logistic_gamma`, for all paths at once).

    A change of rate from r to r + d at time c moves the offset o by (c - o) (1 - r / (r + d)).
    Each path's changes depend on its earlier ones, so they are taken in rank order: first
    every path's first changepoint, then every path's second, and so on.

    Parameters
    ----------
    rate, offset : numpy.ndarray
        Each path's rate and offset before its extra changepoints; updated in place to after
        them.
    rows, times, deltas : numpy.ndarray
        Path index (non-decreasing), time and rate change of every extra changepoint, each
        path's in time order.

    Returns
    -------
    numpy.ndarray
        The offset change of every extra changepoint.
    """
    counts = np.bincount(rows, minlength=len(rate))
    rank = np.arange(len(rows)) - np.repeat(np.cumsum(counts) - counts, counts)
    by_rank = np.argsort(rank, kind="stable")
    gammas = np.empty(len(rows))
    start = 0
    for end in np.cumsum(np.bincount(rank)):
        # Changepoints of one rank: at most one per path.
        at = by_rank[start:end]
        start = end
        path = rows[at]
        new_rate = rate[path] + deltas[at]
        gammas[at] = (times[at] - offset[path]) * (1.0 - rate[path] / new_rate)
        offset[path] += gammas[at]
        rate[path] = new_rate
    return gammas


def logistic_paths(t: np.ndarray, cap: np.ndarray, rate: np.ndarray, offset: np.ndarray, rows: np.ndarray,
                   times: np.ndarray, deltas: np.ndarray, gammas: np.ndarray) -> np.ndarray:
    """Logistic trends of many paths: cap / (1 + exp(-(r(t) (t - o(t))))), with each path's
    rate r and offset o starting at `rate` and `offset` (one per path) and changed
    by its extra changepoints (`rows`, `times`, `deltas`, and their `gammas` from
    :func:`logistic_offsets`).

    Returns
    -------
    numpy.ndarray
        Shape (len(rate), len(t)).
    """
    rate_sums, offset_sums = running_sums(t, rows, times, (deltas, gammas), len(rate))
    rates = rate[:, None] + rate_sums
    offsets = offset[:, None] + offset_sums
    # The sigmoid as a hyperbolic tangent, which cannot overflow.
    return cap * (0.5 + 0.5 * np.tanh(0.5 * rates * (t - offsets)))
