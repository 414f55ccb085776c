#!/usr/bin/env bash
# Runs the tests that `tests` below names (LITERAL_TESTS replaces the list)
# against a build of the module with every fast path off (CMake option
# TIVOK_FAST_PATHS=OFF; see src/module/fast_paths.h): each lookup, instance test and read that the
# functions stand for is then made in full.  That literal path is the
# reference the fast paths must agree with, so it passes the same tests.
# The development build in tivok/ stays as it is, and the fuzzer compares
# the event logs of both builds.
# The fuzz tests run at the "brief" length (tests/conftest.py): the
# comparison of the event logs is this pass's own check.
#
# Usage: tools/test-literal.sh [PYTEST ARGS...]      (from the repository root)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

python=${PYTHON:-$root/.venv/bin/python}
cmake=${CMAKE:-$root/.venv/bin/cmake}
build=$root/build/literal
tests=${LITERAL_TESTS-tests/test_estimate_steps.py tests/test_decisions.py tests/test_estimate_recursion.py tests/test_estimate_fuzz.py tests/test_hostile_lookups.py tests/test_arguments.py tests/test_function_type.py tests/test_lazy_construction.py tests/test_lazy_completion.py}

. "$root/tools/test-tree.sh"
build_variant "$build" -DTIVOK_FAST_PATHS=OFF
echo "== literal build (no fast paths): $tests"
# The fuzzer's differential test compares the event logs of this build with
# those of the development build in the checkout.
TIVOK_COMPARE_BUILD="$root" run_in_test_tree "$build/tree" "$python" -q --hypothesis-profile=brief $tests "$@"
