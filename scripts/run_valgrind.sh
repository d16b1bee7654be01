#!/usr/bin/env bash
# Runs the C++ tests and the replay of the fuzz corpus under valgrind's memcheck (also part of
# run_tests.sh).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
source "$ROOT/scripts/checks.sh"

ensure_debian_packages
ensure_check_packages
python="$(ensure_package python3 test)"
memcheck "$python"
