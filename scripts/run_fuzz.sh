#!/usr/bin/env bash
# Fuzzes the native entry points for SECONDS (default 600) from the committed corpus, with
# libFuzzer and both sanitizers; run_tests.sh runs the same for 60 s. Prints the executions and
# the coverage reached; fails on the first crash, leaving the input in build/fuzz/artifacts/.
#   bash scripts/run_fuzz.sh [SECONDS]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
source "$ROOT/scripts/checks.sh"

ensure_debian_packages
ensure_check_packages
python="$(ensure_package python3 test)"
fuzz "$python" "${1:-600}"
