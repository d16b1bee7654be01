"""The resident set of this process, sampled while a call runs: the memory figures of the fit and
solver benchmarks."""
import os
import threading
import time


def resident_kb() -> int:
    """The resident set, in KiB."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def peak_during(call):
    """Run `call()` while a second thread samples the resident set every millisecond (a native fit
    runs without the interpreter lock, a Python peer gives it up at every switch interval).

    Returns (the resident set before, its peak during the call, the call's result), KiB."""
    baseline = resident_kb()
    peak = [baseline]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], resident_kb())
            time.sleep(0.001)

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        result = call()
    finally:
        done.set()
        sampler.join()
    return baseline, peak[0], result
