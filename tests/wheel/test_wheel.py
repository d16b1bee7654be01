"""The built wheel, installed into a clean virtual environment, on both copies of the native core.

Run by the test command after scripts/build_wheel.sh, with the wheel's path:

    python -m pytest tests/wheel --wheel dist/rizizadi_morvane-...-manylinux_..._x86_64.whl

The environment gets the wheel and its dependencies from the package index as binaries only (no
compiler, no Eigen or LBFGSpp headers are used), and every command runs outside the repository,
so that the checkout's rizizadi_morvane/ cannot stand in for the installed package.
"""
import json
import os
import subprocess
import sys
import venv

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROBLEMS = os.path.join(ROOT, "tests", "python")

# Values and gradients of the module's objective on the fit-accuracy table, at a point off each
# problem's start, and the second-order fits' objectives; printed as JSON by the wheel's python.
TABLE_SCRIPT = r"""
import json, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
import _rizizadi_morvane_second_order as second_order
import rizizadi_morvane_cpp as core
from fit_problems import TABLE, make_problem
rows = []
for case in TABLE:
    problem = make_problem(seed=2, **case)
    inputs = {k: v for k, v in problem.items() if k != "params"}
    params = np.array(problem["params"]) + 0.01
    value, gradient = core.minus_log_posterior_and_gradient(params, **inputs)
    rows.append(dict(value=value, gradient=list(gradient),
                     fit=second_order.minimize(**problem).objective if case["T"] <= 5000 else None))
print(json.dumps(dict(instruction_set=second_order.INSTRUCTION_SET, rows=rows)))
"""


@pytest.fixture(scope="module")
def wheel_python(request, tmp_path_factory):
    wheel = request.config.getoption("--wheel")
    wheel = os.path.abspath(wheel) if wheel else wheel
    if not wheel:
        pytest.skip("no --wheel given")
    where = tmp_path_factory.mktemp("wheel-env")
    venv.create(where / "env", with_pip=True)
    python = str(where / "env" / "bin" / "python")
    subprocess.run([python, "-m", "pip", "install", "-q", "--only-binary", ":all:", wheel], check=True,
                   cwd=str(where))
    return python, where


def run(python, cwd, *args, portable=False):
    environment = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MORVANE_PORTABLE")}
    if portable:
        environment["MORVANE_PORTABLE"] = "1"
    return subprocess.run([python, *args], cwd=str(cwd), env=environment, capture_output=True, text=True)


def test_the_portable_copy_forecasts_the_shipped_series(wheel_python):
    python, where = wheel_python
    output = where / "forecast.csv"
    done = run(python, where, "-m", "rizizadi_morvane", os.path.join(ROOT, "data", "co2_weekly.csv"),
               "--date-column", "date", "--value-column", "value", "--periods", "52", "--seed", "0",
               "--output", str(output), portable=True)
    assert done.returncode == 0, done.stderr
    assert "status: 0 (converged)" in done.stdout
    lines = output.read_text().splitlines()
    assert len(lines) == 1 + 2284 + 52  # header, the history, the forecast
    which = run(python, where, "-c", "import _rizizadi_morvane_second_order as m; print(m.INSTRUCTION_SET)",
                portable=True)
    assert which.stdout.strip() == "portable"


def test_the_two_copies_agree_to_rounding_on_the_objective_table(wheel_python):
    python, where = wheel_python
    results = {}
    for portable in (False, True):
        done = run(python, where, "-c", TABLE_SCRIPT, PROBLEMS, portable=portable)
        assert done.returncode == 0, done.stderr
        results[portable] = json.loads(done.stdout)
    if results[False]["instruction_set"] != "avx2":
        pytest.skip("this CPU runs the portable copy only")
    assert results[True]["instruction_set"] == "portable"
    # Basis: the copies differ in the width of their vectors and in fused multiply-adds, so their
    # sums over T <= 20,000 rows are rounded in another order: at most T * 2^-52 (4.4e-12) of the
    # sum of the terms' magnitudes, which is within a factor of a few of the sums here.
    for fast, portable in zip(results[False]["rows"], results[True]["rows"]):
        assert portable["value"] == pytest.approx(fast["value"], rel=1e-10, abs=1e-10)
        scale = max(1.0, max(abs(g) for g in fast["gradient"]))
        assert max(abs(a - b) for a, b in zip(fast["gradient"], portable["gradient"])) <= 1e-10 * scale
        # Both fits stop at an optimum verified to 1e-12 of the objective.
        if fast["fit"] is not None:
            assert portable["fit"] == pytest.approx(fast["fit"], rel=1e-11, abs=1e-11)
