"""The README runs as written: every Python snippet and every command of it, on the shipped data.

The snippets are taken from README.md itself, so that they cannot drift from the package. The
Python snippets run one after another in one interpreter, as a reader pasting them into one
session would (the later ones use the `table` of the first); the commands run in a shell, with
`python3` the interpreter of these tests. Both run in a directory of their own whose `data` is
the repository's, so that the files they write do not land in the repository. A comment that
shows what a `print` writes (``# <OptimizeResult status=0 ...>``) must be what it writes.

Left out: the two set-up commands (`bash scripts/run_main.sh`, `bash scripts/run_tests.sh`),
which install Debian packages and run this very test suite.
"""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
SET_UP = ("bash scripts/run_main.sh", "bash scripts/run_tests.sh")
# A snippet that took this long has hung: the slowest, the automatic mode, takes about 15 s on
# the 2-core development machine with other jobs running; this is eight times that.
TIME_LIMIT = 120


def blocks(language):
    """The README's fenced blocks of `language`, in order."""
    return re.findall(r"^```%s\n(.*?)^```$" % language, README.read_text(encoding="utf-8"), flags=re.M | re.S)


def promises(code):
    """What the snippet's comments say a print shows: the text before '...' of a comment that
    is a repr (``print(result)  # <OptimizeResult status=0 (converged) n_iterations=...>``)."""
    return [match.split("...")[0] for match in re.findall(r"^print\(.*\)\s*#\s*(<.*>)\s*$", code, flags=re.M)]


@pytest.fixture(scope="module")
def workplace(tmp_path_factory):
    place = tmp_path_factory.mktemp("readme")
    (place / "data").symlink_to(ROOT / "data")
    return place


def environment():
    env = dict(os.environ, MPLBACKEND="Agg")
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    return env


def test_the_readme_has_the_snippets_this_test_runs():
    assert len(blocks("python")) >= 4 and len(blocks("sh")) >= 3


def test_every_python_snippet_runs_in_one_session(workplace):
    snippets = blocks("python")
    program = "\n".join(snippets)
    done = subprocess.run([sys.executable, "-c", program], cwd=str(workplace), env=environment(),
                          capture_output=True, text=True, timeout=TIME_LIMIT, check=False)
    assert done.returncode == 0, done.stderr[-3000:]
    for promise in (p for code in snippets for p in promises(code)):
        assert promise in done.stdout, (promise, done.stdout[-2000:])
    for written in ("forecast.png", "components.png", "mase.png", "backtest.png", "store_forecast.png"):
        assert (workplace / written).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n", written


COMMANDS = [code for code in blocks("sh") if not any(line.strip().startswith(SET_UP) for line in code.splitlines())]


@pytest.mark.parametrize("command", COMMANDS, ids=[code.split()[3] for code in COMMANDS])
def test_every_command_runs(workplace, command):
    done = subprocess.run(["bash", "-c", command], cwd=str(workplace), env=environment(), capture_output=True,
                          text=True, timeout=TIME_LIMIT, check=False)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "error:" not in done.stderr
    for output in re.findall(r"--(?:output|plot|fits-output) (\S+)", command):
        assert (workplace / output).stat().st_size > 0, output
