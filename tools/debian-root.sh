#!/usr/bin/env bash
# Makes a Debian root folder for running the module where users are: its own
# CPythons, the shared libraries PySide6's wheels load on Qt's offscreen
# platform, and what the tests start (valgrind, strace).  Made once and kept
# (a stamp file marks a finished root); make clean removes it.
#
# Usage: tools/debian-root.sh amd64|arm64 ROOT [SUITE]
# SUITE is trixie (Debian 13, the default; CPython 3.13) or sid (unstable;
# CPython 3.13, 3.14 and 3.15, each with its headers, which the wheels of
# each version are built against).
# PYTHON (arm64): a CPython 3.13 of the host.
#
# amd64 is a complete system for chroot.  arm64 runs only under
# qemu-aarch64-static -L ROOT: debootstrap's second stage would need the
# kernel to start arm64 programs by itself (a binfmt handler, which this
# script never registers), so the packages are unpacked with dpkg-deb -x
# instead of installed; that is all a program started by hand needs.
# arm64 also carries libpython3.13-dev, whose headers the aarch64 wheel is
# built against.
set -euo pipefail
arch=$1
root=$2
suite=${3:-trixie}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
[ -f "$root/.made" ] && exit 0

# trixie's names: libglib2.0-0t64 is what .ci/run calls libglib2.0-0.
packages="ca-certificates,libegl1,libgl1,libxkbcommon0,libfontconfig1,libfreetype6,libx11-6,libglib2.0-0t64,libdbus-1-3,fonts-dejavu-core"
case $suite in
trixie) pythons="3.13" ;;
sid) pythons="3.13 3.14 3.15" ;;
*) echo "debian-root: no such suite: $suite" >&2; exit 2 ;;
esac
for version in $pythons; do
    packages+=",python$version,python$version-venv"
    # The headers: arm64's for the aarch64 wheels; sid's amd64 ones for the
    # x86_64 wheels of the versions the host has no interpreter of.
    [ "$arch" = arm64 ] || [ "$suite" = sid ] && packages+=",libpython$version-dev"
done
command -v debootstrap >/dev/null || { echo "debian-root: needs debootstrap (Debian package debootstrap)" >&2; exit 2; }
# A root with something mounted in it (a run that was killed) is not removed.
if [ -d "$root" ] && grep -q " $(realpath "$root")/" /proc/mounts; then
    echo "debian-root: $root has folders mounted in it; unmount them first" >&2
    exit 1
fi
rm -rf "$root"
mkdir -p "$root"
case $arch in
amd64)
    debootstrap --variant=minbase --include="$packages,valgrind,strace" "$suite" "$root" "$mirror" >"$root.log" 2>&1 \
        || { tail -20 "$root.log" >&2; exit 1; }
    ;;
arm64)
    debootstrap --arch=arm64 --foreign --variant=minbase --include="$packages" \
        "$suite" "$root" "$mirror" >"$root.log" 2>&1 || { tail -20 "$root.log" >&2; exit 1; }
    for deb in "$root"/var/cache/apt/archives/*.deb; do
        dpkg-deb -x "$deb" "$root"
    done
    # What the packages' scripts would have done: the standard library's
    # byte code, compiled natively (one format for every release of a minor
    # version); without it every emulated start compiles it.  3.13's by the
    # host's CPython 3.13, the others' by the amd64 root of the same suite.
    "${PYTHON:?PYTHON must name a CPython 3.13}" -c 'import sys; assert sys.version_info[:2] == (3, 13)'
    "$PYTHON" -m compileall -q -j 0 "$root/usr/lib/python3.13" >/dev/null || true
    for version in $pythons; do
        [ "$version" = 3.13 ] && continue
        native=${AMD64_ROOT:?AMD64_ROOT must name the amd64 root of suite $suite}
        mkdir -p "$native/opt/arm64-stdlib"
        mount --bind "$root/usr/lib/python$version" "$native/opt/arm64-stdlib"
        chroot "$native" "python$version" -m compileall -q -j 0 -s /opt/arm64-stdlib -p "/usr/lib/python$version" /opt/arm64-stdlib >/dev/null || true
        umount "$native/opt/arm64-stdlib"
    done
    ;;
*)
    echo "usage: tools/debian-root.sh amd64|arm64 ROOT" >&2
    exit 2
    ;;
esac
touch "$root/.made"
