#!/usr/bin/env bash
# Sets everything up (when missing) and runs every test stage: the C++ tests, the Python tests
# under the machine's python3 and under CPython 3.9, the wheel (scripts/build_wheel.sh) installed
# into a clean environment, then the robustness checks of the native core
# (scripts/checks.sh): valgrind's memcheck, the C++ and Python tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, and a one-minute fuzzing run.
#
# Every stage runs, whatever the stages before it did; a set-up step that fails (a Debian package,
# a virtual environment, a build) fails the stages that need it. The run ends with one line per
# stage (passed, FAILED or skipped, with the reason) and exits non-zero when any stage failed.
# Without a CPython 3.9 on the machine its stage is skipped, not failed.
# Arguments are passed on to the two ordinary pytest runs.

# Exit statuses are read from $? after plain commands on purpose: see step below.
# shellcheck disable=SC2181
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
source "$ROOT/scripts/checks.sh"

# step COMMAND...: COMMAND in a subshell that stops at its first failing command; its exit status
# is the step's. Call it as a plain command, never in a condition (`if`, `||`, `&&`), where bash
# would switch that stop off.
step() { ( set -e; "$@" ); }

STAGE_NAMES=()
STAGE_OUTCOMES=()
# record NAME OUTCOME: passed, FAILED ... or skipped ...
record() {
    STAGE_NAMES+=("$1")
    STAGE_OUTCOMES+=("$2")
    log "$1: $2"
}

# stage NAME NEEDS COMMAND...: runs COMMAND as a step when NEEDS is empty, and records the
# outcome; otherwise records the stage as failed because of NEEDS, a failed set-up step.
stage() {
    local name="$1" needs="$2"
    shift 2
    if [ -n "$needs" ]; then
        record "$name" "FAILED (not run: $needs)"
        return
    fi
    log "$name"
    step "$@"
    outcome "$name" $?
}

# outcome NAME STATUS: records a finished stage by its exit status.
outcome() {
    if [ "$2" -eq 0 ]; then
        record "$1" "passed"
    else
        record "$1" "FAILED (exit status $2)"
    fi
}

cpp_tests() {
    local bin
    bin="$(dirname "$1")"
    cmake_preset "$bin" cpp
    ctest_preset "$bin" cpp
}

# wheel_tests PYTHON: the wheel built by build_wheel.sh for PYTHON's version (reusing the build of
# install_package), installed into a clean environment and run on both copies of the core.
wheel_tests() {
    local python="$1" wheel
    wheel="$(bash "$ROOT/scripts/build_wheel.sh" "$python")"
    cd "$ROOT"
    "$python" -m pytest -q -p no:cacheprovider "$ROOT/tests/wheel" --wheel "$wheel"
}

python_tests() {
    local python="$1"
    shift
    cd "$ROOT"
    "$python" -m pytest -q "$ROOT/tests/python" "$@"
}

# Set-up. Each variable below names the failed step that the stages needing it report, or is
# empty when that step succeeded.
no_debian="" no_checks=""
step ensure_debian_packages
[ $? -eq 0 ] || no_debian="installing the Debian packages ${DEBIAN_PACKAGES[*]} failed"
step ensure_check_packages
[ $? -eq 0 ] || no_checks="installing clang, its sanitizer runtimes or valgrind failed"

no_tools="$no_debian" no_package="$no_debian" python=""
if [ -z "$no_debian" ]; then
    python="$(step ensure_environment python3)"
    if [ $? -ne 0 ]; then
        no_tools="creating the environment of python3 (.venv-X.Y, with cmake and ninja) failed"
        no_package="$no_tools"
    else
        step install_package "$python" test
        [ $? -eq 0 ] || no_package="building and installing the package into $(dirname "$(dirname "$python")") failed"
    fi
fi
python_version="$("${python:-python3}" --version 2>&1)"

python39="$(find_python39 2>/dev/null)"
no_python39=$?
no_package39="$no_debian" python39_env=""
if [ $no_python39 -eq 0 ] && [ -z "$no_debian" ]; then
    python39_env="$(step ensure_package "$python39" test)"
    [ $? -eq 0 ] || no_package39="building and installing the package for CPython 3.9 ($python39) failed"
fi

# The stages.
stage "C++ tests" "$no_tools" cpp_tests "$python"
stage "Python tests, $python_version" "$no_package" python_tests "$python" "$@"
if [ $no_python39 -ne 0 ]; then
    record "Python tests, CPython 3.9" \
        "skipped (no CPython 3.9 on this machine: looked in pyenv's versions and for python3.9 on the PATH)"
else
    stage "Python tests, $("$python39" --version 2>&1)" "$no_package39" python_tests "$python39_env" "$@"
fi

stage "wheel: built, repaired, installed in a clean environment" "$no_package" wheel_tests "$python"

# The robustness checks build with the first environment's cmake and ninja.
no_check_tools="${no_checks:-$no_tools}"
no_check_package="${no_checks:-$no_package}"
no_fuzz_build="$no_check_tools"
if [ -z "$no_fuzz_build" ]; then
    step build_fuzz_target "$python"
    [ $? -eq 0 ] || no_fuzz_build="building the fuzz target (build/fuzz) failed"
fi
no_sanitized_build="$no_check_package"
if [ -z "$no_sanitized_build" ]; then
    step build_sanitized "$python"
    [ $? -eq 0 ] || no_sanitized_build="building with the sanitizers (build/asan) failed"
fi
# The fuzzer keeps one core busy for its minute; valgrind and the sanitized tests take the other.
fuzzer=""
if [ -z "$no_fuzz_build" ]; then
    step run_fuzzer 60 &
    fuzzer=$!
    trap 'kill "$fuzzer" 2>/dev/null || true' EXIT
fi
stage "valgrind memcheck" "$no_check_tools" memcheck "$python"
stage "sanitizers (AddressSanitizer, UndefinedBehaviorSanitizer)" "$no_sanitized_build" \
    run_sanitized_tests "$python"
if [ -n "$fuzzer" ]; then
    wait "$fuzzer"
    outcome "fuzzing (60 s)" $?
else
    record "fuzzing (60 s)" "FAILED (not run: $no_fuzz_build)"
fi

log "summary"
passed=0 failed=0 skipped=0
for i in "${!STAGE_NAMES[@]}"; do
    printf '%-60s %s\n' "${STAGE_NAMES[$i]}" "${STAGE_OUTCOMES[$i]}"
    case "${STAGE_OUTCOMES[$i]}" in
        passed) passed=$((passed + 1)) ;;
        FAILED*) failed=$((failed + 1)) ;;
        *) skipped=$((skipped + 1)) ;;
    esac
done
echo "stages: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
