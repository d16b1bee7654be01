"""How close `optimize` ends to the optimum, and at what cost, over many problems.

For every problem: the status, the relative gap of the final objective to the tight optimum, the
iterations and the processor time of one fit (its wall time goes to the JSON output), and the gap
that SciPy's L-BFGS-B reaches with the module's own settings (5 correction pairs, the same
tolerances, the same cap) from the same start. The problems:

- `table`: the fit-accuracy table of the tests (tests/python/fit_problems.py), seeds 0 to 5;
- `shape`: logistic trend, 50 changepoints, additive or mixed columns, T = 1,500, 5,000 and
  20,000, seeds 0 to 2 (the shape where the optimizer's restarts matter most).

Several builds of the module can be compared in one run, interleaved problem by problem so that
the load of other jobs falls on all of them alike: `--build NAME=PYTHON` names an interpreter
into which a build is installed (each fit runs in a worker process of that interpreter). The
tight optimum is the lowest value that SciPy's L-BFGS-B with tight settings (30 pairs, gradient
tolerance 1e-11, no decrease test) reaches from the problem's start and from every build's end
point; these reference runs are cached in a JSON file, so a second run only fits.

    python benchmarks/restart_benchmark.py                       # this interpreter's build
    python benchmarks/restart_benchmark.py --build before=/tmp/before/bin/python \\
        --build after=.venv-3.11/bin/python --markdown out.md
"""
import argparse
import hashlib
import json
import os

# One thread for NumPy's and SciPy's BLAS, in the workers too: the fits are single-threaded, and on a
# shared 2-core machine idle BLAS threads would take time from them.
for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(variable, "1")
import statistics
import subprocess
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

from fit_problems import TABLE, make_problem, problem_id  # noqa: E402

SHAPE = [dict(T=T, S=50, trend="logistic", mode=mode)
         for T in (1500, 5000, 20000) for mode in ("additive", "mixed")]


def problems(sets, table_seeds, shape_seeds):
    out = []
    if "table" in sets:
        out += [("table", case, seed) for case in TABLE for seed in table_seeds]
    if "shape" in sets:
        out += [("shape", case, seed) for case in SHAPE for seed in shape_seeds]
    return out


def key(case, seed):
    return "%s/seed%d" % (problem_id(case), seed)


# --------------------------------------------------------------------------- worker
def worker():
    """Fits the problems named on standard input, one JSON line each, with this interpreter's
    module; answers one JSON line per fit."""
    import rizizadi_morvane_cpp as core

    for line in sys.stdin:
        request = json.loads(line)
        problem = make_problem(seed=request["seed"], **request["case"])
        wall, cpu = [], []
        for _ in range(request["repeats"]):
            start, start_cpu = time.perf_counter(), time.process_time()
            result = core.optimize(**problem)
            wall.append(time.perf_counter() - start)
            cpu.append(time.process_time() - start_cpu)
        print(json.dumps(dict(status=result.status, message=result.status_message,
                              iterations=result.n_iterations, seconds=statistics.median(cpu),
                              wall_seconds=statistics.median(wall), params=list(result.params))),
              flush=True)


class Build:
    def __init__(self, name, python):
        self.name = name
        self.process = subprocess.Popen([python, os.path.abspath(__file__), "--worker"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def fit(self, case, seed, repeats):
        self.process.stdin.write(json.dumps(dict(case=case, seed=seed, repeats=repeats)) + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait()


# --------------------------------------------------------------------------- references
class References:
    """Tight and same-settings SciPy runs, cached by problem and start."""

    def __init__(self, path):
        self.path = path
        self.cache = {}
        if path and os.path.exists(path):
            with open(path) as f:
                self.cache = json.load(f)

    def _cached(self, name, compute):
        if name not in self.cache:
            self.cache[name] = compute()
            if self.path:
                os.makedirs(os.path.dirname(os.path.abspath(self.path)), exist_ok=True)
                with open(self.path, "w") as f:
                    json.dump(self.cache, f, indent=0, sort_keys=True)
        return self.cache[name]

    def tight_from(self, problem, name, start):
        from split_reference import scipy_fit

        tag = "start" if start is None else hashlib.sha1(np.asarray(start).tobytes()).hexdigest()[:16]
        return self._cached("tight/%s/%s" % (name, tag), lambda: float(scipy_fit(problem, start)[0]))

    def same_settings(self, problem, name):
        from split_reference import same_settings_fit

        return self._cached("same/%s" % name, lambda: float(same_settings_fit(problem)))


def gap(value, optimum):
    return (value - optimum) / max(1.0, abs(optimum))


# --------------------------------------------------------------------------- report
def fmt_gap(g):
    return "%.1e" % g if g >= 1e-12 else "<1e-12"


def by_problem(rows, names):
    """One line per problem over its seeds: the statuses, the largest gap, the median iterations
    and seconds of each build, and SciPy's largest gap."""
    lines = ["| set | problem | seeds | scipy (5 pairs) max gap |" + "".join(
        " %s statuses | max gap | median iters | median s |" % n for n in names),
        "|" + " --- |" * 3 + " ---: |" + " --- | ---: | ---: | ---: |" * len(names)]
    groups = {}
    for row in rows:
        groups.setdefault((row["set"], problem_id(row["case"])), []).append(row)
    for (group, name), chosen in groups.items():
        cells = [group, name, str(len(chosen)), fmt_gap(max(r["scipy_gap"] for r in chosen))]
        for n in names:
            fits = [r["fits"][n] for r in chosen]
            cells += ["".join(str(f["status"]) for f in fits), fmt_gap(max(f["gap"] for f in fits)),
                      "%d" % statistics.median(f["iterations"] for f in fits),
                      "%.3f" % statistics.median(f["seconds"] for f in fits)]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def markdown(rows, names):
    """Per-fit table, then one line per problem, then a summary per set and build."""
    lines = []
    header = "| set | problem | seed | scipy (5 pairs) |" + "".join(
        " %s status | gap | iters | s |" % n for n in names)
    lines += [header, "|" + " --- |" * 4 + " ---: | ---: | ---: | ---: |" * len(names)]
    for row in rows:
        cells = [row["set"], problem_id(row["case"]), str(row["seed"]), fmt_gap(row["scipy_gap"])]
        for n in names:
            fit = row["fits"][n]
            cells += [str(fit["status"]), fmt_gap(fit["gap"]), str(fit["iterations"]),
                      "%.3f" % fit["seconds"]]
        lines.append("| " + " | ".join(cells) + " |")
    lines += ["", by_problem(rows, names)]
    lines += ["| set | build | fits | status 0 / 1 / 2 | gap > 1e-6 | status 0, gap > 1e-6 and > SciPy "
              "| median iters | total iters | median s | total s |",
              "| --- | --- | ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: |"]
    for group in sorted({r["set"] for r in rows}, reverse=True):
        chosen = [r for r in rows if r["set"] == group]
        for n in names:
            fits = [r["fits"][n] for r in chosen]
            statuses = [sum(f["status"] == s for f in fits) for s in (0, 1, 2)]
            above = sum(f["status"] == 0 and f["gap"] > max(r["scipy_gap"], 1e-6)
                        for f, r in zip(fits, chosen))
            lines.append("| %s | %s | %d | %s | %d | %d | %d | %d | %.3f | %.1f |" % (
                group, n, len(fits), " / ".join(map(str, statuses)),
                sum(f["gap"] > 1e-6 for f in fits), above,
                statistics.median(f["iterations"] for f in fits),
                sum(f["iterations"] for f in fits),
                statistics.median(f["seconds"] for f in fits), sum(f["seconds"] for f in fits)))
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--build", action="append", default=[], metavar="NAME=PYTHON",
                        help="a build to fit with (default: this interpreter's, named 'this')")
    parser.add_argument("--sets", default="table,shape", help="table, shape or both")
    parser.add_argument("--table-seeds", type=int, default=6)
    parser.add_argument("--shape-seeds", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=1, help="fits timed per problem (median)")
    parser.add_argument("--match", default="", help="only the problems whose name contains this")
    parser.add_argument("--cache", default=os.path.join(ROOT, "build", "restart_reference.json"),
                        help="JSON cache of the SciPy reference runs")
    parser.add_argument("--json", help="write every fit's figures here")
    parser.add_argument("--markdown", help="write the tables here as well as to standard output")
    args = parser.parse_args()
    if args.worker:
        worker()
        return

    import rizizadi_morvane_cpp as core

    pairs = [b.split("=", 1) for b in args.build] or [["this", sys.executable]]
    names = [n for n, _ in pairs]
    builds = [Build(n, p) for n, p in pairs]
    references = References(args.cache)
    rows = []
    todo = [p for p in problems(args.sets.split(","), range(args.table_seeds), range(args.shape_seeds))
            if args.match in key(p[1], p[2])]
    for index, (group, case, seed) in enumerate(todo):
        problem = make_problem(seed=seed, **case)
        inputs = {k: v for k, v in problem.items() if k != "params"}
        name = key(case, seed)
        # Interleaved: the builds take turns at going first.
        order = builds[index % len(builds):] + builds[:index % len(builds)]
        fits = {b.name: b.fit(case, seed, args.repeats) for b in order}
        optimum = references.tight_from(problem, name, None)
        for fit in fits.values():
            fit["value"] = float(core.minus_log_posterior_and_gradient(
                np.asarray(fit["params"]), **inputs)[0])
            optimum = min(optimum, fit["value"], references.tight_from(problem, name, fit["params"]))
        scipy_value = references.same_settings(problem, name)
        for fit in fits.values():
            fit["gap"] = gap(fit["value"], optimum)
            del fit["params"]
        row = dict(set=group, case=case, seed=seed, optimum=optimum,
                   scipy_gap=gap(scipy_value, optimum), fits=fits)
        rows.append(row)
        print("%-5s %-45s %s" % (group, name, "  ".join(
            "%s: %d %s %5d it %.3f s" % (n, fits[n]["status"], fmt_gap(fits[n]["gap"]),
                                         fits[n]["iterations"], fits[n]["seconds"]) for n in names))
              + "  scipy %s" % fmt_gap(row["scipy_gap"]), file=sys.stderr, flush=True)
    for b in builds:
        b.close()
    text = markdown(rows, names)
    print(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
