"""The distributions, built and installed as a user would.

The module's wheel is the one `make wheel` builds (tools/build-wheel.sh: zig
c++ against glibc 2.28, tagged manylinux_2_28 by auditwheel), built once per
session; the stand-in component package (standin/) is a wheel of its own.
Both are installed with their dependencies from the package index into a
fresh CPython 3.13 venv.  Everything the installed packages are asked to do
runs from a directory outside the source tree, so that only the venv can
provide ``tivok``.

Slow (a compile and a few venvs): deselect with ``-m "not slow"``.
"""

import email.parser
import fcntl
import hashlib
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
from packaging.specifiers import SpecifierSet

import _waiting

# One worker runs them all: they share the wheel and the venvs they build.
pytestmark = [pytest.mark.slow, pytest.mark.checkout, pytest.mark.xdist_group("packaging")]

ROOT = Path(__file__).resolve().parent.parent
PYPROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())
PROJECT = PYPROJECT["project"]
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
MODULE_IN_WHEEL = f"tivok/lazy{EXT_SUFFIX}"
HOOKS = "_tivok_lazy_pyinstaller"
STANDIN = ROOT / "standin"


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
        run([ROOT / "tools" / "build-wheel.sh", out], cwd=ROOT, env={"PYTHON": sys.executable})
        (built,) = out.glob("tivok_lazy-*.whl")
        # Read the CMake output while no other build can replace it.
        cmake_output = ROOT / "build" / "manylinux" / "cmake" / Path(MODULE_IN_WHEEL).name
        built_id = gnu_build_id(cmake_output) if cmake_output.exists() else None
    return built, built_id


@pytest.fixture(scope="session")
def wheel_files(wheel):
    # (auditwheel's rewrite adds entries for the folders.)
    with zipfile.ZipFile(wheel[0]) as archive:
        return {name: archive.read(name) for name in archive.namelist() if not name.endswith("/")}


@pytest.fixture(scope="session")
def standin_wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("standin-wheel")
    run([sys.executable, "-m", "pip", "wheel", STANDIN, "--no-deps", "-w", out], cwd=ROOT)
    (built,) = out.glob("tivok_material_standin-*.whl")
    return built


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


def fresh_venv(home):
    run([base_python(), "-m", "venv", home], cwd=home)
    return home / "bin" / "python"


def pip_install(python, *requirements):
    run(
        [python, "-m", "pip", "install", "--quiet", "--disable-pip-version-check", *requirements],
        cwd=python.parent,
    )


def site_packages(python):
    purelib = run(
        [python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"], cwd=python.parent
    )
    return Path(purelib.stdout.strip())


@pytest.fixture(scope="session")
def venv(tmp_path_factory, wheel, standin_wheel):
    """A fresh venv with the module's wheel and the stand-in's."""
    python = fresh_venv(tmp_path_factory.mktemp("venv"))
    pip_install(python, wheel[0], standin_wheel)
    return python


@pytest.fixture
def elsewhere(tmp_path):
    """A working directory outside the source tree."""
    assert not tmp_path.is_relative_to(ROOT)
    return tmp_path


# -- the wheel ---------------------------------------------------------------------


def test_wheel_contents(wheel_files):
    # Within tivok/ only the module's own files: no __init__.py, nothing of
    # the component package that the `tivok` distribution provides.
    package_files = {n for n in wheel_files if not n.startswith("tivok_lazy-")}
    assert package_files == {
        "tivok/lazy.pyi",
        "tivok/py.typed",
        MODULE_IN_WHEEL,
        f"{HOOKS}/__init__.py",
        f"{HOOKS}/hook-tivok.lazy.py",
    }
    assert wheel_files["tivok/lazy.pyi"] == (ROOT / "tivok" / "lazy.pyi").read_bytes()


def test_standin_wheel_contents(standin_wheel):
    with zipfile.ZipFile(standin_wheel) as archive:
        names = {n for n in archive.namelist() if not n.startswith("tivok_material_standin-")}
    sources = STANDIN / "tivok"
    assert names == {
        str(p.relative_to(STANDIN))
        for p in [*sources.rglob("*.py"), *sources.rglob("py.typed")]
        if "__pycache__" not in p.parts
    }
    assert "tivok/__init__.py" not in names and "tivok/material/box.py" in names
    assert "tivok/material/py.typed" in names


def elf_needed(path):
    from elftools.elf.elffile import ELFFile  # auditwheel's dependency

    with open(path, "rb") as file:
        dynamic = ELFFile(file).get_section_by_name(".dynamic")
        return sorted(tag.needed for tag in dynamic.iter_tags() if tag.entry.d_tag == "DT_NEEDED")


def test_wheel_is_manylinux_without_libstdcxx(wheel, wheel_files, tmp_path):
    assert wheel_tag(wheel[0]) == "cp313-cp313-manylinux_2_28_x86_64"
    shown = run([sys.executable, "-m", "auditwheel", "show", wheel[0]], cwd=tmp_path)
    text = " ".join(shown.stdout.split())
    policies = re.findall(
        r'consistent with the following platform tag: "manylinux_2_(\d+)_x86_64"', text
    )
    assert policies and int(policies[0]) <= 28, text
    module = tmp_path / Path(MODULE_IN_WHEEL).name
    module.write_bytes(wheel_files[MODULE_IN_WHEEL])
    needed = elf_needed(module)
    assert "libc.so.6" in needed
    assert not [n for n in needed if "stdc++" in n or "c++" in n], needed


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
    # Exactly the versions built and tested, in both places.
    assert SpecifierSet(metadata["Requires-Python"]) == SpecifierSet(">=3.13,<3.16")
    assert metadata["License-Expression"] == "MIT"
    classifiers = metadata.get_all("Classifier")
    versions = [
        c for c in classifiers if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", c)
    ]
    assert versions == [f"Programming Language :: Python :: 3.{minor}" for minor in (13, 14, 15)]
    for classifier in [
        "Programming Language :: Python :: Implementation :: CPython",
        "Typing :: Typed",
    ]:
        assert classifier in classifiers
    requirements = metadata.get_all("Requires-Dist")
    assert [r for r in requirements if "extra ==" not in r] == PROJECT["dependencies"]
    assert re.match(r"PySide6", PROJECT["dependencies"][0])
    assert metadata["Description-Content-Type"] == "text/markdown"
    assert metadata.get_payload() == (ROOT / "README.md").read_text()
    assert wheel_files[f"{dist_info}/licenses/LICENSE"] == (ROOT / "LICENSE").read_bytes()
    entry_points = wheel_files[f"{dist_info}/entry_points.txt"].decode().split()
    assert entry_points == ["[pyinstaller40]", "hook-dirs", "=", f"{HOOKS}:get_hook_dirs"]

    wheel_info = email.parser.Parser().parsestr(wheel_files[f"{dist_info}/WHEEL"].decode())
    assert wheel_info["Root-Is-Purelib"] == "false"
    assert wheel_info.get_all("Tag") == [wheel_tag(wheel[0])]
    assert wheel_tag(wheel[0]).startswith("cp313-cp313-")


# -- the sdist ---------------------------------------------------------------------


def test_sdist_builds_the_same_wheel(tmp_path, wheel_files):
    pytest.importorskip("build", reason="`build` is in the dist group (make test installs it)")
    out = tmp_path / "dist"
    # Builds the sdist, then the wheel from the unpacked sdist with the
    # system's compiler: the sdist must hold everything a build needs.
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
        "LICENSE",
    ]:
        assert needed in members
    # Build output, the venv, demo screenshots, the in-place module, bytecode,
    # the stand-in distribution.
    unwanted = re.compile(
        r"^(build|\.venv|demo-output|standin)/|^tivok/lazy\..*\.so$|(^|/)__pycache__/"
    )
    assert not [m for m in members if unwanted.search(m)]

    with zipfile.ZipFile(built) as archive:
        assert set(archive.namelist()) - {n for n in archive.namelist() if n.endswith("/")} == set(
            wheel_files
        )


# -- installed in a fresh venv -----------------------------------------------------

# Both children wait with tests/_waiting.py, put in front of their code.
INSTALLED_CHECK = _waiting.source() + textwrap.dedent(
    """
    import json, sys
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
    wait_until(lambda: not frame.isHidden(), what="the reveal")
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


def test_demo_runs_offscreen_from_the_wheels(venv, elsewhere):
    result = run([venv, "-I", "-m", "tivok.demo", "--offscreen"], cwd=elsewhere, timeout=300)
    output = result.stdout + result.stderr
    assert "Traceback" not in output, output[-3000:]
    for shot in ("loading.png", "revealed.png"):
        path = elsewhere / "demo-output" / shot
        assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n", path


def test_type_checker_finds_the_installed_stubs(venv, elsewhere, tmp_path_factory):
    pytest.importorskip("mypy", reason="mypy is in the typing group (make test installs it)")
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


# -- the development checkout --------------------------------------------------------


def test_checkout_venv_imports_from_the_checkout(elsewhere):
    # After `make build` the checkout's venv sees the checkout from any
    # folder, with no PYTHONPATH: the module that the in-place build writes
    # (so each rebuild is what the next import loads) and the stand-in.
    python = ROOT / ".venv" / "bin" / "python"
    code = (
        "import json, tivok.lazy, tivok.material, tivok.demo\n"
        "print(json.dumps([m.__file__ for m in (tivok.lazy, tivok.material, tivok.demo)]))"
    )
    result = run([python, "-I", "-c", code], cwd=elsewhere, timeout=120)
    lazy, material, demo = map(Path, json.loads(result.stdout))
    assert lazy.parent == ROOT / "tivok" and lazy.name == Path(MODULE_IN_WHEEL).name
    assert material == STANDIN / "tivok" / "material" / "__init__.py"
    assert demo == STANDIN / "tivok" / "demo.py"


# -- beside another tivok distribution ------------------------------------------------

FAKE_TIVOK_INIT = '''"""A tivok distribution other than the stand-in."""
ORIGIN = "fake tivok"
'''


def file_digests(folder):
    return {
        str(p.relative_to(folder)): hashlib.sha256(p.read_bytes()).hexdigest()
        for p in sorted(folder.rglob("*"))
        if p.is_file() and "__pycache__" not in p.parts
    }


def test_wheel_installs_beside_another_tivok_package(tmp_path_factory, wheel, elsewhere):
    # A venv that already holds a `tivok` package of its own: an __init__.py
    # and a material/ (the stand-in's classes, each module marked).
    python = fresh_venv(tmp_path_factory.mktemp("beside"))
    package = site_packages(python) / "tivok"
    (package / "material").mkdir(parents=True)
    (package / "__init__.py").write_text(FAKE_TIVOK_INIT)
    for source in (STANDIN / "tivok" / "material").glob("*.py"):
        text = source.read_text() + "\nFAKE_TIVOK = True\n"
        (package / "material" / source.name).write_text(text)
    before = file_digests(package)

    pip_install(python, wheel[0])

    after = file_digests(package)
    assert {name: after.get(name) for name in before} == before, "the wheel changed files"
    assert set(after) - set(before) == {"lazy.pyi", "py.typed", Path(MODULE_IN_WHEEL).name}
    check = run(
        [
            python,
            "-I",
            "-c",
            textwrap.dedent(
                """
                import json
                import tivok, tivok.lazy, tivok.material.box
                from tivok.material.label import Label
                box = tivok.material.box.Box(Label("a"), Label("b"))
                print(json.dumps([
                    tivok.ORIGIN,
                    tivok.lazy.Box is tivok.material.box.Box,
                    tivok.material.box.FAKE_TIVOK,
                    tivok.lazy.estimate_steps(box),
                ]))
                """
            ),
        ],
        cwd=elsewhere,
        timeout=120,
    )
    assert json.loads(check.stdout) == ["fake tivok", True, True, 2]


# -- a frozen application ---------------------------------------------------------

FROZEN_APP = (
    _waiting.source()
    + """
import sys
from PySide6.QtWidgets import QApplication, QLabel
from tivok.lazy import Box, Lazy, Stack

app = QApplication(sys.argv)
done = []
widget = Lazy(Box(Stack(), Stack()), fallback=QLabel("Loading"),
              onProgress=lambda d, t: done.append(d))
widget.show()
frame = widget.layout().itemAt(widget.layout().count() - 1).widget()
wait_until(lambda: not frame.isHidden(), what="the reveal")
print("steps", done[-1:], "revealed", not frame.isHidden(), flush=True)
"""
)


def test_frozen_application_loads_and_reveals(venv, tmp_path):
    # The app imports nothing of tivok.material (it takes the classes from
    # tivok.lazy's namespace): every module of it that the extension imports
    # while it initialises reaches the bundle through the distribution's
    # PyInstaller hook alone.
    pip_install(venv, "pyinstaller")
    (tmp_path / "app.py").write_text(FROZEN_APP)
    # PyInstaller's cache of its own: the user's (~/.cache/pyinstaller) is
    # locked while another PyInstaller of the same user runs.
    run(
        [venv.parent / "pyinstaller", "--noconfirm", "--log-level", "WARN", "app.py"],
        cwd=tmp_path,
        timeout=900,
        env={"PYINSTALLER_CONFIG_DIR": str(tmp_path / "pyinstaller")},
    )
    frozen = run([tmp_path / "dist" / "app" / "app"], cwd=tmp_path, timeout=120, check=False)
    assert frozen.returncode == 0, frozen.stdout[-3000:] + frozen.stderr[-3000:]
    # The last progress report counts both steps.
    assert frozen.stdout.splitlines()[-1] == "steps [2] revealed True"
