#!/usr/bin/env bash
# Runs the C++ tests and the module's Python tests under AddressSanitizer and
# UndefinedBehaviorSanitizer (also part of run_tests.sh).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
source "$ROOT/scripts/checks.sh"

ensure_debian_packages
ensure_check_packages
python="$(ensure_package python3 test)"
sanitized_tests "$python"
