"""The optimizers reach the optimum on realistic problems.

The reference is SciPy's L-BFGS-B on the same split objective with tight tolerances, driven by the
module's own objective. optimize must land within 1e-6 of it (relative, or absolute below 1), or,
where its fixed settings stop earlier, no further off than SciPy's L-BFGS-B with the same settings
from the same start. newton is held to the same on the problems with fewer than 100 observations.
"""
import numpy as np
import pytest

import rizizadi_morvane_cpp as core
from fit_problems import TABLE, make_problem, problem_id
from split_reference import reference_optimum, same_settings_fit


def gap(value, optimum):
    return (value - optimum) / max(1.0, abs(optimum))


def value_at(problem, params):
    inputs = {k: v for k, v in problem.items() if k != "params"}
    return core.minus_log_posterior_and_gradient(params, **inputs)[0]


@pytest.mark.parametrize("case", TABLE, ids=[problem_id(c) for c in TABLE])
def test_optimize_reaches_the_optimum(case):
    problem = make_problem(seed=0, **case)
    result = core.optimize(**problem)
    assert result.status == 0, result
    value = value_at(problem, result.params)
    optimum = reference_optimum(problem, result.params)
    tolerance = 1e-6
    if gap(value, optimum) > tolerance:
        tolerance = max(tolerance, gap(same_settings_fit(problem), optimum))
    assert gap(value, optimum) <= tolerance


@pytest.mark.parametrize("case", [c for c in TABLE if c["T"] < 100],
                         ids=[problem_id(c) for c in TABLE if c["T"] < 100])
def test_newton_reaches_the_optimum(case):
    problem = make_problem(seed=0, **case)
    result = core.newton(**problem)
    assert result.status == 0, result
    value = value_at(problem, result.params)
    assert gap(value, reference_optimum(problem, result.params)) <= 1e-6
