"""Many series: series per second of `fit_predict_many` with 1 and 2 workers (processes, the
default, and threads) and on Dask.

The data: 2,000 synthetic daily series of two years each (a level, a slope that changes once, a
yearly and a weekly pattern and noise, every series its own), in one long table. Every series
is fitted with the default model (25 changepoints, yearly and weekly seasonality, intervals
calibrated on three refits at cut-offs, seed 0) and forecast 30 days ahead. The same batch runs

- with one worker (in the calling thread), with the default two workers (a pool of two worker
  processes, started inside the timed call), and with a pool of two threads, and
- on a local Dask cluster of two worker processes with one thread each (started before the
  clock; its start-up time is reported apart; shipping the rows to the workers is timed);
- and, as the reference for what the machine's two cores give this work at the moment, split in
  two halves fitted by two processes of their own (started before the clock, one worker each;
  the time of the slower half).

Runs alternate between the contenders and the best of the repeats is reported, since other work
on the machine only ever slows a run down (the median is printed beside it, as a measure of that
noise); the machine's load average (1 minute) is printed before every run, and the cores
other processes took during it (the machine's busy time less this process's and its workers').
The forecasts of every run are checked to be identical.

    python benchmarks/batch_benchmark.py                      # the recorded figures
    python benchmarks/batch_benchmark.py --series 200 --repeats 1
"""
import argparse
import os
import platform
import resource
import subprocess
import sys
import time

import numpy as np
import pandas as pd

from rizizadi_morvane import ModelDefinition, fit_predict_many
from rizizadi_morvane.batch import ThreadBackend


def long_table(n_series, n_days, seed=0):
    """One long table of `n_series` daily series of `n_days` days each."""
    rng = np.random.default_rng(seed)
    dates = pd.date_range("2022-01-01", periods=n_days, freq="D")
    days = np.arange(n_days, dtype=float)
    level = rng.uniform(20.0, 200.0, (n_series, 1))
    slope = rng.normal(0.0, 0.05, (n_series, 1)) * level / 100.0
    change_at = rng.uniform(0.3, 0.7, (n_series, 1)) * n_days
    change = rng.normal(0.0, 0.05, (n_series, 1)) * level / 100.0
    yearly = rng.uniform(0.0, 0.1, (n_series, 1)) * level * np.sin(
        2 * np.pi * days / 365.25 + rng.uniform(0, 2 * np.pi, (n_series, 1)))
    weekly = rng.uniform(0.0, 0.05, (n_series, 1)) * level * np.sin(
        2 * np.pi * days / 7.0 + rng.uniform(0, 2 * np.pi, (n_series, 1)))
    noise = rng.normal(0.0, 1.0, (n_series, n_days)) * rng.uniform(0.01, 0.05, (n_series, 1)) * level
    y = level + slope * days + change * np.maximum(days - change_at, 0.0) + yearly + weekly + noise
    return pd.DataFrame({
        "series": np.repeat(["item-%05d" % i for i in range(n_series)], n_days),
        "ds": np.tile(dates.to_numpy(), n_series),
        "y": y.ravel(),
    })


def busy_seconds():
    """CPU seconds the whole machine has been busy (Linux's /proc/stat; None elsewhere), and this
    process's own with its children's."""
    own = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    mine = sum(usage.ru_utime + usage.ru_stime for usage in own)
    try:
        with open("/proc/stat") as stat:
            fields = [int(v) for v in stat.readline().split()[1:]]
    except OSError:
        return None, mine
    # user, nice, system, idle, iowait, irq, softirq, steal: all but idle and iowait are busy.
    busy = sum(fields[:3]) + sum(fields[5:8])
    return busy / os.sysconf("SC_CLK_TCK"), mine


HALF_BATCH = """
import sys, time
sys.path.insert(0, {here!r})
from batch_benchmark import long_table
from rizizadi_morvane import ModelDefinition, fit_predict_many
table = long_table({series}, {days})
ids = table["series"].unique()[{half}::2]
table = table[table["series"].isin(ids)]
print("ready", flush=True)
sys.stdin.readline()
clock = time.perf_counter()
fit_predict_many(table, "series", ModelDefinition(seed=0), periods={periods}, progress=False, workers=1)
print(time.perf_counter() - clock, flush=True)
"""


def independent_halves(series, days, periods):
    """Seconds of the batch split in two halves fitted by two processes of their own (started
    and ready before the clock, each with one worker): what two cores give this work at this
    moment, the ceiling of any pool."""
    here = os.path.dirname(os.path.abspath(__file__))
    children = [subprocess.Popen([sys.executable, "-c", HALF_BATCH.format(here=here, series=series, days=days,
                                                                           half=half, periods=periods)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for half in (0, 1)]
    for child in children:
        assert child.stdout.readline().strip() == "ready"
    for child in children:
        child.stdin.write("go\n")
        child.stdin.flush()
    seconds = [float(child.stdout.readline()) for child in children]
    for child in children:
        child.wait()
    return max(seconds)


def machine():
    try:
        model = next(line.split(":", 1)[1].strip()
                     for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines()
                     if line.startswith("Model name"))
    except (OSError, StopIteration):
        model = platform.processor() or "unknown processor"
    return "%s, %d cores; Python %s, pandas %s, numpy %s" % (
        model, os.cpu_count(), platform.python_version(), pd.__version__, np.__version__)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--series", type=int, default=2000)
    parser.add_argument("--days", type=int, default=2 * 365)
    parser.add_argument("--periods", type=int, default=30)
    parser.add_argument("--repeats", type=int, default=3, help="runs of each contender (default: 3)")
    parser.add_argument("--no-dask", action="store_true", help="skip the Dask cluster")
    parser.add_argument("--no-halves", action="store_true",
                        help="skip the two independent processes that fit half the batch each")
    args = parser.parse_args(argv)

    table = long_table(args.series, args.days)
    definition = ModelDefinition(seed=0)
    print("machine: %s" % machine())
    print("batch: %d series x %d days (%d rows), horizon %d days, default model"
          % (args.series, args.days, len(table), args.periods))

    contenders = [("1 worker", dict(workers=1)), ("processes, 2", dict(workers=2)),
                  ("threads, 2", dict(backend=ThreadBackend(2)))]
    cluster = client = None
    if not args.no_dask:
        from distributed import Client, LocalCluster
        clock = time.perf_counter()
        cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
        client = Client(cluster)
        print("Dask: local cluster of 2 worker processes x 1 thread, started in %.1f s"
              % (time.perf_counter() - clock))
        contenders.append(("Dask, 2 x 1", dict(client=client)))

    times = {name: [] for name, _ in contenders}
    reference = None
    try:
        for repeat in range(args.repeats):
            for name, options in contenders:
                load = os.getloadavg()[0]
                busy, mine = busy_seconds()
                result = fit_predict_many(table, "series", definition, periods=args.periods, progress=False,
                                          **options)
                busy_after, mine_after = busy_seconds()
                # What other processes took of the machine during the run, in cores.
                others = (float("nan") if busy is None else
                          max(busy_after - busy - (mine_after - mine), 0.0) / result.seconds)
                if result.n_failed:
                    raise SystemExit("%s: %d series failed:\n%s" % (name, result.n_failed, result.summary()))
                if reference is None:
                    reference = result.forecast
                else:
                    pd.testing.assert_frame_equal(result.forecast, reference)
                times[name].append(result.seconds)
                print("  run %d, %-12s %7.2f s  %6.1f series/s   (load before: %.2f; other processes: %.2f cores)"
                      % (repeat + 1, name, result.seconds, args.series / result.seconds, load, others), flush=True)
    finally:
        if client is not None:
            client.close()
            cluster.close()

    if not args.no_halves:
        # Alternating with nothing else: the reference for what two cores can do now.
        times["halves, 2"] = []
        for repeat in range(args.repeats):
            times["halves, 2"].append(independent_halves(args.series, args.days, args.periods))
            print("  run %d, %-12s %7.2f s  %6.1f series/s   (two processes of their own, half the batch each)"
                  % (repeat + 1, "halves, 2", times["halves, 2"][-1], args.series / times["halves, 2"][-1]),
                  flush=True)
    best = {name: min(seconds) for name, seconds in times.items()}
    rate = {name: args.series / seconds for name, seconds in best.items()}
    print("\nbest of %d (series per second; every run's forecasts identical):" % args.repeats)
    for name in best:
        print("  %-12s %7.1f s  %6.1f series/s   (median %.1f series/s)"
              % (name, best[name], rate[name], args.series / float(np.median(times[name]))))
    print("  2 processes / 1 worker: %.2fx" % (rate["processes, 2"] / rate["1 worker"]))
    if "halves, 2" in rate:
        print("  2 independent halves / 1 worker (the machine's ceiling): %.2fx"
              % (rate["halves, 2"] / rate["1 worker"]))
    print("  2 threads / 1 worker:   %.2fx" % (rate["threads, 2"] / rate["1 worker"]))
    if "Dask, 2 x 1" in rate:
        print("  Dask / 2 processes:     %.0f%%" % (100 * rate["Dask, 2 x 1"] / rate["processes, 2"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
