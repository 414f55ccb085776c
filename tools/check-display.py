"""Stops `make demo` with a clear message when a window cannot open.

Usage: python tools/check-display.py     (exit status 1 when it stops)

With a display (DISPLAY set, no Wayland, no other QT_QPA_PLATFORM), Qt loads
its xcb platform plugin, which needs X libraries that a desktop system has
but a server or a container often lacks; Qt then aborts with a message that
names one of them.  This lists every library the plugin cannot find (as the
dynamic loader resolves it, through `ldd`) and the Debian/Ubuntu packages
that provide them.  Without a display there is nothing to check: the demo
runs on Qt's offscreen platform.
"""

import os
import re
import subprocess
import sys
from pathlib import Path

# Packages whose names do not follow from the library's name.
PACKAGE_OF = {
    "libglib-2.0.so.0": "libglib2.0-0",
    "libgthread-2.0.so.0": "libglib2.0-0",
}


def debian_package(soname):
    """libxcb-icccm.so.4 -> libxcb-icccm4, libxkbcommon-x11.so.0 ->
    libxkbcommon-x11-0: Debian's names for shared-library packages."""
    if soname in PACKAGE_OF:
        return PACKAGE_OF[soname]
    stem, _, version = soname.partition(".so.")
    stem = stem.lower()
    return f"{stem}-{version}" if stem[-1].isdigit() else f"{stem}{version}"


def uses_xcb(environ):
    platform = environ.get("QT_QPA_PLATFORM", "")
    return (
        bool(environ.get("DISPLAY"))
        and not environ.get("WAYLAND_DISPLAY")
        and platform in ("", "xcb")
    )


def missing_libraries(plugin):
    listing = subprocess.run(
        ["ldd", str(plugin)], capture_output=True, text=True, check=True
    ).stdout
    return sorted(set(re.findall(r"^\s*(\S+) => not found", listing, re.MULTILINE)))


def main():
    if not uses_xcb(os.environ) or not sys.platform.startswith("linux"):
        return 0
    import PySide6

    plugin = Path(PySide6.__file__).parent / "Qt" / "plugins" / "platforms" / "libqxcb.so"
    missing = missing_libraries(plugin)
    if not missing:
        return 0
    packages = sorted({debian_package(name) for name in missing})
    print(
        f"A window needs Qt's xcb platform plugin, which cannot load here: "
        f"{', '.join(missing)} {'is' if len(missing) == 1 else 'are'} missing.\n"
        f"On Debian or Ubuntu install {'it' if len(packages) == 1 else 'them'} with\n\n"
        f"    sudo apt-get install {' '.join(packages)}\n\n"
        f"or run the demo without a window: QT_QPA_PLATFORM=offscreen make demo",
        file=sys.stderr,
    )
    return 1


if __name__ == "__main__":
    sys.exit(main())
