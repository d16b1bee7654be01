#!/usr/bin/env bash
# Sets everything up (when missing) and runs the benchmarks: one objective evaluation against its
# floor (Google Benchmark), whole fits against the SciPy peers (NumPy and JAX), refits at cut-offs
# and where a fit's time goes, then forecast accuracy on the M1 and Tourism collections against
# statsforecast's models.
# Not part of the tests. Figures of a recorded run are in benchmarks/README.md. The benchmarks
# have an environment of their own, .venv-bench-X.Y: statsforecast needs pandas below 3, and the
# tests run against the newest pandas.
#   bash scripts/run_benchmarks.sh            # everything (about an hour and a half)
#   bash scripts/run_benchmarks.sh --quick    # T up to 100,000, one kind, fewer repeats, 20
#                                             # series per collection and frequency
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

quick=false
[ "${1:-}" = "--quick" ] && quick=true

DEBIAN_PACKAGES+=(libbenchmark-dev)
ensure_debian_packages
python="$(ensure_environment python3 bench)"
install_package "$python" bench
bin="$(dirname "$python")"

log "objective evaluations against their floor"
cmake_preset "$bin" bench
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

log "refits at cut-offs, and where a fit's time goes"
if $quick; then
    "$python" "$ROOT/benchmarks/refit_benchmark.py" --monthly 20 --daily 3 --repeats 1
else
    "$python" "$ROOT/benchmarks/refit_benchmark.py" --variants
fi

log "forecast accuracy on M1 and Tourism"
if $quick; then
    "$python" "$ROOT/benchmarks/accuracy_benchmark.py" --subset 20
else
    "$python" "$ROOT/benchmarks/accuracy_benchmark.py" --plot "$ROOT/docs/accuracy_examples.png"
fi

log "country holidays on the daily US births"
"$python" "$ROOT/benchmarks/holidays_benchmark.py" --years "$($quick && echo 5 || echo 10)"
