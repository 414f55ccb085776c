"""The module builds and links for the platforms users ship on.

zig's C++ compiler (the ziglang package of the dist dependency group) compiles every
source of the module for macOS on x86_64 and arm64 and for Windows on x86_64
(MinGW's headers), against this interpreter's CPython headers, with the
platform branches of src/module/platform.h and with its generic fallback.
A call into the operating system left outside that file fails to compile
for one of them.

Then tools/link-check.py links it: a Windows .pyd against an import library
for python313.dll made from the names the headers export, which may import
nothing but CPython's API, KERNEL32 and the Universal C Runtime; macOS
libraries for both architectures, whose every symbol left to the loader is
CPython's.  The Windows branch of the platform layer runs under wine.  No
macOS or Windows interpreter is at hand here: the module itself is not
loaded on either.
"""

import importlib.util
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

pytestmark = pytest.mark.checkout
pytest.importorskip(
    "ziglang", reason="zig comes with the dist dependency group (make test installs it)"
)

ROOT = Path(__file__).resolve().parent.parent

_spec = importlib.util.spec_from_file_location("link_check", ROOT / "tools" / "link-check.py")
link_check = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(link_check)
SOURCES = link_check.SOURCES


@pytest.mark.parametrize("defines", [[], ["-DTIVOK_GENERIC_PLATFORM"]], ids=["platform", "generic"])
@pytest.mark.parametrize("target", ["x86_64-macos", "aarch64-macos", "x86_64-windows-gnu"])
def test_sources_compile_for(target, defines, tmp_path):
    # A source that fails raises, with the compiler's output.
    objects = link_check.compile_all(target, link_check.python_include(), tmp_path, defines=defines)
    assert SOURCES and sorted(o.name for o in objects if o.is_file()) == sorted(
        f"{s.stem}.o" for s in SOURCES
    )


def test_a_call_outside_the_portability_file_fails_the_check(tmp_path):
    # What the check is for: glibc's pthread_getattr_np, called from a source
    # of the module, compiles on Linux and nowhere else.
    source = tmp_path / "stack.cpp"
    source.write_text(
        "#include <pthread.h>\n"
        "int probe() { pthread_attr_t a; return pthread_getattr_np(pthread_self(), &a); }\n"
    )
    assert link_check.compile_all("x86_64-linux-gnu", None, tmp_path, [source])
    for target in ["x86_64-macos", "x86_64-windows-gnu"]:
        with pytest.raises(RuntimeError, match="pthread_getattr_np"):
            link_check.compile_all(target, None, tmp_path, [source])


@pytest.fixture(scope="module")
def python_api():
    names = link_check.exports()
    # What the module calls, and what no header declares.
    assert {"PyModuleDef_Init", "PyExc_TypeError", "PyType_Type"} <= names.keys()
    assert "PyInit_lazy" not in names and "pthread_getattr_np" not in names
    return names


@pytest.fixture(scope="module")
def link_folder(tmp_path_factory):
    return tmp_path_factory.mktemp("link")


# The C runtime of CPython 3.13 on Windows is the Universal C Runtime, which
# programs import through its api-ms-win-crt-* sets.
def windows_runtime(dll):
    return (
        dll == "KERNEL32.dll" or re.fullmatch(r"api-ms-win-crt-[a-z]+-l1-1-0\.dll", dll) is not None
    )


# One worker links every Windows program: the first link builds MinGW's C
# runtime into zig's cache (minutes on a small machine), and a second worker
# would only wait on its lock.  The wine tests also share their prefix.
@pytest.mark.xdist_group("windows")
def test_windows_module_imports_only_cpython_kernel32_and_the_c_runtime(python_api, link_folder):
    module = link_check.link_windows(link_folder)
    assert link_check.pe_exports(module) == ["PyInit_lazy"]
    imports = link_check.pe_imports(module)
    assert [dll for dll in imports if dll != link_check.DLL and not windows_runtime(dll)] == []
    assert imports[link_check.DLL] and set(imports[link_check.DLL]) <= python_api.keys()


@pytest.mark.parametrize("target", link_check.MACOS)
def test_macos_module_leaves_only_cpython_to_the_loader(target, python_api, link_folder):
    module = link_check.link_macos(target, link_folder)
    cpu, libraries, undefined = link_check.macho_symbols(module)
    assert cpu == link_check.MACHO_CPU[target]
    assert libraries == ["/usr/lib/libSystem.B.dylib"]
    assert undefined[None] and set(undefined[None]) - python_api.keys() == set()


# An object that calls a function CPython does not export, linked alone.
NOT_THE_API = 'extern "C" int PyObject_NotInTheHeaders(void);\nextern "C" int probe(void) { return PyObject_NotInTheHeaders(); }\n'


@pytest.mark.parametrize(
    "target",
    [pytest.param(link_check.WINDOWS, marks=pytest.mark.xdist_group("windows")), *link_check.MACOS],
)
def test_a_call_outside_the_api_fails_the_link_check(target, python_api, tmp_path):
    source = tmp_path / "probe.cpp"
    source.write_text(NOT_THE_API)
    (probe,) = link_check.compile_all(target, link_check.python_include(), tmp_path, [source])
    if target == link_check.WINDOWS:
        with pytest.raises(RuntimeError, match="PyObject_NotInTheHeaders"):
            link_check.link_windows_library(tmp_path, [probe])
    else:
        library = link_check.link_macos_library(target, tmp_path, [probe])
        _, _, undefined = link_check.macho_symbols(library)
        assert set(undefined[None]) - python_api.keys() == {"PyObject_NotInTheHeaders"}


@pytest.fixture(scope="session")
def wine_prefix(tmp_path_factory):
    # Outside the checkout: a prefix links its drive Z: to /, which a walk
    # of the tree (the sdist's) would follow.
    return tmp_path_factory.mktemp("wine-prefix")


def platform_check_output(program, prefix):
    wine = shutil.which("wine")
    if wine is None:
        pytest.skip("wine is not installed (Debian package wine; .ci/run installs it)")
    reserve = re.search(
        r"kStackReserve = (\d+) \* 1024;",
        (ROOT / "src" / "estimate" / "levels.cpp").read_text(),
    )
    result = subprocess.run(
        [wine, program, str(int(reserve.group(1)) * 1024)],
        capture_output=True,
        text=True,
        timeout=600,
        env=dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all", DISPLAY=""),
    )
    return result.returncode, result.stdout.splitlines()


THREADS = ["64 KiB thread", "1 MiB thread", "8 MiB thread"]
STACK = ["bounds found", "inside the reservation"]
CHECKS = [f"main thread: {check}" for check in [*STACK, "recursion to the floor"]] + [
    f"{thread}: {check}"
    for thread in THREADS
    for check in ["started", *STACK, "at least the requested size", "recursion to the floor"]
]


@pytest.mark.xdist_group("windows")
def test_windows_platform_layer_runs_under_wine(link_folder, wine_prefix):
    status, lines = platform_check_output(link_check.platform_check(link_folder), wine_prefix)
    assert (status, lines) == (0, [f"ok {check}" for check in CHECKS])


@pytest.mark.xdist_group("windows")
def test_the_wine_check_fails_without_stack_bounds(link_folder, wine_prefix):
    # The generic fallback knows no bounds: every "bounds found" must fail.
    status, lines = platform_check_output(
        link_check.platform_check(link_folder, ["-DTIVOK_GENERIC_PLATFORM"]), wine_prefix
    )
    assert status == 1
    assert [line for line in lines if line.startswith("FAILED")] == [
        f"FAILED {where}: bounds found: current_stack_bounds returned false"
        for where in ["main thread", *THREADS]
    ]
