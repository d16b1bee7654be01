"""Fits with the module against the peers a Python user would otherwise write.

The peers drive SciPy's L-BFGS-B (5 correction pairs and the module's tolerances) on the same
split objective, written

- in vectorised NumPy with its analytic gradient (`numpy`), and
- in JAX, jit-compiled, with its gradient from autodiff (`jax`; compiled once before timing, the
  compile time is reported apart).

Every contender starts from the same point; runs are interleaved and the median of several is
reported, with the final objective of each (evaluated by the module, Laplace term included, so
they are on one yardstick), the evaluation counts and the peak memory of one fit, measured in a
child process as the growth of its resident set during the fit (sampled every millisecond).

    python benchmarks/fit_benchmark.py                 # the recorded table
    python benchmarks/fit_benchmark.py --sizes 1000 --repeats 3 --kinds linear-additive
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np
from scipy.optimize import minimize

import rizizadi_morvane_cpp as core
from resident import peak_during

TOL_REL_F = 1e4 * 2.220446049250313e-16  # the module's relative decrease test
SCIPY_OPTIONS = dict(maxcor=5, ftol=TOL_REL_F, gtol=1e-8, maxiter=10000, maxfun=100000)


# --------------------------------------------------------------------------- problems
def make_problem(T, S=25, trend="linear", mode="additive", seed=0):
    """A daily series with a changing slope, weekly and yearly patterns and noise, prepared as a
    front end prepares it. K = 26: weekly order 3 and yearly order 10."""
    rng = np.random.default_rng(seed)
    days = np.arange(T, dtype=float)
    t = days / days[-1]
    level = 1.0 + 0.6 * t + 0.4 * np.maximum(t - 0.4, 0.0) - 0.5 * np.maximum(t - 0.7, 0.0)
    season = 0.1 * np.sin(2 * np.pi * days / 7) + 0.2 * np.sin(2 * np.pi * days / 365.25 + 1.0)
    y = level * (1 + season) if mode == "multiplicative" else level + season
    y = y + 0.05 * rng.normal(size=T)
    y_scaled = y / np.abs(y).max()
    cap_scaled = np.full(T, 1.5) if trend == "logistic" else np.zeros(0)
    orders, periods = [3, 10], [7.0, 365.25]
    K = 2 * sum(orders)
    if trend == "logistic":
        k, m = 4.0, 0.0
    else:
        k, m = y_scaled[-1] - y_scaled[0], y_scaled[0]
    params = np.concatenate([[k, m], np.zeros(S + K), [np.log(0.1)]])
    return params, dict(
        t=t, changepoints_t=np.linspace(0, 0.8, S + 1)[1:], t_seasonality=days, y_scaled=y_scaled,
        sigma_obs_prior_scale=0.5, sigma_k=5.0, sigma_m=5.0, sigmas=np.full(K, 10.0),
        s_m=np.full(K, 1.0 if mode == "multiplicative" else 0.0), cap_scaled=cap_scaled,
        trend_indicator={"linear": 0, "logistic": 1, "flat": 2}[trend], changepoint_prior_scale=0.05,
        fourier_orders=orders, seasonality_periods=periods)


def design(inputs):
    """The changepoint matrix and the Fourier design matrix, as a NumPy user builds them."""
    A = (inputs["t"][:, None] >= inputs["changepoints_t"][None, :]).astype(float)
    columns = []
    for order, period in zip(inputs["fourier_orders"], inputs["seasonality_periods"]):
        for j in range(1, order + 1):
            angle = inputs["t_seasonality"] * (j * (2 * np.pi / period))
            columns += [np.sin(angle), np.cos(angle)]
    return A, np.column_stack(columns)


def split(params, S):
    delta = params[2:2 + S]
    return np.concatenate([params[:2], np.maximum(delta, 0), np.maximum(-delta, 0), params[2 + S:]])


def natural(z, S):
    return np.concatenate([z[:2], z[2:2 + S] - z[2 + S:2 + 2 * S], z[2 + 2 * S:]])


def bounds(S, n):
    return [(None, None)] * 2 + [(0, None)] * (2 * S) + [(None, None)] * (n - 2 - 2 * S)


# --------------------------------------------------------------------------- NumPy peer
def numpy_objective(inputs):
    """Value and gradient in split coordinates, vectorised NumPy with the analytic gradient."""
    A, x = design(inputs)
    t, y, s = inputs["t"], inputs["y_scaled"], inputs["changepoints_t"]
    cap, sigmas, s_m = inputs["cap_scaled"], inputs["sigmas"], inputs["s_m"]
    S, K, T = A.shape[1], x.shape[1], len(t)
    sk2, sm2 = inputs["sigma_k"] ** 2, inputs["sigma_m"] ** 2
    so2, lam = inputs["sigma_obs_prior_scale"] ** 2, inputs["changepoint_prior_scale"]
    logistic = inputs["trend_indicator"] == 1
    multiplicative = bool(np.any(s_m != 0))
    x_m, x_a = x * s_m, x * (1 - s_m)

    def natural_value_and_grad(theta):
        k, m, delta, beta, zeta = theta[0], theta[1], theta[2:2 + S], theta[2 + S:2 + S + K], theta[-1]
        sigma2 = np.exp(2 * zeta)
        if logistic:
            k_s = k + np.concatenate([[0.0], np.cumsum(delta)])
            gamma, dgamma = np.zeros(S), np.zeros((S, S + 2))
            m_pr, dm_pr = m, np.eye(S + 2)[1]
            for i in range(S):
                c = 1 - k_s[i] / k_s[i + 1]
                dc = np.zeros(S + 2)
                dc[0] = dc[2:2 + i] = -(k_s[i + 1] - k_s[i]) / k_s[i + 1] ** 2
                dc[2 + i] = k_s[i] / k_s[i + 1] ** 2
                gamma[i] = (s[i] - m_pr) * c
                dgamma[i] = (s[i] - m_pr) * dc - c * dm_pr
                m_pr, dm_pr = m_pr + gamma[i], dm_pr + dgamma[i]
            rate, offset = k + A @ delta, m + A @ gamma
            sig = 1 / (1 + np.exp(-(t - offset) * rate))
            g = cap * sig
        else:
            g = (k + A @ delta) * t + m + A @ (-s * delta)
        if multiplicative:
            multiplier = 1 + x_m @ beta
            r = y - (g * multiplier + x_a @ beta)
            rs = multiplier * r
        else:
            r = y - (g + x @ beta)
            rs = r
        ssd = r @ r
        value = (T * zeta + ssd / (2 * sigma2) + sigma2 / (2 * so2) + k * k / (2 * sk2)
                 + m * m / (2 * sm2) + np.sum(beta ** 2 / (2 * sigmas ** 2)))
        grad = np.empty_like(theta)
        if logistic:
            w = cap * sig * (1 - sig)
            a, b = (t - offset) * w * rs, rate * w * rs
            jt = np.concatenate([[a.sum(), -b.sum()], A.T @ a]) - dgamma.T @ (A.T @ b)
            grad[:2 + S] = -jt / sigma2
        else:
            grad[0] = -(t @ rs) / sigma2
            grad[1] = -rs.sum() / sigma2
            grad[2:2 + S] = -(A.T @ (t * rs) - s * (A.T @ rs)) / sigma2
        grad[0] += k / sk2
        grad[1] += m / sm2
        if multiplicative:
            grad[2 + S:2 + S + K] = -(x_m.T @ (r * g) + x_a.T @ r) / sigma2
        else:
            grad[2 + S:2 + S + K] = -(x.T @ r) / sigma2
        grad[2 + S:2 + S + K] += beta / sigmas ** 2
        grad[-1] = T - ssd / sigma2 + sigma2 / so2
        return value, grad

    def fun(z):
        value, grad = natural_value_and_grad(natural(z, S))
        ddelta = grad[2:2 + S]
        return (value + z[2:2 + 2 * S].sum() / lam,
                np.concatenate([grad[:2], ddelta + 1 / lam, 1 / lam - ddelta, grad[2 + S:]]))

    return fun


# --------------------------------------------------------------------------- JAX peer
def jax_objective(inputs):
    """The same split objective in JAX; gradient by autodiff, value and gradient jit-compiled."""
    import jax
    import jax.numpy as jnp

    jax.config.update("jax_enable_x64", True)
    A_np, x_np = design(inputs)
    A, x = jnp.asarray(A_np), jnp.asarray(x_np)
    t, y, s = (jnp.asarray(inputs[k]) for k in ("t", "y_scaled", "changepoints_t"))
    cap, sigmas, s_m = (jnp.asarray(inputs[k]) for k in ("cap_scaled", "sigmas", "s_m"))
    S, K, T = A_np.shape[1], x_np.shape[1], len(inputs["t"])
    sk2, sm2 = inputs["sigma_k"] ** 2, inputs["sigma_m"] ** 2
    so2, lam = inputs["sigma_obs_prior_scale"] ** 2, inputs["changepoint_prior_scale"]
    logistic = inputs["trend_indicator"] == 1

    def split_value(z):
        delta = z[2:2 + S] - z[2 + S:2 + 2 * S]
        k, m, beta, zeta = z[0], z[1], z[2 + 2 * S:2 + 2 * S + K], z[-1]
        sigma2 = jnp.exp(2 * zeta)
        if logistic:
            k_s = k + jnp.concatenate([jnp.zeros(1), jnp.cumsum(delta)])

            def shift(m_pr, segment):
                s_i, k_before, k_after = segment
                gamma_i = (s_i - m_pr) * (1 - k_before / k_after)
                return m_pr + gamma_i, gamma_i

            _, gamma = jax.lax.scan(shift, m, (s, k_s[:-1], k_s[1:]))
            g = cap * jax.nn.sigmoid((t - (m + A @ gamma)) * (k + A @ delta))
        else:
            g = (k + A @ delta) * t + m + A @ (-s * delta)
        r = y - (g * (1 + x @ (s_m * beta)) + x @ ((1 - s_m) * beta))
        return (T * zeta + r @ r / (2 * sigma2) + sigma2 / (2 * so2) + k * k / (2 * sk2)
                + m * m / (2 * sm2) + jnp.sum(beta ** 2 / (2 * sigmas ** 2))
                + jnp.sum(z[2:2 + 2 * S]) / lam)

    value_and_grad = jax.jit(jax.value_and_grad(split_value))

    def fun(z):
        value, grad = value_and_grad(z)
        return float(value), np.asarray(grad, dtype=float)

    return fun


# --------------------------------------------------------------------------- contenders
def scipy_fit(fun, params, S, target=None):
    """SciPy's L-BFGS-B from params. When `target` (the module's final objective) is given and the
    run stops above it by more than 1e-6 (relative), it is continued from where it stopped with a
    fresh history, for as long as each continuation lowers the objective: the rule the module
    applies after a failed line search, so that both end at the same optimum."""
    z = split(params, S)
    counts = dict(nfev=0, nit=0, runs=0)
    best = np.inf
    while True:
        result = minimize(fun, z, jac=True, method="L-BFGS-B", bounds=bounds(S, len(z)),
                          options=SCIPY_OPTIONS)
        counts["nfev"] += result.nfev
        counts["nit"] += result.nit
        counts["runs"] += 1
        improved = result.fun < best
        if improved:
            best, z = result.fun, result.x
        if (target is None or not improved or result.fun - target <= 1e-6 * max(1.0, abs(target))
                or counts["nit"] >= SCIPY_OPTIONS["maxiter"]):
            return natural(z, S), counts


def run(contender, params, inputs, prepared=None, target=None):
    """One fit; returns (seconds, final natural params, counts)."""
    S = len(inputs["changepoints_t"])
    start = time.perf_counter()
    if contender in ("optimize", "newton"):
        result = getattr(core, contender)(params, **inputs)
        final, counts = np.array(result.params), dict(nit=result.n_iterations, runs=1)
    else:
        final, counts = scipy_fit(prepared, params, S, target)
    return time.perf_counter() - start, final, counts


def prepare(contender, inputs):
    """The peer's objective, built (and for JAX compiled) outside the timed fit."""
    if contender == "numpy":
        return numpy_objective(inputs), 0.0
    if contender == "jax":
        fun = jax_objective(inputs)
        start = time.perf_counter()
        fun(split(np.zeros(len(inputs["sigmas"]) + 3 + len(inputs["changepoints_t"])),
                  len(inputs["changepoints_t"])))
        return fun, time.perf_counter() - start
    return None, 0.0


def objective_value(params, inputs):
    return core.minus_log_posterior_and_gradient(params, **inputs)[0]


def peak_memory_mb(contender, T, S, kind):
    """Growth of the peak resident set during one fit, in a fresh child process."""
    command = [sys.executable, __file__, "--child", contender, "--child-size", str(T),
               "--child-changepoints", str(S), "--child-kind", kind]
    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    report = json.loads(output.strip().splitlines()[-1])
    return (report["peak_kb"] - report["baseline_kb"]) / 1024.0, report["matrices_mb"]


def child(contender, T, S, kind):
    """One fit, with the resident set sampled every millisecond from a second thread (the native
    fit runs without the interpreter lock, the peers give it up at every switch interval). A peer's
    set-up (its matrices, JAX's compilation) counts, as the module builds its matrices in the fit."""
    trend, mode = kind.split("-")
    params, inputs = make_problem(T, S, trend, mode)

    def fit():
        fun, _ = prepare(contender, inputs)
        run(contender, params, inputs, fun)

    baseline, peak, _ = peak_during(fit)
    K = len(inputs["sigmas"])
    print(json.dumps(dict(baseline_kb=baseline, peak_kb=peak,
                          matrices_mb=8.0 * T * (S + K) / 2 ** 20)))


# --------------------------------------------------------------------------- report
def compare(sizes, kinds, contenders, repeats, S, memory_sizes):
    print("%-24s %8s %-9s %10s %8s %10s %18s %8s %7s %5s" % (
        "problem", "T", "who", "median s", "ratio", "compile s", "final objective", "evals",
        "iters", "runs"))
    for kind in kinds:
        trend, mode = kind.split("-")
        for T in sizes:
            params, inputs = make_problem(T, S, trend, mode)
            prepared = {c: prepare(c, inputs) for c in contenders}
            times = {c: [] for c in contenders}
            outcome = {}
            target = None
            for _ in range(repeats):
                for c in contenders:  # interleaved, so drifts of the machine hit all alike
                    seconds, final, counts = run(c, params, inputs, prepared[c][0], target)
                    if c == contenders[0]:
                        target = objective_value(final, inputs)
                    times[c].append(seconds)
                    outcome[c] = (final, counts)
            base = statistics.median(times[contenders[0]])
            for c in contenders:
                median = statistics.median(times[c])
                final, counts = outcome[c]
                print("%-24s %8d %-9s %10.4f %8.1f %10.2f %18.9f %8s %7s %5s" % (
                    kind, T, c, median, median / base, prepared[c][1],
                    objective_value(final, inputs), counts.get("nfev", "-"), counts["nit"],
                    counts["runs"]))
            sys.stdout.flush()
            if T in memory_sizes:
                for c in contenders:
                    grown, matrices = peak_memory_mb(c, T, S, kind)
                    print("%-24s %8d %-9s peak memory of a fit: +%.0f MB (A and x: %.0f MB, ratio %.2f)"
                          % (kind, T, c, grown, matrices, grown / matrices))
                sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 10000, 100000])
    parser.add_argument("--kinds", nargs="+", default=["linear-additive", "logistic-multiplicative"])
    parser.add_argument("--contenders", nargs="+", default=["optimize", "numpy", "jax"])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--changepoints", type=int, default=25)
    parser.add_argument("--memory-sizes", type=int, nargs="*", default=[100000])
    parser.add_argument("--module-memory-size", type=int, default=1000000,
                        help="T of the module-only peak-memory fit (0 to skip); a flat-trend fit, "
                             "which builds the same matrices and converges in a few iterations")
    parser.add_argument("--newton-sizes", type=int, nargs="*", default=[30, 60, 90])
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--child-size", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--child-changepoints", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--child-kind", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.child_size, args.child_changepoints, args.child_kind)
        return

    print("machine: %s, %d cores; numpy %s" % (cpu_model(), os.cpu_count(), np.__version__))
    compare(args.sizes, args.kinds, args.contenders, args.repeats, args.changepoints,
            args.memory_sizes)
    if args.newton_sizes:
        print("\nnewton below 100 observations (S = 5), against the same NumPy peer:")
        compare(args.newton_sizes, ["linear-additive"], ["newton", "numpy"], max(args.repeats, 5),
                5, [])
    if args.module_memory_size:
        grown, matrices = peak_memory_mb("optimize", args.module_memory_size, args.changepoints,
                                         "flat-additive")
        print("\noptimize at T = %d, S = %d, K = 26: peak memory of the fit +%.0f MB; "
              "A and x hold %.0f MB; ratio %.2f" % (args.module_memory_size, args.changepoints,
                                                    grown, matrices, grown / matrices))


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


if __name__ == "__main__":
    main()
