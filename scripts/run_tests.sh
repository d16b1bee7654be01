#!/usr/bin/env bash
# Sets everything up (when missing) and runs every test: the C++ tests, then the Python tests
# under the machine's python3 and under CPython 3.9, then the robustness checks of the native core
# (scripts/checks.sh): valgrind's memcheck, the C++ and Python tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, and a one-minute fuzzing run. Fails when any of them fails.
# Arguments are passed on to the two ordinary pytest runs.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
source "$ROOT/scripts/checks.sh"

ensure_debian_packages
ensure_debian_packages "${CHECK_PACKAGES[@]}"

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

build_fuzz_target "${pythons[0]}"
build_sanitized "${pythons[0]}"
# The fuzzer keeps one core busy for its minute; valgrind and the sanitized tests take the other.
run_fuzzer 60 &
fuzzer=$!
trap 'kill "$fuzzer" 2>/dev/null || true' EXIT
memcheck "${pythons[0]}"
run_sanitized_tests "${pythons[0]}"
wait "$fuzzer"
