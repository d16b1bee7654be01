"""optimize, newton and OptimizeResult as a Python caller meets them."""
import copy
import pickle
import pydoc
import re
import threading
import time

import numpy as np
import pytest

import rizizadi_morvane_cpp as core
from fit_problems import make_problem
from model_inputs import module_inputs
from rizizadi_morvane.trend import GROWTH_CODES

OPTIMIZERS = [core.optimize, core.newton]

OPTIMIZE_DOC = (
    "Run L-BFGS (OWL-QN) on the Morvane minus-log-posterior and return an OptimizeResult. `params` "
    "is not modified in place; the optimized vector comes back on the result."
)
NEWTON_DOC = (
    "Run a projected, Levenberg-damped Newton method on the Morvane minus-log-posterior, [fc] the "
    "algorithm Stan uses below 100 observations. Same arguments and same OptimizeResult as "
    "optimize(), and the same split reformulation underneath; the Hessian comes from central "
    "differences of the analytic gradient."
)


@pytest.fixture
def problem():
    return make_problem(T=50, S=4, trend="linear", mode="mixed", regressors=1, seed=5)


def without_params(problem):
    return {k: v for k, v in problem.items() if k != "params"}


def stationary_flat_problem():
    """A flat-trend problem with S = K = 0 and a start whose gradient vanishes to rounding.

    k = 0 at the optimum; m and sigma solve m = sum(y) / (T + sigma^2 / sigma_m^2) and
    sigma^4 / s^2 + T sigma^2 - sum((y - m)^2) = 0, found by fixed-point iteration."""
    y = np.array([0.3, 0.5, 0.45, 0.62, 0.41, 0.55])
    T, s, sigma_m = len(y), 0.5, 5.0
    m, sigma2 = y.mean(), 1.0
    for _ in range(200):
        m = y.sum() / (T + sigma2 / sigma_m ** 2)
        ssd = ((y - m) ** 2).sum()
        sigma2 = (-T + np.sqrt(T * T + 4 * ssd / s ** 2)) / (2 / s ** 2)
    params = np.array([0.0, m, 0.5 * np.log(sigma2)])
    return module_inputs(np.linspace(0, 1, T), y, params=params, trend="flat",
                         sigma_obs_prior_scale=s, sigma_k=5.0, sigma_m=sigma_m,
                         changepoint_prior_scale=0.05)


class TestRegistration:
    def test_module_body_order(self):
        names = [n for n in vars(core) if not n.startswith("__")]
        assert names == ["OptimizeResult", "optimize", "newton", "minus_log_posterior_and_gradient"]

    @pytest.mark.parametrize("function, doc", [(core.optimize, OPTIMIZE_DOC), (core.newton, NEWTON_DOC)])
    def test_docstring_is_signature_blank_line_and_text(self, function, doc):
        signature, blank, text, end = function.__doc__.split("\n")
        assert signature.startswith(function.__name__ + "(params: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, \"[m, 1]\"], t: ")
        assert signature.endswith(", verbose: bool = False) -> rizizadi_morvane_cpp.OptimizeResult")
        assert (blank, text, end) == ("", doc, "")
        assert doc in pydoc.render_doc(function)

    def test_same_parameters_as_the_objective_but_the_last(self):
        def parameters(function):
            return re.findall(r"(\w+): ", function.__doc__.split("\n")[0])

        objective = parameters(core.minus_log_posterior_and_gradient)
        for function in OPTIMIZERS:
            assert parameters(function) == objective[:-1] + ["verbose"]


class TestOptimizeResult:
    @pytest.fixture
    def result(self, problem):
        return core.newton(**problem)

    def test_class_surface(self):
        cls = core.OptimizeResult
        assert cls.__doc__ == "Outcome of one optimize() run."
        assert cls.__qualname__ == "OptimizeResult" and cls.__module__ == "rizizadi_morvane_cpp"
        assert cls.params.__doc__ == "Optimized (k, m, delta, beta) vector."
        assert cls.loss_trace.__doc__.startswith("Monotone trace of the minus-log-posterior: the best value seen so far")
        assert cls.n_iterations.__doc__ == ""
        assert cls.status.__doc__ == "Raw liblbfgs status code; 0 is LBFGS_SUCCESS."
        assert cls.status_message.__doc__ == "Human-readable form of `status`."
        with pytest.raises(TypeError, match=r"^rizizadi_morvane_cpp\.OptimizeResult: No constructor defined!$"):
            cls()

    def test_repr(self, result):
        expected = "<OptimizeResult status=%d (%s) n_iterations=%d>" % (
            result.status, result.status_message, result.n_iterations)
        assert repr(result) == str(result) == expected

    def test_params_is_a_read_only_view_that_keeps_the_result_alive(self, problem):
        result = core.optimize(**problem)
        first, second = result.params, result.params
        assert first is not second and first.base is result
        assert np.shares_memory(first, second) and np.array_equal(first, second)
        assert first.dtype == np.float64 and first.ndim == 1 and len(first) == len(problem["params"])
        with pytest.raises(ValueError):
            first[0] = 1.0
        kept = first.copy()
        del result, second
        assert np.array_equal(first, kept)

    def test_loss_trace_is_a_fresh_list(self, result):
        trace = result.loss_trace
        trace.append(1.0)
        assert result.loss_trace == trace[:-1]
        assert all(isinstance(v, float) for v in trace)

    def test_immutable_and_not_picklable(self, result):
        for name in ("params", "loss_trace", "n_iterations", "status", "status_message", "other"):
            with pytest.raises(AttributeError):
                setattr(result, name, 0)
        for duplicate in (pickle.dumps, copy.copy, copy.deepcopy):
            with pytest.raises(TypeError):
                duplicate(result)


class TestFits:
    @pytest.mark.parametrize("optimizer", OPTIMIZERS)
    def test_callers_params_unchanged_and_fit_improves(self, optimizer, problem):
        start = problem["params"].copy()
        result = optimizer(**problem)
        assert np.array_equal(problem["params"], start)
        assert result.status == 0 and result.status_message == "converged"
        trace = np.array(result.loss_trace)
        assert np.all(np.diff(trace) < 0)
        final, grad = core.minus_log_posterior_and_gradient(result.params, **without_params(problem))
        initial, _ = core.minus_log_posterior_and_gradient(start, **without_params(problem))
        assert final < initial
        assert final == pytest.approx(trace[-1], rel=1e-12)

    def test_newton_trace_has_one_entry_per_accepted_step(self, problem):
        result = core.newton(**problem)
        assert len(result.loss_trace) in (result.n_iterations + 1, result.n_iterations + 2)

    def test_newton_leaves_pinned_changepoints_at_exactly_zero(self, problem):
        # A strong Laplace prior holds most deltas at zero; pinned parts never move off it.
        result = core.newton(**dict(problem, changepoint_prior_scale=0.001))
        delta = result.params[2:2 + len(problem["changepoints_t"])]
        assert np.count_nonzero(delta == 0.0) >= 1

    def test_start_at_the_optimum(self):
        problem = stationary_flat_problem()
        _, grad = core.minus_log_posterior_and_gradient(**problem)
        assert np.abs(grad).max() < 1e-10
        result = core.optimize(**problem)
        assert (result.status, result.status_message, result.n_iterations) == (0, "converged", 1)
        assert len(result.loss_trace) == 1
        result = core.newton(**problem)
        assert (result.status, result.status_message, result.n_iterations) == (0, "converged", 0)
        assert len(result.loss_trace) == 1
        assert np.array_equal(result.params, problem["params"])

    def test_empty_model(self):
        problem = dict(stationary_flat_problem(), trend_indicator=GROWTH_CODES["linear"])
        for optimizer in OPTIMIZERS:
            result = optimizer(**problem)
            assert result.status == 0 and len(result.params) == 3


class TestBadInput:
    @pytest.mark.parametrize("optimizer", OPTIMIZERS)
    def test_params_too_short_for_the_changepoints(self, optimizer, problem):
        S = len(problem["changepoints_t"])
        with pytest.raises(ValueError, match=r"^params has length %d, too short for %d change points; "
                                             r"it needs at least %d \(k, m, delta, zeta\)$" % (S + 2, S, S + 3)):
            optimizer(**dict(problem, params=np.zeros(S + 2)))

    def test_optimize_checks_room_for_the_columns(self, problem):
        S = len(problem["changepoints_t"])
        with pytest.raises(ValueError, match=r"^params leaves room for 0 seasonality coefficients, "
                                             r"but the registered seasonalities need 7$"):
            core.optimize(**dict(problem, params=np.zeros(S + 3)))

    def test_newton_finds_the_mismatch_at_its_first_evaluation(self, problem):
        S, K = len(problem["changepoints_t"]), len(problem["sigmas"])
        with pytest.raises(ValueError, match=re.escape(
                "params has length %d, but S=%d and K=%d require %d." % (S + K + 4, S, K, S + K + 3))):
            core.newton(**dict(problem, params=np.zeros(S + K + 4)))

    @pytest.mark.parametrize("change, message", [
        (dict(trend_indicator=3), "trend_indicator is 3; it must be 0 (linear), 1 (logistic) or 2 (flat)"),
        (dict(trend_indicator=1, cap_scaled=np.ones(3)),
         "cap_scaled has 3 entries but t has 50; logistic growth needs one capacity per observation"),
    ])
    def test_evaluation_errors_are_reported_by_optimize_and_raised_by_newton(self, problem, change, message, capfd):
        bad = dict(problem, **change)
        result = core.optimize(verbose=True, **bad)
        assert (result.status, result.status_message) == (1, "optimizer failed: " + message)
        assert result.n_iterations == 0 and result.loss_trace == []
        assert np.array_equal(result.params, problem["params"])
        assert capfd.readouterr().out == (
            "L-BFGS-B terminated after 0 iterations: optimizer failed: %s\n  fx = 0\n" % message)
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
            core.newton(**bad)

    @pytest.mark.parametrize("optimizer", OPTIMIZERS)
    def test_input_checks_come_first(self, optimizer, problem):
        with pytest.raises(ValueError, match=r"^seasonality_periods\[0\] is -7.000000; every period"):
            optimizer(**dict(problem, seasonality_periods=[-7.0]))
        with pytest.raises(ValueError, match="^sigma_k and sigma_m must be positive$"):
            optimizer(**dict(problem, sigma_k=float("nan")))
        with pytest.raises(TypeError):
            optimizer(**dict(problem, params=np.zeros((2, 3))))


class TestReports:
    def test_optimize_report(self, problem, capfd):
        result = core.optimize(verbose=True, **problem)
        out = capfd.readouterr().out
        match = re.fullmatch(r"L-BFGS-B terminated after (\d+) iterations: converged\n  fx = (\S+)\n", out)
        assert match and int(match.group(1)) == result.n_iterations
        assert float(match.group(2)) == pytest.approx(result.loss_trace[-1], rel=1e-5)

    def test_newton_report(self, problem, capfd):
        result = core.newton(verbose=None, **problem)
        assert capfd.readouterr().out == ""
        result = core.newton(verbose=True, **problem)
        out = capfd.readouterr().out
        assert out == "newton: converged after %d iterations, f = %s\n" % (
            result.n_iterations, "%g" % result.loss_trace[-1])


def test_fits_in_two_threads_overlap_and_match_sequential_runs():
    problems = [make_problem(T=8000, S=25, trend="linear", mode="mixed", regressors=1, seed=s) for s in (1, 2)]
    sequential = [core.optimize(**p) for p in problems]

    results, spans = [None, None], [None, None]
    ticks = []

    def fit(i):
        start = time.perf_counter()
        results[i] = core.optimize(**problems[i])
        spans[i] = (start, time.perf_counter())

    threads = [threading.Thread(target=fit, args=(i,)) for i in range(2)]
    for thread in threads:
        thread.start()
    while any(thread.is_alive() for thread in threads):
        ticks.append(time.perf_counter())
        time.sleep(0.001)
    for thread in threads:
        thread.join()

    # Both fits were running at once, and this thread ran while they did.
    assert max(s for s, _ in spans) < min(e for _, e in spans)
    inside = [t for t in ticks if max(s for s, _ in spans) < t < min(e for _, e in spans)]
    assert len(inside) > 1
    for got, want in zip(results, sequential):
        assert np.array_equal(got.params, want.params)
        assert got.loss_trace == want.loss_trace
        assert (got.n_iterations, got.status) == (want.n_iterations, want.status)
