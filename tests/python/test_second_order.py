"""The second-order solver (_rizizadi_morvane_second_order) as a Python caller meets it.

Its derivatives are held to the module's objective (value and gradient) and to central differences
of that objective's gradient (the Hessian); its end points to the optimality conditions, checked
here independently, and to optimize's end point from the same start; its input errors to
optimize's; two fits in two threads to the same fits made one after the other.
"""
import re
import threading
import time

import numpy as np
import pytest

import _rizizadi_morvane_second_order as second_order
import rizizadi_morvane_cpp as core
from fit_problems import make_problem, problem_id

# Every trend, every column mode, conditions and data columns; small enough for central differences.
PROBLEMS = [
    dict(T=40, S=3, trend="linear", mode="additive"),
    dict(T=60, S=5, trend="linear", mode="mixed", conditional=True, regressors=1),
    dict(T=90, S=8, trend="linear", mode="multiplicative", regressors=2),
    dict(T=50, S=4, trend="logistic", mode="additive"),
    dict(T=120, S=10, trend="logistic", mode="multiplicative", conditional=True),
    dict(T=200, S=12, trend="logistic", mode="mixed", regressors=1),
    dict(T=45, S=3, trend="flat", mode="additive", regressors=1),
    dict(T=100, S=6, trend="flat", mode="mixed", conditional=True),
]
IDS = [problem_id(case) for case in PROBLEMS]
# Larger fits, where the solver's steps are many and its Hessian cache is used at length.
FITS = PROBLEMS + [dict(T=800, S=25, trend="linear", mode="additive"),
                   dict(T=1500, S=25, trend="logistic", mode="mixed", regressors=2)]


def inputs_of(problem):
    return {k: v for k, v in problem.items() if k != "params"}


def objective(problem, params, include_l1_prior=True):
    return core.minus_log_posterior_and_gradient(params, include_l1_prior=include_l1_prior,
                                                 **inputs_of(problem))


def perturbed(problem, seed=0):
    """A point off the start, with every delta away from zero."""
    rng = np.random.default_rng(seed)
    params = np.array(problem["params"], dtype=float)
    return params + 0.05 * rng.normal(size=params.size)


@pytest.mark.parametrize("case", PROBLEMS, ids=IDS)
def test_derivatives_match_the_objective_and_its_central_differences(case):
    problem = make_problem(seed=3, **case)
    params = perturbed(problem)
    value, gradient, hessian = second_order.derivatives(params, **inputs_of(problem))

    assert value == pytest.approx(objective(problem, params)[0], rel=1e-14)
    np.testing.assert_array_equal(gradient, objective(problem, params, include_l1_prior=False)[1])
    np.testing.assert_array_equal(hessian, hessian.T)

    # Central differences of the objective's gradient, coordinate by coordinate. Basis of the
    # tolerance: with step h = 1e-5 * max(1, |p_j|) the truncation error is h^2 / 6 times the third
    # derivatives and the rounding error about 1e-16 * |gradient| / h; measured against the
    # curvature of the two coordinates, sqrt(|H_ii H_jj|), both stay below 1e-6 on these problems,
    # where a wrong term of the Hessian is off by its own size.
    differences = np.empty_like(hessian)
    for j in range(params.size):
        h = 1e-5 * max(1.0, abs(params[j]))
        up, down = params.copy(), params.copy()
        up[j] += h
        down[j] -= h
        differences[:, j] = (objective(problem, up, False)[1] - objective(problem, down, False)[1]) / (2 * h)
    scale = np.sqrt(np.outer(np.abs(np.diag(differences)), np.abs(np.diag(differences))))
    scale[scale == 0] = 1.0
    worst = np.abs(hessian - differences) / scale
    assert worst.max() < 1e-6, np.unravel_index(worst.argmax(), worst.shape)


def pseudo_gradient(problem, params):
    """The minimum-norm subgradient of the objective, and the coordinates free to move."""
    S = len(problem["changepoints_t"])
    rho = 1.0 / problem["changepoint_prior_scale"]
    gradient = objective(problem, params, include_l1_prior=False)[1]
    free = np.ones(params.size, dtype=bool)
    for j in range(2, 2 + S):
        if params[j] != 0:
            gradient[j] += rho * np.sign(params[j])
        elif abs(gradient[j]) <= rho:
            gradient[j], free[j] = 0.0, False
        else:
            gradient[j] -= rho * np.sign(gradient[j])
    return gradient, free


@pytest.mark.parametrize("case", FITS, ids=[problem_id(c) for c in FITS])
def test_fit_ends_at_a_verified_optimum_no_higher_than_optimize(case):
    problem = make_problem(seed=1, **case)
    start = np.array(problem["params"])
    result = second_order.minimize(**problem)
    np.testing.assert_array_equal(problem["params"], start)
    assert (result.status, result.status_message) == (0, "converged"), result
    value = objective(problem, result.params)[0]
    assert result.objective == pytest.approx(value, rel=1e-14)

    # The optimality conditions, checked here: every delta at zero is held there by the Laplace
    # prior (|gradient| <= 1 / lambda), and on the free coordinates the Hessian is positive definite
    # and the Newton decrement g^T H^-1 g / 2, the decrease left to a quadratic model, is below
    # 1e-12 of the objective's size, the solver's own criterion.
    g, free = pseudo_gradient(problem, np.array(result.params))
    hessian = second_order.derivatives(result.params, **inputs_of(problem))[2][np.ix_(free, free)]
    np.linalg.cholesky(hessian)
    decrement = 0.5 * g[free] @ np.linalg.solve(hessian, g[free])
    assert decrement <= 1e-12 * max(1.0, abs(value))
    assert result.optimality == pytest.approx(decrement, rel=1e-3, abs=1e-15)

    # optimize from the same start ends no lower: the solver's point is optimal to 1e-12 (relative)
    # by the criterion above, so optimize can beat it by no more than that.
    fitted = core.optimize(**problem)
    assert value <= objective(problem, fitted.params)[0] + 1e-12 * max(1.0, abs(value))


@pytest.fixture
def problem():
    return make_problem(T=50, S=4, trend="linear", mode="mixed", regressors=1, seed=5)


BAD_INPUTS = [
    ("params too short", lambda p: dict(params=np.zeros(len(p["changepoints_t"]) + 2))),
    ("no room for the columns", lambda p: dict(params=np.zeros(len(p["changepoints_t"]) + 3))),
    ("negative period", lambda p: dict(seasonality_periods=[-7.0])),
    ("NaN prior scale", lambda p: dict(sigma_k=float("nan"))),
    ("y one short", lambda p: dict(y_scaled=p["y_scaled"][:-1])),
    ("a mode that is neither 0 nor 1", lambda p: dict(s_m=np.full(len(p["sigmas"]), 0.5))),
    ("sigmas one short", lambda p: dict(sigmas=p["sigmas"][:-1])),
]


@pytest.mark.parametrize("what, change", BAD_INPUTS, ids=[what for what, _ in BAD_INPUTS])
def test_bad_inputs_get_the_errors_of_optimize(problem, what, change):
    bad = dict(problem, **change(problem))
    with pytest.raises(ValueError) as expected:
        core.optimize(**bad)
    for function in (second_order.minimize, second_order.derivatives):
        with pytest.raises(ValueError, match="^" + re.escape(str(expected.value)) + "$"):
            function(**bad)


@pytest.mark.parametrize("change", [dict(trend_indicator=3), dict(trend_indicator=1, cap_scaled=np.ones(3))])
def test_errors_of_the_objective_are_raised_with_the_message_optimize_reports(problem, change):
    bad = dict(problem, **change)
    message = core.optimize(**bad).status_message
    assert message.startswith("optimizer failed: ")
    with pytest.raises(ValueError, match="^" + re.escape(message[len("optimizer failed: "):]) + "$"):
        second_order.minimize(**bad)


def test_result_record(problem, capfd):
    result = second_order.minimize(verbose=True, **problem)
    out = capfd.readouterr().out
    assert out == "second-order: converged after %d iterations, f = %s, optimality %s\n" % (
        result.n_iterations, "%g" % result.objective, "%g" % result.optimality)
    assert repr(result).startswith("<SecondOrderResult status=0 (converged) n_iterations=%d objective="
                                   % result.n_iterations)
    assert not result.params.flags.writeable
    with pytest.raises(AttributeError):
        result.status = 1
    assert result.projected_gradient < 1e-3


def test_fits_in_two_threads_overlap_and_match_sequential_runs():
    problems = [make_problem(T=4000, S=25, trend="logistic", mode="mixed", regressors=1, seed=s) for s in (1, 2)]
    sequential = [second_order.minimize(**p) for p in problems]
    results, spans = [None, None], [None, None]

    def fit(i):
        begin = time.perf_counter()
        results[i] = second_order.minimize(**problems[i])
        spans[i] = (begin, time.perf_counter())

    threads = [threading.Thread(target=fit, args=(i,)) for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    # The interpreter lock was released: the two fits ran at the same time.
    assert max(s for s, _ in spans) < min(e for _, e in spans)
    for got, want in zip(results, sequential):
        np.testing.assert_array_equal(got.params, want.params)
        assert (got.n_iterations, got.status, got.objective) == (want.n_iterations, want.status, want.objective)
