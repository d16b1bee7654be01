"""Peak memory and time of the front end on long series.

Three measurements, each in a process of its own:

- ``predict``: a fitted model of an hourly history of N rows (default 1,000,000) predicts its
  whole history with 1,000 simulated paths; the peak resident memory of the prediction alone
  (the high-water mark is reset after the fit) and its time;
- ``future``: the same model predicts F future hours (default 100,000), where every row is
  simulated;
- ``cli``: the command line with its defaults on the same series as a CSV (fit, prediction of
  the history and 30 days, output file): peak memory and time of the whole process.

    python benchmarks/frontend_memory.py [--rows 1000000] [--future 100000]

Linux only (it reads /proc/self/status).
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd


def hourly(rows, seed=0):
    dates = pd.date_range("1900-01-01", periods=rows, freq="h")
    hours = np.arange(rows, dtype=float)
    rng = np.random.default_rng(seed)
    y = (50 + 1e-4 * hours + 5 * np.sin(2 * np.pi * hours / 24) + 2 * np.sin(2 * np.pi * hours / 168)
         + rng.normal(0, 1, rows))
    return pd.DataFrame({"ds": dates, "y": y})


def peak_rss():
    """The process's resident high-water mark, in bytes."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def reset_peak():
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")


def measure_predict(rows, future_rows):
    from rizizadi_morvane import Forecaster
    clock = time.perf_counter()
    # A model of the same shape as the defaults', kept cheap to fit: the prediction is measured.
    model = Forecaster(uncertainty_samples=1000, seed=0, n_changepoints=5, yearly_seasonality=False)
    model.fit(hourly(rows))
    fit_seconds = time.perf_counter() - clock
    dates = model.make_future_dates(future_rows, "h") if future_rows else None
    reset_peak()
    before = peak_rss()
    clock = time.perf_counter()
    forecast = model.predict(dates)
    seconds = time.perf_counter() - clock
    print("rows %d: fit %.1f s; predict %.1f s, peak %.0f MB (%.0f MB before), output %.0f MB"
          % (len(forecast), fit_seconds, seconds, peak_rss() / 1e6, before / 1e6,
             forecast.memory_usage(index=True).sum() / 1e6))


def measure_cli(rows):
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "hourly.csv")
        hourly(rows).to_csv(source, index=False)
        clock = time.perf_counter()
        code = ("import resource, sys\nfrom rizizadi_morvane.cli import main\nstatus = main(sys.argv[1:])\n"
                "print('peak %.0f MB' % (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1e3))\n"
                "sys.exit(status)")
        done = subprocess.run([sys.executable, "-c", code, source, "--output", os.path.join(folder, "out.csv"),
                               "--freq", "h", "--periods", "720"], capture_output=True, text=True)
        seconds = time.perf_counter() - clock
        print(done.stdout.strip().splitlines()[-1] if done.returncode == 0 else done.stderr.strip())
        print("command line on %d rows: exit %d, %.1f s" % (rows, done.returncode, seconds))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--future", type=int, default=100_000)
    parser.add_argument("--only", choices=("predict", "future", "cli"))
    args = parser.parse_args()
    if args.only == "cli":
        measure_cli(args.rows)
    elif args.only is not None:
        measure_predict(args.rows, args.future if args.only == "future" else 0)
    else:
        # Each measurement in a fresh process, so that one's memory does not count for another.
        for what in ("predict", "future", "cli"):
            subprocess.run([sys.executable, __file__, "--rows", str(args.rows), "--future", str(args.future),
                            "--only", what], check=True)

if __name__ == "__main__":
    main()
