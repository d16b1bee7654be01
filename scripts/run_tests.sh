#!/usr/bin/env bash
# Sets everything up (when missing) and runs every test: the C++ tests, then the Python tests
# under the machine's python3 and under CPython 3.9. Fails when any test fails.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_debian_packages

interpreters=(python3 "$(find_python39)")
pythons=()
for interpreter in "${interpreters[@]}"; do
    pythons+=("$(ensure_package "$interpreter" test)")
done

log "C++ tests"
bin="$(dirname "${pythons[0]}")"
"$bin/cmake" -S "$ROOT" -B "$ROOT/build/cpp" -G Ninja -DCMAKE_MAKE_PROGRAM="$bin/ninja" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
"$bin/cmake" --build "$ROOT/build/cpp"
"$bin/ctest" --test-dir "$ROOT/build/cpp" --output-on-failure --no-tests=error -j 2

for python in "${pythons[@]}"; do
    log "Python tests with $("$python" --version)"
    (cd "$ROOT" && "$python" -m pytest -q "$ROOT/tests/python" "$@")
done
