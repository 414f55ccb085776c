#!/usr/bin/env bash
# The suite against the installed wheels on other systems, each with its own
# CPythons: Debian 13 (3.13, another patch release than the development
# one) and Debian sid (3.13, 3.14 and 3.15), on x86_64 in a chroot and on
# arm64 under qemu-aarch64-static.  Each run gets the manylinux wheel of its
# architecture and version (tools/build-wheel.sh), the stand-in's wheel and
# the test dependencies, and runs a copy of tests/ that sees no checkout
# (tests that need one skip themselves): the whole suite on x86_64, a chosen
# set on arm64, where every instruction is emulated.  On sid x86_64 each
# version runs twice: with the oldest PySide6 the module declares and with
# the newest pip finds.
# The roots and installs are kept under build/platforms/ (make clean removes
# them).  Needs root (chroot, mount), debootstrap and qemu-user-static.
#
# Usage: tools/test-platforms.sh [amd64] [arm64] [sid-amd64] [sid-arm64]   (all by default)
# PYTHON names the interpreter with pip, ziglang and auditwheel.
# SID_VERSIONS (default 3.13 3.14 3.15) and SID_ARM64_VERSION (default 3.14)
# choose the sid runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
python=${PYTHON:-$root/.venv/bin/python}
work=$root/build/platforms
dist=$work/dist
# The arm64 set: counting, argument binding, the function type, Lazy's
# construction and completion, and the deep trees on small stacks.
arm64_tests=${ARM64_TESTS-tests/test_estimate_steps.py tests/test_arguments.py tests/test_function_type.py tests/test_lazy_construction.py tests/test_lazy_completion.py tests/test_estimate_recursion.py}
sid_versions=${SID_VERSIONS:-3.13 3.14 3.15}
sid_arm64_version=${SID_ARM64_VERSION:-3.14}
started=$(date +%s)
summary=()

[ "$(id -u)" = 0 ] || { echo "test-platforms: needs root (chroot and mount)" >&2; exit 2; }

# The wheels and the stand-in's.
rm -rf "$dist"
PYTHON=$python PYTHON_VERSIONS="$(echo 3.13 $sid_versions $sid_arm64_version | tr ' ' '\n' | sort -u)" \
    "$root/tools/build-wheel.sh" "$dist" x86_64 aarch64 >/dev/null
"$python" -m pip wheel --quiet --no-deps -w "$dist" "$root/standin"
standin=$(ls "$dist"/tivok_material_standin-*.whl)
# The module's dependencies and the test dependency group.
"$python" -c 'import sys, tomllib; p = tomllib.load(open(sys.argv[1], "rb"))
print(*p["project"]["dependencies"], *p["dependency-groups"]["test"], sep="\n")' \
    "$root/pyproject.toml" > "$work/requirements.txt"
# pyside6_floor VERSION: the oldest PySide6 the module declares for a
# CPython version, the lower bound of the requirement whose marker holds there.
pyside6_floor() {
    "$python" - "$root/pyproject.toml" "$1" <<'FLOOR'
import sys, tomllib
from packaging.requirements import Requirement
for line in tomllib.load(open(sys.argv[1], "rb"))["project"]["dependencies"]:
    requirement = Requirement(line)
    if requirement.name == "PySide6-Essentials" and (
        requirement.marker is None or requirement.marker.evaluate({"python_version": sys.argv[2]})
    ):
        print(*(s.version for s in requirement.specifier if s.operator == ">="))
FLOOR
}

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

# The wheel tags that a root's glibc accepts (Debian 13's is 2.41, sid's
# 2.43), for the host's pip: PySide6's current wheels need glibc 2.34
# (x86_64) and 2.39 (aarch64); with fewer tags pip settles for an older
# PySide6 than a user gets.
platform_tags() {
    local minor
    for minor in $(seq 17 "$2"); do
        echo "--platform manylinux_2_${minor}_$1"
    done
}

# pytest's last line, e.g. "512 passed, 30 skipped in 600.00s".
result_of() { grep -E '(passed|failed|error).* in [0-9.]+s' "$1" | tail -n 1 | tr -d '='; }

# glibc_minor DEBIAN: the minor version of a root's glibc.
glibc_minor() { "$1"/usr/bin/ldd --version 2>/dev/null | head -n 1 | sed 's/.* 2\.\([0-9]*\).*/\1/'; }

# amd64_run ROOT LABEL VERSION [PIN [FLOOR]]: the whole suite on the root's
# CPython VERSION, in a venv of its own, with PySide6 pinned to PIN, or the
# newest; a newest that is FLOOR, run already, is not run again.
amd64_run() {
    local debian=$1 label=$2 version=$3 pin=${4:-} floor=${5:-} status=0
    local tag=cp${version/./} wheel name
    wheel=$(ls "$dist"/tivok_lazy-*-$tag-*manylinux_2_28_x86_64.whl)
    name=$tag${pin:+-pyside$pin}
    # Everything pip needs, fetched by the host's pip: the root needs no
    # network, and no index settings of its own.
    local wheels=$debian/opt/wheels-$name venv=/opt/venv-$name
    rm -rf "$wheels" "$debian$venv"
    mkdir -p "$wheels"
    cp "$work/requirements.txt" "$debian/opt/requirements.txt"
    echo "${pin:+PySide6-Essentials==$pin}" > "$debian/opt/constraints-$name.txt"
    "$python" -m pip download --quiet --only-binary=:all: $(platform_tags x86_64 "$(glibc_minor "$debian")") \
        --python-version "$version" --implementation cp -d "$wheels" -r "$work/requirements.txt" \
        -c "$debian/opt/constraints-$name.txt" pip
    if [ -n "$floor" ] && ls "$wheels"/pyside6_essentials-"$floor"-*.whl >/dev/null 2>&1; then
        summary+=("$label, CPython $version: the newest PySide6 is $floor, run above")
        return 0
    fi
    cp "$wheel" "$standin" "$wheels/"
    copy_suite "$debian/opt/suite"

    mount_in "$debian" proc -t proc proc
    mount_in "$debian" dev --bind /dev
    mount_in "$debian" tmp -t tmpfs tmpfs
    local run=(chroot "$debian" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 QT_QPA_PLATFORM=offscreen)
    "${run[@]}" "python$version" -m venv "$venv"
    "${run[@]}" "$venv/bin/python" -m pip install --quiet --no-index --find-links "/opt/wheels-$name" \
        -r /opt/requirements.txt -c "/opt/constraints-$name.txt" "/opt/wheels-$name/$(basename "$standin")"
    "${run[@]}" "$venv/bin/python" -m pip install --quiet --no-index --no-deps --force-reinstall \
        "/opt/wheels-$name/$(basename "$wheel")"
    local pyside6
    pyside6=$("${run[@]}" "$venv/bin/python" -c 'import PySide6; print(PySide6.__version__)')
    echo "== $label: $("${run[@]}" "$venv/bin/python" -VV), PySide6 $pyside6"
    local site
    site=$("${run[@]}" "$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
    local log=$work/$(basename "$debian")-$name.log
    "${run[@]}" sh -c "cd /opt/suite && $venv/bin/python platform-smoke.py $site" || status=1
    "${run[@]}" sh -c "cd /opt/suite && $venv/bin/python -m pytest -p no:cacheprovider -q" \
        | tee "$log" || status=1
    unmount_all
    summary+=("$label, CPython $version, PySide6 $pyside6, whole suite: $(result_of "$log")")
    return $status
}

amd64() {
    local debian=$work/debian13-amd64
    "$root/tools/debian-root.sh" amd64 "$debian"
    amd64_run "$debian" "Debian 13 x86_64 (chroot)" 3.13
}

sid-amd64() {
    local debian=$work/sid-amd64 status=0 version floor
    "$root/tools/debian-root.sh" amd64 "$debian" sid
    for version in $sid_versions; do
        # Called from an `||` list, this function runs without `set -e`.
        if ! floor=$(pyside6_floor "$version") || [ -z "$floor" ]; then
            echo "test-platforms: no PySide6 floor for CPython $version" >&2
            status=1
            continue
        fi
        amd64_run "$debian" "Debian sid x86_64 (chroot)" "$version" "$floor" || status=1
        amd64_run "$debian" "Debian sid x86_64 (chroot)" "$version" "" "$floor" || status=1
    done
    return $status
}

# arm64_run ROOT LABEL VERSION: the chosen set on the root's CPython VERSION
# with the newest PySide6.
arm64_run() {
    local debian=$1 label=$2 version=$3 status=0
    local tag=cp${version/./} wheel
    wheel=$(ls "$dist"/tivok_lazy-*-$tag-*manylinux_2_28_aarch64.whl)
    # Installed by the host's pip into a folder for the root's interpreter.
    local site=$work/$(basename "$debian")-$tag-site
    rm -rf "$site"
    "$python" -m pip install --quiet --only-binary=:all: $(platform_tags aarch64 "$(glibc_minor "$debian")") \
        --python-version "$version" --implementation cp \
        --target "$site" -r "$work/requirements.txt" "$standin" "$wheel"
    # The interpreter as tests start it (sys.executable): a script that runs
    # the emulator, with the installs on the path of every child.
    local wrapper=$work/$(basename "$debian")-$tag-python
    cat > "$wrapper" <<WRAPPER
#!/bin/sh
PYTHONPATH="\${PYTHONPATH:+\$PYTHONPATH:}$site" exec qemu-aarch64-static -L "$debian" "$debian/usr/bin/python$version" "\$@"
WRAPPER
    chmod +x "$wrapper"
    cat > "$site/sitecustomize.py" <<SITE
import sys
sys.executable = "$wrapper"
SITE
    local suite=$work/$(basename "$debian")-$tag-suite log=$work/$(basename "$debian")-$tag.log
    copy_suite "$suite"
    local pyside6
    pyside6=$("$wrapper" -c 'import PySide6; print(PySide6.__version__)')
    echo "== $label: $("$wrapper" -VV), PySide6 $pyside6"
    (cd "$suite" && QT_QPA_PLATFORM=offscreen "$wrapper" platform-smoke.py "$site") || status=1
    (cd "$suite" && QT_QPA_PLATFORM=offscreen "$wrapper" -m pytest -p no:cacheprovider -q $arm64_tests) \
        | tee "$log" || status=1
    summary+=("$label, CPython $version, PySide6 $pyside6, $(echo $arm64_tests | wc -w) test files: $(result_of "$log")")
    return $status
}

arm64() {
    local debian=$work/debian13-arm64
    PYTHON=$python "$root/tools/debian-root.sh" arm64 "$debian"
    arm64_run "$debian" "Debian 13 arm64 (qemu-aarch64-static)" 3.13
}

sid-arm64() {
    local debian=$work/sid-arm64
    "$root/tools/debian-root.sh" amd64 "$work/sid-amd64" sid
    PYTHON=$python AMD64_ROOT=$work/sid-amd64 "$root/tools/debian-root.sh" arm64 "$debian" sid
    arm64_run "$debian" "Debian sid arm64 (qemu-aarch64-static)" "$sid_arm64_version"
}

systems=("$@")
[ ${#systems[@]} -gt 0 ] || systems=(amd64 arm64 sid-amd64 sid-arm64)
status=0
for system in "${systems[@]}"; do
    case $system in
    amd64 | arm64 | sid-amd64 | sid-arm64) "$system" || status=1 ;;
    *) echo "test-platforms: no such system: $system" >&2; exit 2 ;;
    esac
done
echo "== test-platforms: $( [ $status = 0 ] && echo passed || echo FAILED ) in $(( $(date +%s) - started )) s"
printf '   %s\n' "${summary[@]}"
exit $status
