# The robustness checks of the native core: the tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, a bounded fuzzing run, and valgrind's memcheck. Sourced after
# common.sh by run_tests.sh and by the scripts that run one check alone; not run.
# Each function takes the python of an environment made by ensure_package (with the test extra),
# whose cmake, ninja, pybind11 and test dependencies it uses.

# Sanitizers stop at the first report. A huge allocation fails as the real allocator fails (a
# null pointer, std::bad_alloc, MemoryError) instead of being reported.
ASAN_OPTIONS_BASE="halt_on_error=1:allocator_may_return_null=1"
UBSAN_OPTIONS_BASE="print_stacktrace=1:halt_on_error=1"

# The Python tests that run against the sanitized module (patterns in tests/python): every test
# of the module itself. The front end's tests reach the same native paths through more Python,
# and the accuracy table (test_fit_accuracy.py) only repeats long fits.
SANITIZED_PYTHON_TESTS="test_objective_*.py test_optimizers.py test_second_order.py test_robustness_*.py
    test_smoothing_native.py"

# build_sanitized PYTHON: the core, the C++ tests and the module with both sanitizers, in
# build/asan.
build_sanitized() {
    local python="$1" bin
    bin="$(dirname "$python")"
    log "building with AddressSanitizer and UndefinedBehaviorSanitizer (build/asan)"
    cmake_preset "$bin" asan -DPython_EXECUTABLE="$python" \
        -Dpybind11_DIR="$("$python" -m pybind11 --cmakedir)"
}

# sanitized_tests PYTHON: builds as above, runs the C++ tests there (leaks included), then the
# Python tests above with the sanitized module first on the path.
sanitized_tests() {
    build_sanitized "$1"
    run_sanitized_tests "$1"
}

run_sanitized_tests() {
    local python="$1" bin build="$ROOT/build/asan"
    bin="$(dirname "$python")"
    log "C++ tests under the sanitizers"
    ASAN_OPTIONS="$ASAN_OPTIONS_BASE:detect_leaks=1" UBSAN_OPTIONS="$UBSAN_OPTIONS_BASE" \
        ctest_preset "$bin" asan

    log "Python tests under the sanitizers"
    # The interpreter is not built with the sanitizers, so their runtimes must be loaded before
    # anything else. Reports go to files, one per process (the tests start child interpreters);
    # at exit LeakSanitizer lists there every block still held, the interpreter's many included,
    # and scripts/module_leaks.py picks out those that the module's own code allocated.
    local preload reports="$build/sanitizer-reports"
    preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
    rm -rf "$reports"
    mkdir -p "$reports"
    if ! (
        cd "$ROOT/tests/python"
        export LD_PRELOAD="$preload" PYTHONPATH="$build" MORVANE_SANITIZED=1
        export ASAN_OPTIONS="$ASAN_OPTIONS_BASE:detect_leaks=1:log_path=$reports/report"
        export LSAN_OPTIONS="exitcode=0" UBSAN_OPTIONS="$UBSAN_OPTIONS_BASE"
        "$python" -c 'import sys, rizizadi_morvane_cpp, _rizizadi_morvane_second_order
for m in (rizizadi_morvane_cpp, _rizizadi_morvane_second_order):
    if not m.__file__.startswith(sys.argv[1]): sys.exit("not the sanitized module: " + m.__file__)' \
            "$build" || exit 1
        # Unquoted on purpose: the patterns expand here, in tests/python.
        # shellcheck disable=SC2086
        "$python" -m pytest -q -p no:cacheprovider $SANITIZED_PYTHON_TESTS \
            -k "not test_fits_in_two_threads_overlap"
    ); then
        grep -l -E "ERROR: AddressSanitizer|runtime error" "$reports"/report.* 2>/dev/null | xargs -r cat >&2
        return 1
    fi
    "$python" "$ROOT/scripts/module_leaks.py" "$reports/report"
}

# fuzz PYTHON SECONDS: builds the fuzz target with clang, libFuzzer and both sanitizers into
# build/fuzz, and fuzzes for SECONDS from the committed corpus (tests/fuzz/corpus), with a fixed
# seed. New inputs go to build/fuzz/corpus, a failing one to build/fuzz/artifacts/. Fails on any
# crash, sanitizer report, leak, out-of-memory or input that runs longer than the time limit.
fuzz() {
    build_fuzz_target "$1"
    run_fuzzer "$2"
}

build_fuzz_target() {
    local bin
    bin="$(dirname "$1")"
    log "building the fuzz target with clang (build/fuzz)"
    cmake_preset "$bin" fuzz
}

run_fuzzer() {
    local seconds="$1" build="$ROOT/build/fuzz" status=0
    log "fuzzing for $seconds s"
    mkdir -p "$build/corpus" "$build/artifacts"
    ASAN_OPTIONS="$ASAN_OPTIONS_BASE:detect_leaks=1" UBSAN_OPTIONS="$UBSAN_OPTIONS_BASE" \
        "$build/fuzz_native" -seed=1 -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
        -max_len=1024 -len_control=0 -print_final_stats=1 -artifact_prefix="$build/artifacts/" \
        "$build/corpus" "$ROOT/tests/fuzz/corpus" >"$build/fuzz.log" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
        # The report: everything but libFuzzer's progress lines.
        grep -v -E '^#[0-9]+' "$build/fuzz.log" | tail -n 80 >&2
        log "the fuzzer failed (exit status $status); full log in $build/fuzz.log"
        return "$status"
    fi
    log "fuzzing done"
    grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec)' "$build/fuzz.log" >&2
    grep -E '^#[0-9]+' "$build/fuzz.log" | tail -n 1 >&2
}

# memcheck PYTHON: valgrind's memcheck on the C++ tests and on the replay of the fuzz corpus, as
# built for the ordinary tests (build/cpp). Any invalid access, use of an uninitialised value or
# definite leak fails.
memcheck() {
    local python="$1" bin build="$ROOT/build/cpp"
    bin="$(dirname "$python")"
    cmake_preset "$bin" cpp
    local check=(valgrind --tool=memcheck --error-exitcode=1 --leak-check=full
                 --show-leak-kinds=definite --errors-for-leak-kinds=definite --track-origins=yes -q)
    log "valgrind memcheck: C++ tests"
    "${check[@]}" "$build/morvane_tests" --gtest_brief=1
    log "valgrind memcheck: fuzz corpus replay"
    "${check[@]}" "$build/fuzz_replay" "$ROOT/tests/fuzz/corpus"
}
