"""The native smoothing recursions behind `classical.smooth` and `classical.smooth_seasonal` (the
private module's `exponential_smoothing` and `holt_winters_smoothing`) against the NumPy loops
they replaced (smoothing_reference.py): over a table of series and seasonal forms on the grids the
methods search, on combinations that break down, and in the forecasts of every classical method;
the refusal of bad arguments by name, and hostile arguments that must not crash the interpreter.
"""
import os
import subprocess
import sys

import numpy as np
import pytest

import _rizizadi_morvane_second_order as native
from isolated_calls import Broadcast, IsolatedModule, Strided
from rizizadi_morvane import classical
from smoothing_reference import smooth_loop, smooth_seasonal_loop

# The core may be the AVX2/FMA copy, which rounds a*b+c once where NumPy rounds twice: a relative
# difference of about 1e-16 per operation. The recursions pass past differences on with weights
# of at most 1 (alpha, phi and gamma are at most 1), so over the 730 steps of the longest case
# they add up to at most a few 1e-13 of the series' scale on these well-conditioned series;
# 1e-12 of the scale of each compared array leaves room for that and fails on any wrong term.
RELATIVE = 1e-12


def assert_agree(actual, expected, what):
    """Equal to rounding, relative to the array's scale; not finite in the same places."""
    actual, expected = np.asarray(actual), np.asarray(expected)
    assert actual.shape == expected.shape, what
    finite = np.isfinite(expected)
    np.testing.assert_array_equal(np.isfinite(actual), finite, err_msg=what)
    scale = np.max(np.abs(expected[finite]), initial=1.0)
    np.testing.assert_allclose(actual[finite], expected[finite], rtol=RELATIVE, atol=RELATIVE * scale,
                               err_msg=what)


def simulated(kind, seed=0):
    """A simulated series: (values, season length)."""
    rng = np.random.default_rng(seed)
    if kind == "monthly":  # M1-like: a trend, a multiplicative season that grows, noise
        t = np.arange(120)
        return 300 + 2.0 * t * (1 + 0.25 * np.sin(2 * np.pi * t / 12)) + rng.normal(0, 10, 120), 12
    if kind == "quarterly":  # around 0: only the additive form applies
        t = np.arange(40)
        return 0.3 * t + 8.0 * np.cos(np.pi * t / 2) + rng.normal(0, 1.5, 40), 4
    if kind == "daily":  # two years: a weekly shape, a yearly swing
        t = np.arange(730)
        return (500 + 0.2 * t + 40 * np.sin(2 * np.pi * t / 7) + 30 * np.sin(2 * np.pi * t / 365.25)
                + rng.normal(0, 10, 730)), 7
    if kind == "yearly":  # no season: a random walk with drift
        return 1000 + np.cumsum(rng.normal(5, 20, 60)), 1
    raise ValueError(kind)


def holt_winters_grid():
    """The combinations that `HoltWinters.fit` searches."""
    a, b, p, g = (v.reshape(-1) for v in np.meshgrid(classical.HW_ALPHAS, classical.HW_BETA_FRACTIONS,
                                                      classical.HW_PHIS, classical.HW_GAMMAS, indexing="ij"))
    keep = g <= 1.0 - a + 1e-12
    return a[keep], b[keep], p[keep], g[keep]


def damped_grid():
    """The combinations that `DampedTrend.fit` searches, as column vectors."""
    a, b, p = np.meshgrid(classical.ALPHAS, classical.BETA_FRACTIONS, classical.PHIS, indexing="ij")
    return a.reshape(-1, 1), b.reshape(-1, 1), p.reshape(-1, 1)


def starting_states(y, m, multiplicative):
    indices = classical.seasonal_indices(y[:4 * m], m, multiplicative) if m > 1 else np.ones(1)
    indices = indices if multiplicative else (indices if m > 1 else np.zeros(1))
    z = classical.Seasonal(indices, multiplicative).adjust(y[:2 * m + 2])
    slope0, level0 = np.polyfit(np.arange(len(z), dtype=float), z, 1)
    return float(level0 - slope0), float(slope0), indices


# (series, seasonal form): m = 1, 4, 12 and 7, additive and multiplicative where the series is
# above 0.
HOLT_WINTERS_CASES = [(kind, multiplicative) for kind in ("yearly", "quarterly", "monthly", "daily")
                      for multiplicative in (False, True) if not (kind == "quarterly" and multiplicative)]


@pytest.mark.parametrize("kind, multiplicative", HOLT_WINTERS_CASES,
                         ids=["%s-%s" % (k, "mult" if mu else "add") for k, mu in HOLT_WINTERS_CASES])
def test_holt_winters_smoothing_agrees_with_the_loop(kind, multiplicative):
    y, m = simulated(kind)
    level0, slope0, indices = starting_states(y, m, multiplicative)
    grid = holt_winters_grid()
    ours = classical.smooth_seasonal(y, *grid, level0, slope0, indices, multiplicative)
    loop = smooth_seasonal_loop(y, *grid, level0, slope0, indices, multiplicative)
    for what, a, b in zip(("errors", "levels", "slopes", "seasons", "path"), ours, loop):
        assert_agree(a, b, what)
    # The grid is well-conditioned on these series: nothing broke down, so the comparison above
    # covered every entry.
    assert np.isfinite(ours[0]).all()


@pytest.mark.parametrize("kind", ["yearly", "quarterly", "monthly", "daily"])
@pytest.mark.parametrize("with_slope", [False, True], ids=["level", "slope"])
def test_exponential_smoothing_agrees_with_the_loop(kind, with_slope):
    y, _ = simulated(kind)
    alpha, beta, phi = damped_grid()
    ours = classical.smooth(y, alpha, beta, phi, float(y[0]), 1.5, with_slope=with_slope)
    loop = smooth_loop(y, alpha, beta, phi, float(y[0]), 1.5, with_slope=with_slope)
    assert len(ours) == len(loop) == (3 if with_slope else 2)
    for what, a, b in zip(("errors", "levels", "slopes"), ours, loop):
        assert_agree(a, b, what)
    assert np.isfinite(ours[0]).all()


# Multiplicative Holt-Winters on a series with a 0: (starting seasonal states, which observations
# each combination has a finite error at).
BREAKDOWNS = [
    # Combination 0 (alpha 0, gamma 1): the value 0 takes its position's state to
    # s + (0 - t s) / t = 0, and a season later the level takes e / 0: finite errors up to
    # observation 5 only. Combination 2: an infinite alpha takes the level to infinity at the first
    # value. Combinations 1 and 3 carry on.
    ([1.0, 1.2, 0.8], [[1] * 6 + [0] * 4, [1] * 10, [1] + [0] * 9, [1] * 10]),
    # A state of 0 from the start: every combination divides by it at the first value.
    ([0.0, 1.2, 0.8], [[1] + [0] * 9] * 4),
]


@pytest.mark.parametrize("indices, finite", BREAKDOWNS, ids=["state-reaches-0", "state-starts-at-0"])
def test_combinations_that_break_down_carry_nan_and_infinity_as_numpy_does(indices, finite):
    y = np.array([10.0, 12.0, 0.0, 9.0, 11.0, 13.0, 8.0, 10.0, 12.0, 9.5])
    grid = (np.array([0.0, 0.3, np.inf, 0.5]), np.array([0.1, 0.1, 0.1, 0.2]), np.array([0.9, 0.9, 0.9, 0.9]),
            np.array([1.0, 0.1, 0.1, 0.0]))
    ours = classical.smooth_seasonal(y, *grid, 10.0, 0.0, np.array(indices), True)
    loop = smooth_seasonal_loop(y, *grid, 10.0, 0.0, np.array(indices), True)
    np.testing.assert_array_equal(np.isfinite(ours[0]), np.array(finite, dtype=bool))
    for what, a, b in zip(("errors", "levels", "slopes", "seasons", "path"), ours, loop):
        assert_agree(a, b, what)
        np.testing.assert_array_equal(np.isnan(a), np.isnan(b), err_msg=what)


@pytest.mark.parametrize("multiplicative", [False, True], ids=["additive", "multiplicative"])
def test_a_gap_in_the_series_makes_every_later_error_nan(multiplicative):
    y = np.where(np.arange(10) == 4, np.nan, np.linspace(10.0, 14.0, 10))
    grid = (np.array([0.1, 0.5]), np.array([0.1, 0.2]), np.array([0.9, 0.98]), np.array([0.1, 0.3]))
    errors = classical.smooth_seasonal(y, *grid, 10.0, 0.0, np.array([1.0, 1.2, 0.8]), multiplicative)[0]
    assert np.isfinite(errors[:, :4]).all() and np.isnan(errors[:, 4:]).all()
    columns = [g[:, None] for g in grid[:3]]
    errors = classical.smooth(y, *columns, 10.0, 0.5, with_slope=True)[0]
    assert np.isfinite(errors[:, :4]).all() and np.isnan(errors[:, 4:]).all()


def test_a_slope_that_is_not_used_may_be_anything():
    y, _ = simulated("yearly")
    alpha, beta, phi = damped_grid()
    with_nan = native.exponential_smoothing(y, alpha[:, 0], beta[:, 0], phi[:, 0], 1000.0, np.nan)
    with_zero = native.exponential_smoothing(y, alpha[:, 0], beta[:, 0], phi[:, 0], 1000.0, 0.0)
    for a, b in zip(with_nan, with_zero):
        np.testing.assert_array_equal(a, b)


def test_the_portable_core_reproduces_the_loops_exactly():
    # Without FMA every operation rounds as NumPy's does, in the same order: the same bits.
    code = """
import sys
import numpy as np
import _rizizadi_morvane_second_order as native
sys.path.insert(0, %r)
from smoothing_reference import smooth_loop, smooth_seasonal_loop
from test_smoothing_native import damped_grid, holt_winters_grid, simulated, starting_states
assert native.INSTRUCTION_SET == "portable", native.INSTRUCTION_SET
for kind, multiplicative in (("monthly", True), ("daily", False)):
    y, m = simulated(kind)
    level0, slope0, indices = starting_states(y, m, multiplicative)
    grid = holt_winters_grid()
    ours = native.holt_winters_smoothing(y, *grid, level0, slope0, indices, multiplicative)
    loop = smooth_seasonal_loop(y, *grid, level0, slope0, indices, multiplicative)
    assert all(np.array_equal(a, b) for a, b in zip(ours, loop)), kind
    a, b, p = damped_grid()
    ours = native.exponential_smoothing(y, a[:, 0], b[:, 0], p[:, 0], level0, slope0, True)
    assert all(np.array_equal(u, v) for u, v in zip(ours, smooth_loop(y, a, b, p, level0, slope0, True))), kind
""" % (os.path.dirname(os.path.abspath(__file__)),)
    done = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, MORVANE_PORTABLE="1"),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("method", classical.METHOD_NAMES)
@pytest.mark.parametrize("kind", ["monthly", "quarterly", "daily"])
def test_every_method_forecasts_as_with_the_loops(monkeypatch, method, kind):
    y, m = simulated(kind, seed=3)
    ours = classical.fit_method(method, y, m)
    monkeypatch.setattr(classical, "smooth", smooth_loop)
    monkeypatch.setattr(classical, "smooth_seasonal", smooth_seasonal_loop)
    loop = classical.fit_method(method, y, m)
    # The same parameters chosen, and forecasts and spreads equal to rounding.
    assert (ours.alpha, ours.beta, ours.phi, ours.gamma) == (loop.alpha, loop.beta, loop.phi, loop.gamma)
    assert ours.seasonal.multiplicative == loop.seasonal.multiplicative
    assert_agree(ours.fitted, loop.fitted, "fitted")
    assert_agree(ours.mean(2 * m + 3), loop.mean(2 * m + 3), "mean")
    assert_agree(ours.sd(2 * m + 3), loop.sd(2 * m + 3), "sd")


# The refusals: (function, argument changed, its bad value, the name the message starts with).
BAD_ARGUMENTS = [
    ("exponential_smoothing", "beta", np.full(2, 0.1), "beta"),
    ("exponential_smoothing", "phi", np.full(4, 0.9), "phi"),
    ("exponential_smoothing", "level0", np.nan, "level0"),
    ("exponential_smoothing", "slope0", np.inf, "slope0"),
    ("holt_winters_smoothing", "alpha", np.full(2, 0.1), "beta"),
    ("holt_winters_smoothing", "gamma", np.full(1, 0.1), "gamma"),
    ("holt_winters_smoothing", "indices", np.zeros(0), "indices"),
    ("holt_winters_smoothing", "level0", -np.inf, "level0"),
    ("holt_winters_smoothing", "slope0", np.nan, "slope0"),
]


def valid_arguments(function):
    three = dict(alpha=np.array([0.1, 0.5, 0.9]), beta=np.full(3, 0.1), phi=np.full(3, 0.9))
    if function == "exponential_smoothing":
        return dict(z=np.arange(8.0), level0=0.0, slope0=1.0, with_slope=True, **three)
    return dict(y=np.arange(1.0, 9.0), gamma=np.full(3, 0.1), level0=1.0, slope0=1.0,
                indices=np.array([1.1, 0.9]), multiplicative=True, **three)


@pytest.mark.parametrize("function, argument, value, name", BAD_ARGUMENTS,
                         ids=["%s-%s" % (f, a) for f, a, _, _ in BAD_ARGUMENTS])
def test_bad_arguments_are_refused_by_name(function, argument, value, name):
    call = getattr(native, function)
    call(**valid_arguments(function))
    with pytest.raises(ValueError, match=r"^%s " % name):
        call(**dict(valid_arguments(function), **{argument: value}))


# Arguments of the wrong type, shape or layout: each call must return or raise one of these, in a
# child interpreter so that a crash fails the test instead of ending the run.
HOSTILE = [
    ("None", None), ("text", "abc"), ("nested lists", [[1.0, 2.0], [3.0]]), ("complex", np.ones(3) + 1j),
    ("matrix", np.ones((3, 3))), ("strided", Strided(np.linspace(0.1, 0.9, 3))),
    ("broadcast", Broadcast(0.5, (3,))), ("huge broadcast", Broadcast(0.5, (1 << 40,))),
    ("integers", np.arange(3)), ("scalar array", np.float64(0.5)), ("object array", np.array([0.1, None, 0.2])),
]
ALLOWED = {"TypeError", "ValueError", "MemoryError", "OverflowError"}


@pytest.fixture(scope="module")
def isolated():
    module = IsolatedModule()
    yield module
    module.close()


@pytest.mark.parametrize("function", ["exponential_smoothing", "holt_winters_smoothing"])
def test_hostile_arguments_do_not_crash(isolated, function):
    faults = []
    for argument in valid_arguments(function):
        for what, value in HOSTILE:
            outcome = isolated.call("second_order." + function, **dict(valid_arguments(function), **{argument: value}))
            if outcome.kind == "raised" and outcome.error_type not in ALLOWED:
                faults.append("%s as %s: %r" % (argument, what, outcome))
    assert not faults, "\n".join(faults)
    # The child is still answering, and a valid call returns.
    assert isolated.call("second_order." + function, **valid_arguments(function)).kind == "returned"
