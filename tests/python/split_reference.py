"""An independent optimum: SciPy's L-BFGS-B on the split objective, with the module's own
objective (without its Laplace term) as the function."""
import numpy as np
from scipy.optimize import minimize

import rizizadi_morvane_cpp as core


def split(params, S):
    z = np.concatenate([params[:2], np.maximum(params[2:2 + S], 0), np.maximum(-params[2:2 + S], 0),
                        params[2 + S:]])
    return z


def natural(z, S):
    return np.concatenate([z[:2], z[2:2 + S] - z[2 + S:2 + 2 * S], z[2 + 2 * S:]])


def split_objective(problem):
    """f(z) -> (value, gradient) in split coordinates, and the bounds of z."""
    S = len(problem["changepoints_t"])
    inputs = {k: v for k, v in problem.items() if k != "params"}
    rho = 1.0 / problem["changepoint_prior_scale"]

    def f(z):
        value, grad = core.minus_log_posterior_and_gradient(natural(z, S), include_l1_prior=False,
                                                            **inputs)
        ddelta = grad[2:2 + S]
        g = np.concatenate([grad[:2], ddelta + rho, rho - ddelta, grad[2 + S:]])
        return value + z[2:2 + 2 * S].sum() * rho, g

    n = len(problem["params"]) + S
    bounds = [(None, None)] * 2 + [(0, None)] * (2 * S) + [(None, None)] * (n - 2 - 2 * S)
    return f, bounds


def scipy_fit(problem, start=None, maxcor=30, ftol=0.0, gtol=1e-11, maxiter=100000):
    """SciPy's L-BFGS-B from `start` (natural layout; the problem's params by default)."""
    S = len(problem["changepoints_t"])
    f, bounds = split_objective(problem)
    z0 = split(problem["params"] if start is None else np.asarray(start), S)
    result = minimize(f, z0, jac=True, method="L-BFGS-B", bounds=bounds,
                      options=dict(maxcor=maxcor, ftol=ftol, gtol=gtol, maxiter=maxiter,
                                   maxfun=10 * maxiter))
    return result.fun, natural(result.x, S), result


def reference_optimum(problem, *starts):
    """The lowest value tight SciPy runs reach from `starts` (natural layout): from points near an
    optimum they confirm it, or find a lower value, in few iterations."""
    return min(scipy_fit(problem, start)[0] for start in starts)


def same_settings_fit(problem):
    """SciPy's L-BFGS-B with the module's fixed settings: 5 pairs, the same tolerances."""
    return scipy_fit(problem, maxcor=5, ftol=1e4 * 2.220446049250313e-16, gtol=1e-8, maxiter=10000)[0]
