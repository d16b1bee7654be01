#!/usr/bin/env bash
# Sets everything up (when missing) and runs the benchmarks: one objective evaluation against its
# floor (Google Benchmark), then whole fits against the SciPy peers (NumPy and JAX).
# Not part of the tests. Figures of a recorded run are in benchmarks/README.md.
#   bash scripts/run_benchmarks.sh            # everything (about half an hour)
#   bash scripts/run_benchmarks.sh --quick    # T up to 100,000, one kind, fewer repeats
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

quick=false
[ "${1:-}" = "--quick" ] && quick=true

DEBIAN_PACKAGES+=(libbenchmark-dev)
ensure_debian_packages
python="$(ensure_package python3 bench)"
bin="$(dirname "$python")"

log "objective evaluations against their floor"
"$bin/cmake" -S "$ROOT" -B "$ROOT/build/bench" -G Ninja -DCMAKE_MAKE_PROGRAM="$bin/ninja" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DMORVANE_BUILD_BENCHMARKS=ON >/dev/null
"$bin/cmake" --build "$ROOT/build/bench"
if $quick; then
    "$ROOT/build/bench/objective_benchmark" --benchmark_filter='T:(1000|10000|100000)/S:25/K:26/'
else
    "$ROOT/build/bench/objective_benchmark"
fi

log "fits against the peers"
if $quick; then
    "$python" "$ROOT/benchmarks/fit_benchmark.py" --kinds linear-additive --repeats 1 \
        --memory-sizes --module-memory-size 0
else
    "$python" "$ROOT/benchmarks/fit_benchmark.py"
fi
