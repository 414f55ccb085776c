#!/usr/bin/env bash
# Checks the formatting and the lint of every tracked source file, changing
# nothing: ruff (lint and format, settings in pyproject.toml) for the Python
# code, clang-format (.clang-format) for the C++.  Runs all three checks and
# exits non-zero when any of them found something.  `--fix` applies ruff's
# safe fixes and both formatters instead.
#
# Usage: tools/lint.sh [--fix]      (from anywhere; the tools come from .venv,
#                                    or from $RUFF and $CLANG_FORMAT)
set -euo pipefail
cd "$(dirname "$0")/.."

ruff=${RUFF:-.venv/bin/ruff}
clang_format=${CLANG_FORMAT:-.venv/bin/clang-format}
mapfile -t cxx_files < <(git ls-files '*.cpp' '*.h')

status=0
if [ "${1:-}" = "--fix" ]; then
    # What ruff cannot fix it still reports, and the status says so.
    "$ruff" check --fix . || status=1
    "$ruff" format .
    "$clang_format" -i "${cxx_files[@]}"
    exit $status
fi

"$ruff" check . || status=1
"$ruff" format --check . || status=1
"$clang_format" --dry-run --Werror "${cxx_files[@]}" || status=1
exit $status
