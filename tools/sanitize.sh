#!/usr/bin/env bash
# Runs the test suite against a build of the extension with AddressSanitizer
# and UndefinedBehaviorSanitizer, and with every fast-path decision checked
# where it is used (TIVOK_CHECK_DECISIONS, src/module/decisions.h: a decision
# used after code may have run stops the process), without touching the
# development build.
#
# Usage: tools/sanitize.sh [PYTEST ARGS...]      (from the repository root)
#
# The sanitized module is built in build/asan and placed in a copy of the
# checkout, build/asan/tree (without build outputs, .venv and the development
# module).  pytest runs in that copy, so the suite, its conftest check and
# every subprocess that a test starts from the tests' own location or with
# the inherited environment import the sanitized module.
#
# Two passes:
#   1. the whole suite but the distribution tests (packaging, portability)
#      and the type checks, with PYTHONMALLOC=malloc, so that ASan sees
#      every Python allocation (use after free, overruns);
#   2. the hostile-input and leak tests again with PYTHONMALLOC=debug, whose
#      checks catch misuse inside libpython that ASan cannot see (an
#      allocator call without the GIL, a block freed by the wrong domain):
#      faults of a code path, not of an input, so the fuzz tests run at
#      their "brief" length (tests/conftest.py) after their full length in
#      pass 1 (SANITIZE_DEBUG_TESTS overrides the list; empty skips the
#      pass).
# In pass 1 the differential fuzzer compares this build's event logs with
# those of the build with every fast path off (build/literal, made here as
# tools/test-literal.sh makes it).
# Each pass runs the way tools/test-suite.sh runs the suite: on parallel
# workers (each a process that inherits LD_PRELOAD and the log paths), then
# the tests that run alone.
# Any sanitizer report, in the pytest process or in any child, fails the run:
# the reports are written to build/asan/logs and the run fails if one exists.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

python=${PYTHON:-$root/.venv/bin/python}
cmake=${CMAKE:-$root/.venv/bin/cmake}
cxx=${CXX:-g++}
build=$root/build/asan
tree=$build/tree
logs=$build/logs
debug_tests=${SANITIZE_DEBUG_TESTS-tests/test_estimate_fuzz.py tests/test_hostile_lookups.py tests/test_leaks.py tests/test_qt_faults.py tests/test_limits.py}

started=$(date +%s)

# -- build ---------------------------------------------------------------------
"$cmake" -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTIVOK_SANITIZE=ON -DTIVOK_CHECK_DECISIONS=ON \
    -DPython_EXECUTABLE="$python" -DTIVOK_OUTPUT_DIR="$build/out" >/dev/null
"$cmake" --build "$build" -j 4
so=$(ls "$build"/out/lazy.*.so)
echo "== sanitize: build took $(( $(date +%s) - started )) s"

# -- the tree the tests run in -------------------------------------------------
. "$root/tools/test-tree.sh"
make_test_tree "$tree" "$so"
build_variant "$root/build/literal" -DTIVOK_FAST_PATHS=OFF

# -- sanitizer runtime ---------------------------------------------------------
libasan=$("$cxx" -print-file-name=libasan.so)
libubsan=$("$cxx" -print-file-name=libubsan.so)
for lib in "$libasan" "$libubsan"; do
    [ -e "$lib" ] || { echo "sanitize: $lib not found" >&2; exit 2; }
done
rm -rf "$logs"
mkdir -p "$logs"
export LD_PRELOAD="$libasan $libubsan"
# LSan is off: with a preloaded runtime it reports the interpreter's own
# allocations; the leak tests cover the module's references and blocks.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path=$logs/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"

status=0
run_pass() {
    local label=$1; shift
    local t0=$(date +%s)
    echo "== sanitize: $label"
    run_in_test_tree "$tree" "$python" "$@" || status=1
    echo "== sanitize: $label took $(( $(date +%s) - t0 )) s"
}

# The distribution tests build and freeze with other compilers and tools,
# and the type checks (marked type_check) run mypy, whose only use of the
# module is stubtest's import: they run in `make test` only.
TIVOK_COMPARE_BUILD="$root/build/literal/tree" \
    TEST_MARKS="${TEST_MARKS:+($TEST_MARKS) and }not type_check" PYTHONMALLOC=malloc run_pass "PYTHONMALLOC=malloc, whole suite" -q \
    --ignore=tests/test_packaging.py --ignore=tests/test_portability.py "$@"
if [ -n "$debug_tests" ]; then
    existing=""
    for t in $debug_tests; do
        [ -e "$tree/$t" ] && existing="$existing $t"
    done
    if [ -n "$existing" ]; then
        PYTHONMALLOC=debug run_pass "PYTHONMALLOC=debug,$existing" -q --hypothesis-profile=brief \
            $existing "$@"
    fi
fi

unset LD_PRELOAD
reports=$(find "$logs" -type f | sort)
if [ -n "$reports" ]; then
    echo "== sanitize: sanitizer reports:" >&2
    for report in $reports; do
        echo "---- $report" >&2
        cat "$report" >&2
    done
    status=1
fi
echo "== sanitize: $( [ $status = 0 ] && echo passed || echo FAILED ), no. of reports: $(echo -n "$reports" | grep -c . || true), $(( $(date +%s) - started )) s in all"
exit $status
