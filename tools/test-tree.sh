# Sourced by the scripts that run the test suite against another build of
# the module.

# build_variant BUILD CMAKE-OPTIONS...: configures (once for these options)
# and builds the module in BUILD with those options, then makes its test
# tree, BUILD/tree.
build_variant() {
    local build=$1
    shift
    if [ ! -f "$build/CMakeCache.txt" ] || [ "$(cat "$build/.options" 2>/dev/null)" != "$*" ]; then
        "$cmake" -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" \
            -DPython_EXECUTABLE="$python" -DTIVOK_OUTPUT_DIR="$build/out" >/dev/null
        echo "$*" >"$build/.options"
    fi
    "$cmake" --build "$build" -j 4 >/dev/null
    make_test_tree "$build/tree" "$(ls "$build"/out/lazy.*.so)"
}

# make_test_tree TREE MODULE: a copy of the checkout in TREE
# without the build outputs, the virtual environment, the development module
# and caches (copies, not links: the packaging tests build an sdist from it),
# with MODULE in its tivok/.  pytest run in that copy, with the environment
# of run_in_test_tree, imports MODULE in the suite, in its conftest check and
# in every subprocess that a test starts from the tests' own location or
# with the inherited environment.
make_test_tree() {
    local tree=$1 module=$2
    rm -rf "$tree"
    mkdir -p "$tree"
    tar -C "$root" --exclude=./build --exclude=./.venv --exclude=./.git --exclude='__pycache__' \
        --exclude='./tivok/lazy.*.so' --exclude=./.hypothesis -cf - . | tar -C "$tree" -xf -
    cp "$module" "$tree/tivok/"
}

# run_in_test_tree TREE PYTHON PYTEST-ARGS...: the suite's passes of
# tools/test-suite.sh, in TREE.
run_in_test_tree() {
    local tree=$1 python=$2
    shift 2
    # Checked by tests/conftest.py: the suite must import the module from here.
    (cd "$tree" && QT_QPA_PLATFORM=offscreen PYTHONDONTWRITEBYTECODE=1 \
        PYTHONPATH="$tree${PYTHONPATH:+:$PYTHONPATH}" TIVOK_LAZY_PATH="$tree" \
        PYTHON="$python" "$root/tools/test-suite.sh" -p no:cacheprovider "$@")
}
