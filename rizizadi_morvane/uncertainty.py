"""Prediction intervals: quantiles of simulated paths of the fitted model.

A path is the fitted trend with new changepoints beyond the history, at the history's rate and
uniform times, with Laplace rate changes whose scale is the fitted mean |delta|, plus Gaussian
noise of the fitted scale (:func:`simulate_intervals`).

The interval simulation gives each of its paths a Poisson number of new changepoints beyond the
history, at uniform times, with Laplace rate changes. Drawn path by path, that is three calls
into the generator per path, a Python loop that holds the interpreter lock for a good part of a
short forecast, and so stands in the way of fitting many series in parallel threads.

:func:`future_changepoints` returns exactly what the path-by-path loop
(:func:`future_changepoints_path_by_path`) returns for the same generator, and leaves the
generator in the same state, but takes its random numbers in one block. It reproduces the
generator's own algorithms for these three distributions on that block: the multiplication
method of the Poisson sampler below a mean of 10 (one uniform per factor, until the product
falls to exp(-mean) or below), one uniform per uniform, and the inverse distribution function of
the Laplace law (one uniform per draw). Wherever those rules do not cover a case (a mean of 10
or more, a zero uniform, which the Laplace sampler rejects, or a block too short) it falls back
to the loop, so the results never depend on which way they were drawn. The Laplace logarithms
are numpy's, which may differ from the C library's in the last bit.
"""
from __future__ import annotations

import math
from statistics import NormalDist
from typing import Any, Callable, Dict, Optional, Sequence, Tuple

import numpy as np

from .resources import available_memory
from .trend import trend

# Below this mean the generator's Poisson sampler multiplies uniforms; above, it switches to a
# rejection method that is not reproduced here.
POISSON_MULTIPLICATION_BELOW = 10.0


def future_changepoints(rng: np.random.Generator, n_paths: int, mean: float, horizon: float,
                        scale: float) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """New changepoints of `n_paths` simulated paths.

    Path by path: n = rng.poisson(mean); when n > 0 and `scale` is not 0, n times
    1 + horizon * rng.random(n), then n rate changes rng.laplace(0, scale, n).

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
        Path index (non-decreasing), time and rate change of every new changepoint, each path's
        in the order drawn.
    """
    if 0.0 < mean < POISSON_MULTIPLICATION_BELOW:
        drawn = _in_one_block(rng, n_paths, mean, horizon, scale)
        if drawn is not None:
            return drawn
    return future_changepoints_path_by_path(rng, n_paths, mean, horizon, scale)


def future_changepoints_path_by_path(rng: np.random.Generator, n_paths: int, mean: float, horizon: float,
                                     scale: float) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The reference: the draws made one path at a time (same arguments and result as
    :func:`future_changepoints`)."""
    poisson, uniform, laplace = rng.poisson, rng.random, rng.laplace
    rows, times, deltas = [], [], []
    for path in range(n_paths):
        count = poisson(mean)
        if count == 0 or scale == 0.0:
            continue
        rows.append(np.full(count, path))
        times.append(1.0 + horizon * uniform(count))
        deltas.append(laplace(0.0, scale, count))
    if not rows:
        return np.zeros(0, dtype=np.int64), np.zeros(0), np.zeros(0)
    return np.concatenate(rows).astype(np.int64), np.concatenate(times), np.concatenate(deltas)


def _in_one_block(rng, n_paths, mean, horizon, scale):
    """The same draws from one block of uniforms, or None when the block does not serve."""
    state = rng.bit_generator.state
    per_path = 1.0 + (3.0 if scale != 0.0 else 1.0) * mean
    size = int(n_paths * per_path + 10.0 * math.sqrt(n_paths * per_path) + 64)
    u = rng.random(size)
    threshold = math.exp(-mean)

    # counts[j]: the Poisson count of a path whose draws start at u[j], that is the number of
    # running products u[j], u[j] u[j+1], ... that stay above the threshold. The products are
    # formed in the sampler's own order, so every comparison is the sampler's comparison.
    counts = (u > threshold).astype(np.int64)
    product = u.copy()
    live = np.flatnonzero(counts)
    step = 1
    while live.size:
        live = live[live + step < size]
        product[live] *= u[live + step]
        live = live[product[live] > threshold]
        counts[live] += 1
        step += 1

    # Follow the paths through the block: a path takes count + 1 uniforms for its count, then
    # count for the times and count for the rate changes.
    draws_after_count = 2 if scale != 0.0 else 0
    span = (1 + (1 + draws_after_count) * counts).tolist()
    count_list = counts.tolist()
    starts = []
    position = 0
    for _ in range(n_paths):
        # The last uniform of a count must lie inside the block, as must the draws after it.
        if position >= size or position + count_list[position] >= size:
            break
        starts.append(position)
        position += span[position]
    if len(starts) < n_paths or position > size:
        rng.bit_generator.state = state
        return None
    starts = np.asarray(starts, dtype=np.int64)
    path_counts = counts[starts] if scale != 0.0 else np.zeros(n_paths, dtype=np.int64)
    with_changes = np.flatnonzero(path_counts)
    rows = np.repeat(with_changes, path_counts[with_changes])
    # Position of each changepoint within its path: 0, 1, ..., count - 1.
    first_of_path = np.repeat(np.cumsum(path_counts[with_changes]) - path_counts[with_changes],
                              path_counts[with_changes])
    within = np.arange(len(rows)) - first_of_path
    time_at = starts[rows] + path_counts[rows] + 1 + within
    change_at = time_at + path_counts[rows]
    v = u[change_at]
    if (v == 0.0).any():
        # The Laplace sampler throws a zero away and draws again: not worth reproducing.
        rng.bit_generator.state = state
        return None
    times = 1.0 + horizon * u[time_at]
    # The generator's inverse distribution function, term for term: loc - scale * log(2 - U - U)
    # for U >= 1/2, loc + scale * log(U + U) below, with loc 0.
    upper = v >= 0.5
    deltas = np.empty(len(v))
    deltas[upper] = 0.0 - scale * np.log(2.0 - v[upper] - v[upper])
    deltas[~upper] = 0.0 + scale * np.log(v[~upper] + v[~upper])
    # Leave the generator where the loop would have left it.
    rng.bit_generator.state = state
    rng.random(position)
    return rows.astype(np.int64), times, deltas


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


def simulate_intervals(fitted: Any, t: np.ndarray, g: np.ndarray, cap_scaled: Optional[np.ndarray],
                       multiplicative: np.ndarray, additive: np.ndarray, width: float, n_paths: int,
                       seed: Optional[int], widths: Sequence[float] = ()
                       ) -> Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, Dict[float, Tuple[np.ndarray, np.ndarray]]]:
    """Quantiles of simulated paths: future trend changes plus observation noise.

    Before the first new changepoint of any path (on the history, say) every path follows the
    fitted trend, so the quantiles there are the noise's own, computed exactly; after it, paths
    are simulated in blocks of rows of :data:`BLOCK_VALUES` values, so that memory does not grow
    with the product of paths and rows.

    Parameters
    ----------
    fitted : FittedModel
        The fitted model (growth, parameters, changepoints, value scale).
    t : numpy.ndarray
        Scaled times of the rows to predict, in increasing order.
    g, multiplicative, additive : numpy.ndarray
        The fitted trend and the sums of the multiplicative and additive terms at `t`, scaled.
    cap_scaled : numpy.ndarray or None
        Scaled capacity for logistic growth.
    width : float
        Probability mass inside the interval.
    n_paths : int
        Number of paths; 0 gives intervals of zero width.
    seed : int or None
        Seed of the generator; the same seed gives the same intervals.
    widths : sequence of float
        Further interval probabilities, taken from the same paths.

    Returns
    -------
    (numpy.ndarray, numpy.ndarray, numpy.ndarray, numpy.ndarray, dict)
        Lower and upper bounds of the forecast, then of the trend, in the units of y; and for
        each of `widths`, the forecast's (lower, upper) bounds of that probability (scaled like
        the others).

    Raises
    ------
    MemoryError
        When even one row of `n_paths` paths needs more memory than the machine has free.
    ValueError
        When the simulation would take more than :data:`MAX_SIMULATED_VALUES` values.
    """
    scale = fitted.scaling.y_scale
    growth = fitted.definition.growth
    yhat = g * (1.0 + multiplicative) + additive
    if n_paths == 0 or len(t) == 0:
        return yhat * scale, yhat * scale, g * scale, g * scale, {w: (yhat * scale, yhat * scale) for w in widths}
    check_simulation(n_paths, 1)
    p = fitted.parameters
    rng = np.random.default_rng(seed)
    changepoints_t = fitted.changepoints_t
    s = len(changepoints_t)
    horizon = max(float(t.max()) - 1.0, 0.0)
    mean_abs_delta = float(np.mean(np.abs(p["delta"]))) if s else 0.0
    rows = np.zeros(0, dtype=np.int64)
    summed = None
    if horizon > 0 and growth != "flat" and s * horizon >= EXACT_CHANGEPOINTS_BELOW and mean_abs_delta > 0:
        # A horizon many times the history's length: the changes between consecutive rows are
        # drawn as sums, so that the cost is that of the rows, not of the changepoints.
        summed = SummedChanges(n_paths, s, mean_abs_delta, growth)
    elif horizon > 0 and growth != "flat":
        # The same draws, in the same order, as one path after another.
        rows, new_t, new_delta = future_changepoints(rng, n_paths, s * horizon, horizon, mean_abs_delta)
    # Rows before the first new changepoint: the fitted trend plus normal noise.
    if summed is not None:
        first = int(np.searchsorted(t, 1.0, side="right"))
    else:
        first = np.searchsorted(t, new_t.min(), side="left") if len(rows) else len(t)
    tail = (1.0 - width) / 2.0
    z = NormalDist().inv_cdf(1.0 - tail)
    sigma = p["sigma_obs"]
    lower, upper = (yhat - z * sigma) * scale, (yhat + z * sigma) * scale
    trend_lower, trend_upper = g * scale, g * scale
    # The further intervals, from the same paths: the noise's exact quantiles where every path
    # follows the fitted trend.
    others = {}
    for w in widths:
        z_w = NormalDist().inv_cdf(0.5 + w / 2.0)
        others[w] = ((yhat - z_w * sigma) * scale, (yhat + z_w * sigma) * scale)
    tails = [tail, 1.0 - tail] + [p for w in widths for p in ((1.0 - w) / 2.0, (1.0 + w) / 2.0)]
    check_simulation(n_paths, len(t) - first)
    block = max(1, BLOCK_VALUES // n_paths)
    if growth == "logistic" and len(rows):
        starts = np.flatnonzero(np.diff(rows)) + 1
        path_changes = list(zip(rows[np.r_[0, starts]], np.split(new_t, starts), np.split(new_delta, starts)))
    for a in range(first, len(t), block):
        b = min(a + block, len(t))
        trends = np.empty((n_paths, b - a))
        trends[:] = g[a:b]
        if summed is not None:
            summed.add(rng, t[a:b], trends, lambda times, deltas: trend(
                growth, p["k"], p["m"], np.concatenate([p["delta"], deltas]), t[a:b],
                np.concatenate([changepoints_t, times]), cap_scaled[a:b]))
        elif growth == "logistic":
            for i, times, deltas in path_changes:
                trends[i] = trend(growth, p["k"], p["m"], np.concatenate([p["delta"], deltas]), t[a:b],
                                  np.concatenate([changepoints_t, np.sort(times)]), cap_scaled[a:b])
        else:
            trends += linear_trend_changes(t[a:b], rows, new_t, new_delta, n_paths)
        paths = trends * (1.0 + multiplicative[a:b])
        paths += additive[a:b]
        paths += rng.normal(0.0, sigma, size=paths.shape)
        bounds = np.quantile(paths, tails, axis=0) * scale
        lower[a:b], upper[a:b] = bounds[0], bounds[1]
        for i, w in enumerate(widths):
            others[w][0][a:b], others[w][1][a:b] = bounds[2 + 2 * i], bounds[3 + 2 * i]
        trend_bounds = np.quantile(trends, [tail, 1.0 - tail], axis=0) * scale
        trend_lower[a:b], trend_upper[a:b] = trend_bounds
    return lower, upper, trend_lower, trend_upper, others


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
    changes of an interval become one changepoint at its midpoint.
    """

    def __init__(self, n_paths: int, rate: float, scale: float, growth: str) -> None:
        self.rate, self.scale, self.growth = rate, scale, growth
        self.previous = 1.0  # the end of the history, in scaled time
        self.rates = np.zeros(n_paths)
        self.offsets = np.zeros(n_paths)
        self.times, self.deltas = [], []

    def add(self, rng: np.random.Generator, t: np.ndarray, trends: np.ndarray,
            logistic_trend: Optional[Callable[[np.ndarray, np.ndarray], np.ndarray]] = None) -> None:
        """Add to `trends` (paths x rows at times `t`, after those of earlier calls) the changes
        up to each row; `logistic_trend(times, deltas)` gives a path's logistic trend."""
        lengths = np.diff(np.concatenate([[self.previous], t]))
        middles = t - lengths / 2.0
        self.previous = float(t[-1])
        shape = (len(self.rates), len(t))
        counts = rng.poisson(self.rate * np.broadcast_to(lengths, shape))
        rates = self.scale * (rng.standard_gamma(counts) - rng.standard_gamma(counts))
        spread = rng.standard_normal(shape) * self.scale * lengths * np.sqrt(counts / 6.0)
        if self.growth == "logistic":
            self.times.append(np.broadcast_to(middles, shape))
            self.deltas.append(rates)
            times, deltas = np.hstack(self.times), np.hstack(self.deltas)
            for i in range(shape[0]):
                changed = deltas[i] != 0.0
                trends[i] = logistic_trend(times[i, changed], deltas[i, changed])
            return
        rate_sums = self.rates[:, None] + np.cumsum(rates, axis=1)
        offset_sums = self.offsets[:, None] + np.cumsum(rates * middles + spread, axis=1)
        trends += t * rate_sums - offset_sums
        self.rates, self.offsets = rate_sums[:, -1], offset_sums[:, -1]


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
        Path index (non-decreasing), time and rate change of every extra changepoint, each
        path's in the order drawn.
    n : int
        Number of paths.

    Returns
    -------
    numpy.ndarray
        Shape (n, len(t)); zero for paths without changes.
    """
    order = np.argsort(t, kind="stable")
    t_sorted = t[order]
    # A path's rate changes go, in the order drawn, to its changepoints in time order; the
    # rows are already grouped by path, so sorting within groups keeps that pairing.
    times = times[np.lexsort((times, rows))]
    # Column of the first time at or after each changepoint: the changepoint matrix's rule
    # (t >= c) in cumulative form.
    first = np.searchsorted(t_sorted, times, side="left")
    cells = rows * (len(t) + 1) + first
    shape = (n, len(t) + 1)
    rate_steps = np.bincount(cells, weights=rates, minlength=n * shape[1]).reshape(shape)
    offset_steps = np.bincount(cells, weights=times * rates, minlength=n * shape[1]).reshape(shape)
    added = (t_sorted * np.cumsum(rate_steps[:, :-1], axis=1)
             - np.cumsum(offset_steps[:, :-1], axis=1))
    out = np.empty_like(added)
    out[:, order] = added
    return out
