"""The distribution: the wheel and sdist we build, installed as a user would.

The wheel is built once per session (``pip wheel . --no-deps``; its CMake
build directory under build/ is reused between runs) and installed with its
dependencies from the package index into a fresh CPython 3.13 venv.
Everything the installed package is asked to do runs from a directory
outside the source tree, so that only the venv can provide ``tivok``.

Slow (a compile and a venv): deselect with ``-m "not slow"``.
"""

import email.parser
import fcntl
import json
import os
import re
import struct
import subprocess
import sys
import sysconfig
import tarfile
import textwrap
import tomllib
import zipfile
from pathlib import Path

import pytest

pytestmark = pytest.mark.slow

ROOT = Path(__file__).resolve().parent.parent
PYPROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())
PROJECT = PYPROJECT["project"]
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
MODULE_IN_WHEEL = f"tivok/lazy{EXT_SUFFIX}"


def run(args, *, cwd, timeout=900, env=None, check=True):
    environment = dict(os.environ, QT_QPA_PLATFORM="offscreen", **(env or {}))
    # The venv and the wheel must not be steered by the test environment.
    for name in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV", "PIP_REQUIRE_VIRTUALENV"):
        environment.pop(name, None)
    result = subprocess.run(
        [str(a) for a in args],
        cwd=cwd,
        env=environment,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    if check:
        assert result.returncode == 0, f"{args}\n{result.stdout[-3000:]}\n{result.stderr[-3000:]}"
    return result


def gnu_build_id(path):
    """The GNU build-id note of an ELF64 little-endian shared object, as hex.

    The linker computes it from the linked contents, and stripping and
    CMake's install step keep it: it names one link of the module.
    """
    data = Path(path).read_bytes()
    assert data[:6] == b"\x7fELF\x02\x01", f"{path} is not a 64-bit little-endian ELF file"
    (section_headers,) = struct.unpack_from("<Q", data, 0x28)
    entry_size, count = struct.unpack_from("<HH", data, 0x3A)
    for index in range(count):
        header = section_headers + index * entry_size
        (kind,) = struct.unpack_from("<I", data, header + 4)
        if kind != 7:  # SHT_NOTE
            continue
        offset, size = struct.unpack_from("<QQ", data, header + 0x18)
        position = offset
        while position + 12 <= offset + size:
            name_size, desc_size, note_type = struct.unpack_from("<III", data, position)
            name = data[position + 12 : position + 12 + name_size]
            desc = position + 12 + (name_size + 3) // 4 * 4
            if note_type == 3 and name == b"GNU\0":  # NT_GNU_BUILD_ID
                return data[desc : desc + desc_size].hex()
            position = desc + (desc_size + 3) // 4 * 4
    return None


def wheel_tag(wheel):
    return "-".join(wheel.name.removesuffix(".whl").split("-")[-3:])


@pytest.fixture(scope="session")
def wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("wheel")
    (ROOT / "build").mkdir(exist_ok=True)
    # Two test sessions at once would share the wheel's build directory.
    with open(ROOT / "build" / ".wheel-build.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        run([sys.executable, "-m", "pip", "wheel", ROOT, "--no-deps", "-w", out], cwd=ROOT)
        (built,) = out.glob("tivok_lazy-*.whl")
        # Read the CMake output while no other build can replace it.
        template = PYPROJECT["tool"]["scikit-build"]["build-dir"]
        cmake_output = (
            ROOT / template.format(wheel_tag=wheel_tag(built)) / Path(MODULE_IN_WHEEL).name
        )
        built_id = gnu_build_id(cmake_output) if cmake_output.exists() else None
    return built, built_id


@pytest.fixture(scope="session")
def wheel_files(wheel):
    with zipfile.ZipFile(wheel[0]) as archive:
        return {name: archive.read(name) for name in archive.namelist()}


def base_python():
    """A CPython 3.13 that is not a venv: this venv's base, else pyenv's."""
    candidates = [getattr(sys, "_base_executable", None), sys.executable]
    finder = run([ROOT / "tools" / "find-python313.sh"], cwd=ROOT, check=False)
    candidates.append(finder.stdout.strip())
    for candidate in filter(None, candidates):
        probe = run(
            [
                candidate,
                "-c",
                "import sys; print(sys.version_info[:2] == (3, 13) and sys.prefix == sys.base_prefix)",
            ],
            cwd=ROOT,
            check=False,
        )
        if probe.stdout.strip() == "True":
            return candidate
    pytest.fail(f"no base CPython 3.13 among {candidates}")


@pytest.fixture(scope="session")
def venv(tmp_path_factory, wheel):
    home = tmp_path_factory.mktemp("venv")
    run([base_python(), "-m", "venv", home], cwd=home)
    python = home / "bin" / "python"
    run(
        [python, "-m", "pip", "install", "--quiet", "--disable-pip-version-check", wheel[0]],
        cwd=home,
    )
    return python


@pytest.fixture
def elsewhere(tmp_path):
    """A working directory outside the source tree."""
    assert not tmp_path.is_relative_to(ROOT)
    return tmp_path


# -- the wheel ---------------------------------------------------------------------


def test_wheel_contents(wheel_files):
    names = set(wheel_files)
    expected = {
        "tivok/__init__.py",
        "tivok/lazy.pyi",
        "tivok/py.typed",
        MODULE_IN_WHEEL,
        *(f"tivok/material/{p.name}" for p in (ROOT / "tivok" / "material").glob("*.py")),
    }
    if (ROOT / "tivok" / "demo.py").exists():
        expected.add("tivok/demo.py")
    assert expected <= names
    package_files = {n for n in names if not n.startswith("tivok_lazy-")}
    assert package_files == expected, "unexpected files in the wheel"
    assert not [n for n in names if "__pycache__" in n or n.endswith(".pyc")]
    assert wheel_files["tivok/lazy.pyi"] == (ROOT / "tivok" / "lazy.pyi").read_bytes()


def test_wheel_module_is_the_one_cmake_built_for_it(wheel, wheel_files, tmp_path):
    _, cmake_build_id = wheel
    shipped = tmp_path / Path(MODULE_IN_WHEEL).name
    shipped.write_bytes(wheel_files[MODULE_IN_WHEEL])
    shipped_id = gnu_build_id(shipped)
    assert shipped_id is not None, "the module carries no build-id"
    assert shipped_id == cmake_build_id, "the wheel's module is not the output of its CMake build"
    for in_place in (ROOT / "tivok").glob("lazy.*.so"):
        assert gnu_build_id(in_place) != shipped_id, (
            f"the wheel ships the in-place build {in_place}"
        )


def test_wheel_metadata(wheel, wheel_files):
    dist_info = f"tivok_lazy-{PROJECT['version']}.dist-info"
    metadata = email.parser.Parser().parsestr(wheel_files[f"{dist_info}/METADATA"].decode())
    assert metadata["Name"] == "tivok-lazy"
    assert metadata["Version"] == PROJECT["version"]
    assert metadata["Summary"] == PROJECT["description"]
    assert metadata["Requires-Python"] == ">=3.13"
    assert metadata["License-Expression"] == "MIT"
    classifiers = metadata.get_all("Classifier")
    for classifier in [
        "Programming Language :: Python :: 3.13",
        "Programming Language :: Python :: Implementation :: CPython",
        "Typing :: Typed",
    ]:
        assert classifier in classifiers
    requirements = metadata.get_all("Requires-Dist")
    assert [r for r in requirements if "extra ==" not in r] == PROJECT["dependencies"]
    assert re.match(r"PySide6", PROJECT["dependencies"][0])
    assert metadata["Description-Content-Type"] == "text/markdown"
    assert metadata.get_payload() == (ROOT / "README.md").read_text()

    wheel_info = email.parser.Parser().parsestr(wheel_files[f"{dist_info}/WHEEL"].decode())
    assert wheel_info["Root-Is-Purelib"] == "false"
    assert wheel_info.get_all("Tag") == [wheel_tag(wheel[0])]
    assert wheel_tag(wheel[0]).startswith("cp313-cp313-")


# -- the sdist ---------------------------------------------------------------------


def test_sdist_builds_the_same_wheel(tmp_path, wheel_files):
    pytest.importorskip("build", reason="`build` is part of the dev extra (make test installs it)")
    out = tmp_path / "dist"
    # Builds the sdist, then the wheel from the unpacked sdist: the sdist must
    # hold everything a build needs.
    run([sys.executable, "-m", "build", "--outdir", out, ROOT], cwd=ROOT)
    (sdist,) = out.glob("tivok_lazy-*.tar.gz")
    (built,) = out.glob("tivok_lazy-*.whl")

    prefix = f"tivok_lazy-{PROJECT['version']}/"
    with tarfile.open(sdist) as archive:
        members = {m.name.removeprefix(prefix) for m in archive.getmembers() if m.isfile()}
    sources = {
        str(p.relative_to(ROOT)) for p in (ROOT / "src").rglob("*") if p.suffix in (".cpp", ".h")
    }
    assert sources and sources <= members
    for needed in [
        "pyproject.toml",
        "CMakeLists.txt",
        "README.md",
        "PKG-INFO",
        "tivok/lazy.pyi",
        "tivok/py.typed",
    ]:
        assert needed in members
    # Build output, the venv, demo screenshots, the in-place module, bytecode.
    unwanted = re.compile(r"^(build|\.venv|demo-output)/|^tivok/lazy\..*\.so$|(^|/)__pycache__/")
    assert not [m for m in members if unwanted.search(m)]

    with zipfile.ZipFile(built) as archive:
        assert set(archive.namelist()) == set(wheel_files)


# -- installed in a fresh venv -----------------------------------------------------

INSTALLED_CHECK = textwrap.dedent(
    """
    import json, sys, time
    from PySide6.QtWidgets import QApplication, QLabel
    import tivok.lazy, tivok.material
    from tivok.lazy import Lazy, estimate_steps
    from tivok.material.box import Box
    from tivok.material.label import Label
    from tivok.material.stack import Stack

    app = QApplication([])
    tree = Box(Stack(Label("a"), Label("b")), Label("c"), Label("d"))
    events = []
    fallback = QLabel("Loading...")
    widget = Lazy(
        tree,
        fallback=fallback,
        onProgress=lambda done, total: events.append([done, total]),
        onFinished=lambda: events.append("finished"),
    )
    widget.show()
    layout = widget.layout()
    frame = layout.itemAt(layout.count() - 1).widget()
    deadline = time.monotonic() + 30
    while frame.isHidden() and time.monotonic() < deadline:
        app.processEvents()
        time.sleep(0.002)
    print(json.dumps({
        "lazy": tivok.lazy.__file__,
        "material": tivok.material.__file__,
        "prefix": sys.prefix,
        "steps": estimate_steps(tree),
        "events": events,
        "fallback_hidden": fallback.isHidden(),
        "revealed": not frame.isHidden(),
    }))
    """
)


def test_installed_package_works_outside_the_source_tree(venv, elsewhere):
    result = run([venv, "-I", "-c", INSTALLED_CHECK], cwd=elsewhere, timeout=120)
    report = json.loads(result.stdout.splitlines()[-1])
    home = venv.parent.parent
    assert Path(report["prefix"]) == home
    for module in ("lazy", "material"):
        assert Path(report[module]).is_relative_to(home), report[module]
    assert Path(report["lazy"]).name == Path(MODULE_IN_WHEEL).name
    assert report["steps"] == 5
    # Progress comes at most once per event-loop turn; the last report is complete.
    assert report["events"][-2:] == [[5, 5], "finished"]
    assert report["fallback_hidden"] and report["revealed"]


def test_demo_runs_offscreen_from_the_wheel(venv, elsewhere):
    if not (ROOT / "tivok" / "demo.py").exists():
        pytest.skip("tivok/demo.py does not exist, so the wheel has no demo to run")
    result = run([venv, "-I", "-m", "tivok.demo", "--offscreen"], cwd=elsewhere, timeout=300)
    output = result.stdout + result.stderr
    assert "Traceback" not in output, output[-3000:]
    for shot in ("loading.png", "revealed.png"):
        path = elsewhere / "demo-output" / shot
        assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n", path


def test_type_checker_finds_the_installed_stubs(venv, elsewhere, tmp_path_factory):
    pytest.importorskip("mypy", reason="mypy is part of the dev extra (make test installs it)")
    sample = elsewhere / "sample.py"
    sample.write_text(
        textwrap.dedent(
            """\
            from tivok.lazy import Lazy, estimate_steps
            from tivok.material.component import Component

            def page(root: Component) -> Lazy:
                reveal_type(estimate_steps(root))
                return Lazy(root, onFinished=estimate_steps)
            """
        )
    )
    cache = tmp_path_factory.mktemp("mypy-cache")
    # This venv's mypy, resolving imports in the fresh venv (PEP 561).
    result = run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--python-executable",
            venv,
            "--cache-dir",
            cache,
            "--no-error-summary",
            sample,
        ],
        cwd=elsewhere,
        check=False,
        timeout=300,
    )
    lines = [line.split(": ", 1)[1] for line in result.stdout.splitlines()]
    assert result.returncode == 1, result.stdout + result.stderr
    assert [line.replace("builtins.", "") for line in lines[:1]] == ['note: Revealed type is "int"']
    assert len(lines) == 2 and lines[1].startswith('error: Argument "onFinished" to "Lazy"'), lines
