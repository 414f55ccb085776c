#!/usr/bin/env bash
# Runs the test suite with $PYTHON in the current folder, in two passes:
#   1. every test not marked `alone`, on one worker process per core
#      (pytest-xdist; at most TEST_WORKERS, by default 8, so that the
#      sanitizer passes leave memory to the rest of the machine).  The
#      packaging tests share their wheel and venvs, so they run on one
#      worker (their xdist_group);
#   2. the tests marked `alone`, which measure the time their own steps take,
#      in one process with no other test of the suite beside them.
# PYTEST ARGS go to both passes, TEST_MARKS (a marker expression, such as
# "not slow") narrows both; a pass that selects no test (exit status 5)
# counts as passed.  Both run with one hash seed, random unless
# PYTHONHASHSEED is set, and print it: dict layouts depend on it, so a
# failure that depends on it can be run again.
#
# Usage: PYTHON=... [TEST_MARKS=...] tools/test-suite.sh [PYTEST ARGS...]
set -uo pipefail

python=${PYTHON:-python}
cores=$(nproc)  # the cores this process may run on (taskset included)
workers=${TEST_WORKERS:-$(( cores < 8 ? cores : 8 ))}

export PYTHONHASHSEED=${PYTHONHASHSEED:-$(( RANDOM << 15 | RANDOM ))}
echo "== tests: PYTHONHASHSEED=$PYTHONHASHSEED"

status=0
run_pass() {
    local label=$1; shift
    local started=$SECONDS
    "$python" -m pytest "$@"
    local result=$?
    [ "$result" = 5 ] && result=0
    [ "$result" = 0 ] || status=$result
    echo "== tests: $label took $(( SECONDS - started )) s"
}

marks=${TEST_MARKS:+($TEST_MARKS) and }
run_pass "$workers workers" -n "$workers" --dist loadgroup -m "${marks}not alone" "$@"
run_pass "the tests that run alone" -m "${marks}alone" "$@"
exit $status
