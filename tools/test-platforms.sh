#!/usr/bin/env bash
# The suite against the installed wheels on other systems: Debian 13 with
# its own CPython 3.13 (another patch release than the development one), on
# x86_64 in a chroot and on arm64 under qemu-aarch64-static.  Each root gets
# the manylinux wheel of its architecture (tools/build-wheel.sh), the
# stand-in's wheel and the test dependencies, and runs a copy of tests/ that
# sees no checkout (tests that need one skip themselves): the whole suite on
# x86_64, a chosen set on arm64, where every instruction is emulated.
# The roots and installs are kept under build/platforms/ (make clean removes
# them).  Needs root (chroot, mount), debootstrap and qemu-user-static.
#
# Usage: tools/test-platforms.sh [amd64] [arm64]       (both by default)
# PYTHON names the interpreter with pip, ziglang and auditwheel.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
python=${PYTHON:-$root/.venv/bin/python}
work=$root/build/platforms
dist=$work/dist
# The arm64 set: counting, argument binding, the function type, Lazy's
# construction and completion, and the deep trees on small stacks.
arm64_tests=${ARM64_TESTS-tests/test_estimate_steps.py tests/test_arguments.py tests/test_function_type.py tests/test_lazy_construction.py tests/test_lazy_completion.py tests/test_estimate_recursion.py}
started=$(date +%s)
summary=()

[ "$(id -u)" = 0 ] || { echo "test-platforms: needs root (chroot and mount)" >&2; exit 2; }

# The wheels and the stand-in's.
rm -rf "$dist"
PYTHON=$python "$root/tools/build-wheel.sh" "$dist" x86_64 aarch64 >/dev/null
"$python" -m pip wheel --quiet --no-deps -w "$dist" "$root/standin"
standin=$(ls "$dist"/tivok_material_standin-*.whl)
# The module's dependencies and the test dependency group.
"$python" -c 'import sys, tomllib; p = tomllib.load(open(sys.argv[1], "rb"))
print(*p["project"]["dependencies"], *p["dependency-groups"]["test"], sep="\n")' \
    "$root/pyproject.toml" > "$work/requirements.txt"

# copy_suite DIR: the suite as a user's copy would be, tests/ and the
# pytest configuration: no sources, no module, no stand-in.
copy_suite() {
    rm -rf "$1"
    mkdir -p "$1"
    cp "$root/pyproject.toml" "$1/"
    cp -r "$root/tests" "$root/tools/platform-smoke.py" "$1/"
    find "$1" -name __pycache__ -prune -exec rm -rf {} +
}

# What is mounted in a root is unmounted however the run ends: make clean
# must never remove a root with the host's /dev bound into it.
mounted=()
mount_in() {
    local debian=$1 point=$2
    shift 2
    mount "$@" "$debian/$point"
    mounted=("$debian/$point" "${mounted[@]}")
}
unmount_all() {
    local point
    for point in "${mounted[@]}"; do
        umount "$point"
    done
    mounted=()
}
trap unmount_all EXIT

# The wheel tags that Debian 13 (glibc 2.41) accepts, for the host's pip:
# PySide6's current wheels need glibc 2.34 (x86_64) and 2.39 (aarch64); with
# fewer tags pip settles for an older PySide6 than a user gets.
platform_tags() {
    local minor
    for minor in $(seq 17 41); do
        echo "--platform manylinux_2_${minor}_$1"
    done
}

# pytest's last line, e.g. "512 passed, 30 skipped in 600.00s".
result_of() { grep -E '(passed|failed|error).* in [0-9.]+s' "$1" | tail -n 1 | tr -d '='; }

amd64() {
    local debian=$work/debian13-amd64 status=0
    "$root/tools/debian-root.sh" amd64 "$debian"
    local wheel
    wheel=$(ls "$dist"/tivok_lazy-*manylinux_2_28_x86_64.whl)
    # Everything pip needs, fetched by the host's pip: the root needs no
    # network, and no index settings of its own.
    local wheels=$debian/opt/wheels
    rm -rf "$wheels" "$debian/opt/venv"
    mkdir -p "$wheels"
    "$python" -m pip download --quiet --only-binary=:all: $(platform_tags x86_64) \
        --python-version 3.13 --implementation cp -d "$wheels" -r "$work/requirements.txt" pip
    cp "$wheel" "$standin" "$wheels/"
    copy_suite "$debian/opt/suite"

    cp "$work/requirements.txt" "$debian/opt/requirements.txt"
    mount_in "$debian" proc -t proc proc
    mount_in "$debian" dev --bind /dev
    mount_in "$debian" tmp -t tmpfs tmpfs
    local run=(chroot "$debian" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 QT_QPA_PLATFORM=offscreen)
    "${run[@]}" python3.13 -m venv /opt/venv
    "${run[@]}" /opt/venv/bin/python -m pip install --quiet --no-index --find-links /opt/wheels \
        -r /opt/requirements.txt "/opt/wheels/$(basename "$standin")"
    "${run[@]}" /opt/venv/bin/python -m pip install --quiet --no-index --no-deps --force-reinstall \
        "/opt/wheels/$(basename "$wheel")"
    echo "== Debian 13 x86_64: $("${run[@]}" /opt/venv/bin/python -VV)"
    local site=/opt/venv/lib/python3.13/site-packages
    "${run[@]}" sh -c "cd /opt/suite && /opt/venv/bin/python platform-smoke.py $site" || status=1
    "${run[@]}" sh -c "cd /opt/suite && /opt/venv/bin/python -m pytest -p no:cacheprovider -q" \
        | tee "$work/amd64.log" || status=1
    unmount_all
    summary+=("Debian 13 x86_64 (chroot), whole suite: $(result_of "$work/amd64.log")")
    return $status
}

arm64() {
    local debian=$work/debian13-arm64 status=0
    PYTHON=$python "$root/tools/debian-root.sh" arm64 "$debian"
    local wheel
    wheel=$(ls "$dist"/tivok_lazy-*manylinux_2_28_aarch64.whl)
    # Installed by the host's pip into a folder for the root's interpreter.
    local site=$work/arm64-site
    rm -rf "$site"
    "$python" -m pip install --quiet --only-binary=:all: $(platform_tags aarch64) \
        --python-version 3.13 --implementation cp \
        --target "$site" -r "$work/requirements.txt" "$standin" "$wheel"
    # The interpreter as tests start it (sys.executable): a script that runs
    # the emulator, with the installs on the path of every child.
    local wrapper=$work/arm64-python
    cat > "$wrapper" <<WRAPPER
#!/bin/sh
PYTHONPATH="\${PYTHONPATH:+\$PYTHONPATH:}$site" exec qemu-aarch64-static -L "$debian" "$debian/usr/bin/python3.13" "\$@"
WRAPPER
    chmod +x "$wrapper"
    cat > "$site/sitecustomize.py" <<SITE
import sys
sys.executable = "$wrapper"
SITE
    local suite=$work/arm64-suite
    copy_suite "$suite"
    echo "== Debian 13 arm64 (qemu-aarch64-static): $("$wrapper" -VV)"
    (cd "$suite" && QT_QPA_PLATFORM=offscreen "$wrapper" platform-smoke.py "$site") || status=1
    (cd "$suite" && QT_QPA_PLATFORM=offscreen "$wrapper" -m pytest -p no:cacheprovider -q $arm64_tests) \
        | tee "$work/arm64.log" || status=1
    summary+=("Debian 13 arm64 (qemu-aarch64-static), $(echo $arm64_tests | wc -w) test files: $(result_of "$work/arm64.log")")
    return $status
}

systems=("$@")
[ ${#systems[@]} -gt 0 ] || systems=(amd64 arm64)
status=0
for system in "${systems[@]}"; do
    case $system in
    amd64 | arm64) "$system" || status=1 ;;
    *) echo "test-platforms: no such system: $system" >&2; exit 2 ;;
    esac
done
echo "== test-platforms: $( [ $status = 0 ] && echo passed || echo FAILED ) in $(( $(date +%s) - started )) s"
printf '   %s\n' "${summary[@]}"
exit $status
