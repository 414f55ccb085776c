#!/bin/sh
# Prints the path of a CPython 3.13 interpreter: python3.13 on PATH, else
# pyenv's 3.13, looked for in pyenv's root folder itself (PYENV_ROOT, by
# default ~/.pyenv), since pyenv's set-up, often in ~/.bashrc, need not have
# run.  Exits 1 with a message when there is none.
check() {
    "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13) or sys.implementation.name != "cpython")' 2>/dev/null
}
if command -v python3.13 >/dev/null 2>&1 && check python3.13; then
    python3.13 -c 'import sys; print(sys.executable)'
    exit 0
fi
for candidate in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13; do
    if [ -x "$candidate" ] && check "$candidate"; then
        echo "$candidate"
        exit 0
    fi
done
echo "error: no CPython 3.13 found (looked for python3.13 on PATH and in ${PYENV_ROOT:-$HOME/.pyenv}/versions)" >&2
exit 1
