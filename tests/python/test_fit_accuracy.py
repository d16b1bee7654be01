"""The optimizers reach the optimum on realistic problems.

The reference is SciPy's L-BFGS-B on the same split objective with tight tolerances, driven by the
module's own objective, run from the second-order solver's optimum (verified on its own in
test_second_order.py), and for newton from its point too: SciPy can only confirm or lower the
value there, so the reference does not rest on the second-order solver alone, and it costs a few
of SciPy's iterations rather than the thousands it needs from the start of the largest problems.
optimize must land within 1e-6 of it (relative, or absolute below 1), or, where its fixed settings
stop earlier, no further off than SciPy's L-BFGS-B with the same settings from the same start,
give or take the margin below. newton is held to 1e-6 on the problems with
fewer than 100 observations.
"""
import numpy as np
import pytest

import _rizizadi_morvane_second_order as second_order
import rizizadi_morvane_cpp as core
from fit_problems import TABLE, make_problem, problem_id
from split_reference import reference_optimum, same_settings_fit


# The relative decrease test of both L-BFGS-B runs: a step that lowers f by less than
# DELTA * max(1, |f|) ends the run.
DELTA = 1e4 * 2.220446049250313e-16


def gap(value, optimum):
    return (value - optimum) / max(1.0, abs(optimum))


def value_at(problem, params):
    inputs = {k: v for k, v in problem.items() if k != "params"}
    return core.minus_log_posterior_and_gradient(params, **inputs)[0]


@pytest.mark.parametrize("case", TABLE, ids=[problem_id(c) for c in TABLE])
def test_optimize_reaches_the_optimum(case):
    problem = make_problem(seed=0, **case)
    result = core.optimize(**problem)
    # Status 1 (restarts that stopped lowering the objective) is a failure on these problems. The
    # iteration cap (status 2) is not, when the point is as good: the number of iterations a path
    # takes changes with the processor, and a caller uses the point whatever the status, so the
    # criterion below holds for status 0 and 2 alike.
    assert result.status in (0, 2), result
    optimum = reference_optimum(problem, second_order.minimize(**problem).params)
    fit_gap = gap(value_at(problem, result.params), optimum)
    # Where a run stops on a slow tail depends on its path, which rounding moves from one processor
    # to another. Steps that each lower f by the decrease test's own resolution, DELTA (relative),
    # add up over as many steps as the fit made to DELTA * n_iterations (at most 2.2e-8): the
    # margin by which optimize may end further off than SciPy with the same settings.
    margin = DELTA * result.n_iterations
    assert fit_gap <= 1e-6 or fit_gap <= gap(same_settings_fit(problem), optimum) + margin, result


@pytest.mark.parametrize("case", [c for c in TABLE if c["T"] < 100],
                         ids=[problem_id(c) for c in TABLE if c["T"] < 100])
def test_newton_reaches_the_optimum(case):
    problem = make_problem(seed=0, **case)
    result = core.newton(**problem)
    assert result.status == 0, result
    value = value_at(problem, result.params)
    assert gap(value, reference_optimum(problem, second_order.minimize(**problem).params, result.params)) <= 1e-6
