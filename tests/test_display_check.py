"""tools/check-display.py, which `make demo` runs first: with a display but
without the libraries of Qt's xcb platform plugin it must stop and name the
Debian packages to install; otherwise it must stay out of the way.

What is installed is asked of dpkg, independently of the dynamic loader
that the check itself asks.
"""

import importlib.util
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.checkout

ROOT = Path(__file__).resolve().parent.parent
SCRIPT = ROOT / "tools" / "check-display.py"
if not SCRIPT.exists():
    pytest.skip("needs the checkout's tools/check-display.py", allow_module_level=True)
# The packages beyond Qt's offscreen needs that a window needs on Debian 12.
WINDOW_PACKAGES = ["libxcb-cursor0", "libxcb-icccm4", "libxcb-keysyms1"]

spec = importlib.util.spec_from_file_location("check_display", SCRIPT)
check_display = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_display)


def check(**environment):
    env = {
        k: v
        for k, v in os.environ.items()
        if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")
    }
    return subprocess.run(
        [sys.executable, SCRIPT], capture_output=True, text=True, env=env | environment, timeout=60
    )


def installed(package):
    status = subprocess.run(
        ["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True
    )
    return status.returncode == 0 and status.stdout.endswith(" installed")


@pytest.mark.skipif(shutil.which("dpkg-query") is None, reason="needs a Debian-based system")
def test_with_a_display_names_the_missing_packages():
    result = check(DISPLAY=":99")
    missing = [p for p in WINDOW_PACKAGES if not installed(p)]
    if result.returncode == 0:
        assert missing == [] and result.stderr == ""
        return
    assert result.returncode == 1
    (command,) = re.findall(r"sudo apt-get install (.+)", result.stderr)
    named = command.split()
    assert set(missing) <= set(named), result.stderr
    assert not [p for p in named if installed(p)], result.stderr
    assert "QT_QPA_PLATFORM=offscreen make demo" in result.stderr


@pytest.mark.parametrize(
    "environment",
    [
        {},
        {"DISPLAY": ":99", "QT_QPA_PLATFORM": "offscreen"},
        {"DISPLAY": ":99", "WAYLAND_DISPLAY": "wayland-0"},
    ],
    ids=["no display", "offscreen asked for", "Wayland"],
)
def test_without_xcb_there_is_nothing_to_check(environment):
    result = check(**environment)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


@pytest.mark.parametrize(
    "soname, package",
    [
        ("libxcb-icccm.so.4", "libxcb-icccm4"),
        ("libxcb-cursor.so.0", "libxcb-cursor0"),
        ("libxkbcommon-x11.so.0", "libxkbcommon-x11-0"),
        ("libX11-xcb.so.1", "libx11-xcb1"),
        ("libdbus-1.so.3", "libdbus-1-3"),
        ("libglib-2.0.so.0", "libglib2.0-0"),
    ],
)
def test_debian_package_names(soname, package):
    assert check_display.debian_package(soname) == package
