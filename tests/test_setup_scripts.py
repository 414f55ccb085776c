"""The scripts that set up a fresh machine and build on it.

tools/find-python313.sh finds pyenv's 3.13 with pyenv off PATH: pyenv's
set-up usually lives in ~/.bashrc, which `bash .ci/run` and `make` do not
read, so the script looks in pyenv's root folder itself.  Each case runs it
with a PATH that holds no interpreter and a pyenv root of its own, whose
versions are links to the interpreter running the tests (3.13) or scripts
that are not one.

tools/build-wheel.sh, asked for the aarch64 wheel on a machine without its
cross-build's tools, names them, and skips that wheel when told to.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from _subprocess import ROOT

pytestmark = pytest.mark.checkout

FINDER = ROOT / "tools" / "find-python313.sh"
INTERPRETER = Path(os.path.realpath(sys.executable))
NOT_ONE = "#!/bin/sh\nexit 1\n"


def pyenv_root(folder, versions):
    """A pyenv root in `folder`: for each version, a python3.13 that is the
    real interpreter (None) or a script with the given text."""
    for version, script in versions.items():
        bin_folder = folder / "versions" / version / "bin"
        bin_folder.mkdir(parents=True)
        program = bin_folder / "python3.13"
        if script is None:
            program.symlink_to(INTERPRETER)
        else:
            program.write_text(script)
            program.chmod(0o755)
    return folder


def find(tmp_path, home, pyenv_root_variable=None):
    empty = tmp_path / "empty-bin"
    empty.mkdir(exist_ok=True)
    env = {"PATH": str(empty), "HOME": str(home)}
    if pyenv_root_variable is not None:
        env["PYENV_ROOT"] = str(pyenv_root_variable)
    return subprocess.run(["/bin/sh", FINDER], env=env, capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize(
    "versions, found",
    [
        ({"3.13.0": None}, "3.13.0"),
        # A 3.13 folder whose interpreter is not one is passed over.
        ({"3.13.0": NOT_ONE, "3.13.5": None}, "3.13.5"),
        ({"3.12.1": None, "3.13.2": None, "3.14.0": None}, "3.13.2"),
    ],
)
def test_finds_the_default_pyenv_root_without_pyenv(tmp_path, versions, found):
    home = tmp_path / "home"
    pyenv_root(home / ".pyenv", versions)
    result = find(tmp_path, home)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"{home}/.pyenv/versions/{found}/bin/python3.13\n"


def test_pyenv_root_names_the_folder(tmp_path):
    home = tmp_path / "home"
    pyenv_root(home / ".pyenv", {"3.13.0": None})
    chosen = pyenv_root(tmp_path / "chosen", {"3.13.1": None})
    result = find(tmp_path, home, chosen)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"{chosen}/versions/3.13.1/bin/python3.13\n"


def test_says_where_it_looked_when_there_is_none(tmp_path):
    home = tmp_path / "home"
    pyenv_root(home / ".pyenv", {"3.12.1": None, "3.13.0": NOT_ONE})
    result = find(tmp_path, home)
    assert result.returncode == 1
    assert result.stdout == ""
    assert f"{home}/.pyenv/versions" in result.stderr


# The wheel tag of the running interpreter, which the script builds for by
# default.
TAG = f"cp{sys.version_info.major}{sys.version_info.minor}"


def test_wheel_build_names_what_the_cross_build_lacks(tmp_path):
    pytest.importorskip("ziglang", reason="the script looks for zig first (the dist group)")
    # Only what the script runs before it checks; no qemu-aarch64-static.
    tools = tmp_path / "bin"
    tools.mkdir()
    for name in ("dirname", "mkdir", "uname"):
        (tools / name).symlink_to(shutil.which(name))
    out = tmp_path / "dist"
    env = {"PATH": str(tools), "PYTHON": sys.executable, "HOME": str(tmp_path)}
    script = [shutil.which("bash"), ROOT / "tools" / "build-wheel.sh"]
    for options, status in (([], 2), (["--skip-unbuildable"], 0)):
        result = subprocess.run(
            [*script, *options, out, "aarch64"], env=env, capture_output=True, text=True, timeout=60
        )
        assert result.returncode == status, result.stderr
        assert (
            f"no {TAG} aarch64 wheel: its cross-build needs qemu-aarch64-static"
            " (Debian package qemu-user-static)" in result.stderr
        )
        assert list(out.iterdir()) == []
