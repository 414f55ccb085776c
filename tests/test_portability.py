"""The sources compile for the platforms users ship on.

zig's C++ compiler (the ziglang package of the dev extra) compiles every
source of the module for macOS on x86_64 and arm64 and for Windows on x86_64
(MinGW's headers), against this interpreter's CPython headers, with the
platform branches of src/module/platform.h and with its generic fallback.
A call into the operating system left outside that file fails to compile
for one of them.  Nothing is linked: no macOS or Windows CPython library is
at hand here, and MSVC itself is not among the compilers.
"""

import concurrent.futures
import os
import subprocess
import sysconfig
from pathlib import Path

import pytest
import ziglang  # the dev extra, which make test installs

pytestmark = pytest.mark.checkout

ROOT = Path(__file__).resolve().parent.parent
SOURCES = sorted((ROOT / "src").rglob("*.cpp"))
ZIG = Path(ziglang.__file__).parent / "zig"
# The warnings of the CMake build, as errors: a branch that leaves a
# parameter or a function unused on one platform shows here.
FLAGS = ["-std=c++20", "-fno-exceptions", "-fno-rtti", "-Wall", "-Wextra",
         "-Wno-missing-field-initializers", "-Werror"]


def compile_for(target, defines, out):
    def one(source):
        return subprocess.run(
            [ZIG, "c++", "-target", target, *FLAGS, *defines,
             "-I", sysconfig.get_path("include"),
             "-c", source, "-o", out / f"{source.stem}.o"],
            capture_output=True, text=True, timeout=600,
        )

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        return dict(zip(SOURCES, pool.map(one, SOURCES)))


@pytest.mark.parametrize("defines", [[], ["-DTIVOK_GENERIC_PLATFORM"]], ids=["platform", "generic"])
@pytest.mark.parametrize("target", ["x86_64-macos", "aarch64-macos", "x86_64-windows-gnu"])
def test_sources_compile_for(target, defines, tmp_path):
    assert SOURCES
    results = compile_for(target, defines, tmp_path)
    failures = {
        str(source.relative_to(ROOT)): (result.stdout + result.stderr)[-2000:]
        for source, result in results.items()
        if result.returncode != 0
    }
    assert failures == {}
    assert sorted(p.stem for p in tmp_path.glob("*.o")) == sorted(s.stem for s in SOURCES)


def test_a_call_outside_the_portability_file_fails_the_check(tmp_path):
    # What the check is for: glibc's pthread_getattr_np, called from a source
    # of the module, compiles on Linux and nowhere else.
    source = tmp_path / "stack.cpp"
    source.write_text(
        "#include <pthread.h>\n"
        "int probe() { pthread_attr_t a; return pthread_getattr_np(pthread_self(), &a); }\n"
    )
    for target, fails in [("x86_64-linux-gnu", False), ("x86_64-macos", True), ("x86_64-windows-gnu", True)]:
        result = subprocess.run(
            [ZIG, "c++", "-target", target, *FLAGS, "-c", source, "-o", tmp_path / "stack.o"],
            capture_output=True, text=True, timeout=600,
        )
        assert (result.returncode != 0) == fails, (target, result.stderr[-2000:])
        if fails:
            assert "pthread_getattr_np" in result.stderr
