#!/usr/bin/env bash
# Runs the tests that `tests` below names (GENERIC_TESTS replaces the list)
# against a build of the module with the generic fallback of
# src/module/platform.h (CMake option TIVOK_GENERIC_PLATFORM): no stack
# bounds, no compiler builtins; and with every gate of
# src/module/internals.h closed (TIVOK_INTERNALS=OFF).  That is the code
# every platform without a branch of its own, and every CPython version whose
# internals were not checked, runs, so it is built and tested here too.  The
# development build in tivok/ stays as it is.
# The fuzz tests run at the "brief" length (tests/conftest.py).
#
# Usage: tools/test-generic.sh [PYTEST ARGS...]      (from the repository root)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

python=${PYTHON:-$root/.venv/bin/python}
cmake=${CMAKE:-$root/.venv/bin/cmake}
build=$root/build/generic
tests=${GENERIC_TESTS-tests/test_estimate_steps.py tests/test_estimate_recursion.py tests/test_estimate_fuzz.py tests/test_hostile_lookups.py tests/test_limits.py}

. "$root/tools/test-tree.sh"
build_variant "$build" -DTIVOK_GENERIC_PLATFORM=ON -DTIVOK_INTERNALS=OFF
echo "== generic platform build: $tests"
started=$SECONDS
status=0
TIVOK_GENERIC_PLATFORM=1 run_in_test_tree "$build/tree" "$python" -q --hypothesis-profile=brief $tests "$@" || status=$?
echo "== generic platform build: build and tests took $SECONDS s, the tests $(( SECONDS - started )) s"
exit $status
