"""Links the module for Windows and macOS with zig, and reads what the
results import: the link checks of tests/test_portability.py.

* Windows (x86_64-windows-gnu): against an import library for python313.dll
  that `zig dlltool` makes from the names the CPython headers export
  (`exports()`), with the headers' configuration for 64-bit Windows
  (tools/mingw/pyconfig.h).  The result is a real lazy.cp313-win_amd64.pyd.
* macOS (x86_64 and arm64): a shared library whose CPython symbols stay
  undefined (`-undefined dynamic_lookup`), as extension modules do there;
  the interpreter's own headers serve (their configuration is the same for
  the 64-bit macOS builds in everything the module reads).
* The platform-layer check (tools/platform-check.cpp) as a Windows program.

Both sides are read here without other tools: the import and export tables
of a PE file, the undefined symbols and libraries of a Mach-O file.
"""

import concurrent.futures
import os
import re
import shutil
import struct
import subprocess
import sysconfig
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SOURCES = sorted((ROOT / "src").rglob("*.cpp"))
# Optimised like the wheel: zig's debug mode would also link its own
# sanitizer runtime, which imports from ntdll.dll.  The warnings of the
# CMake build, as errors: a branch that leaves a parameter or a function
# unused on one platform shows here.  (tests/test_portability.py compiles
# with compile_all too, so that zig's cache serves the links that follow.)
FLAGS = [
    "-O2",
    "-std=c++20",
    "-fno-exceptions",
    "-fno-rtti",
    "-Wall",
    "-Wextra",
    "-Wno-missing-field-initializers",
    "-Werror",
]
# The module uses no part of the C++ library that is not in its headers
# (it is built without exceptions and RTTI), so it is linked without one:
# a call into it fails the link, and zig need not build libc++ for each
# target first, which costs minutes on a small machine.
NO_CXX_LIBRARY = "-nostdlib++"
DLL = "python313.dll"
WINDOWS = "x86_64-windows-gnu"
MACOS = ["x86_64-macos", "aarch64-macos"]
MACHO_CPU = {"x86_64-macos": 0x01000007, "aarch64-macos": 0x0100000C}


def zig():
    import ziglang

    return Path(ziglang.__file__).parent / "zig"


def zig_environment():
    """zig's caches in the build folder: a run never waits on the locks of
    another checkout's compiler in ~/.cache/zig."""
    cache = ROOT / "build" / "zig-cache"
    return dict(
        os.environ,
        ZIG_GLOBAL_CACHE_DIR=str(cache / "global"),
        ZIG_LOCAL_CACHE_DIR=str(cache / "local"),
    )


def run(command):
    result = subprocess.run(
        [str(part) for part in command],
        capture_output=True,
        text=True,
        timeout=1200,
        env=zig_environment(),
    )
    if result.returncode != 0:
        raise RuntimeError(
            f"{' '.join(map(str, command))} failed:\n{(result.stdout + result.stderr)[-3000:]}"
        )
    return result


def python_include():
    return Path(sysconfig.get_path("include"))


def windows_include(out):
    """The interpreter's headers with the Windows configuration in place of
    its own (Python.h includes "pyconfig.h" from its folder first)."""
    include = out / "include-windows"
    shutil.rmtree(include, ignore_errors=True)
    shutil.copytree(python_include(), include, ignore=shutil.ignore_patterns("pyconfig.h"))
    shutil.copy(ROOT / "tools" / "mingw" / "pyconfig.h", include / "pyconfig.h")
    return include


_COMMENT = re.compile(r"/\*.*?\*/|//[^\n]*", re.S)
_DIRECTIVE = re.compile(r"^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", re.M)
_MACRO = re.compile(r"\bPyAPI_(FUNC|DATA)\s*\(")
_IDENTIFIER = re.compile(r"[A-Za-z_]\w*")
_FUNCTION_POINTER = re.compile(r"\(\s*\*\s*([A-Za-z_]\w*)\s*\)")
# Attribute macros that may stand between the return type and the name.
_ATTRIBUTES = {
    "_Py_NO_RETURN",
    "Py_GCC_ATTRIBUTE",
    "Py_DEPRECATED",
    "_Py_NO_SANITIZE_THREAD",
    "Py_ALWAYS_INLINE",
    "const",
}


def _balanced(text, start):
    """The index just past the parenthesis that closes the one before `start`."""
    depth = 1
    for index in range(start, len(text)):
        if text[index] == "(":
            depth += 1
        elif text[index] == ")":
            depth -= 1
            if depth == 0:
                return index + 1
    raise ValueError("unbalanced parentheses")


def _declared_name(kind, declaration):
    """The name that a declaration after PyAPI_FUNC(...)/PyAPI_DATA(...) declares."""
    if kind == "DATA":
        # A pointer to a function: `int (*PyOS_InputHook)(void)`.
        pointer = _FUNCTION_POINTER.search(declaration)
        if pointer:
            return pointer.group(1)
        # `PyTypeObject PyType_Type`, `const unsigned char _Py_ctype_table[256]`,
        # and a few functions declared as data: `double _PyLong_Frexp(...)`.
        return _IDENTIFIER.findall(re.split(r"[\[(]", declaration, maxsplit=1)[0])[-1]
    position = 0
    while True:
        match = _IDENTIFIER.search(declaration, position)
        following = declaration[match.end() :].lstrip()
        if match.group() in _ATTRIBUTES:
            position = match.end()
            if following.startswith("("):
                position = _balanced(declaration, declaration.index("(", match.end()) + 1)
            continue
        if following.startswith("("):
            return match.group()
        # `(PyUnicode_GetLength)(...)`: the name in parentheses of its own.
        if following.startswith(")"):
            return match.group()
        position = match.end()


def exports():
    """{name: "FUNC" or "DATA"}: every function declared with PyAPI_FUNC and
    every variable declared with PyAPI_DATA in the interpreter's include
    folder (its cpython/ and internal/ folders too: the same macros export
    from there).  Each is a symbol of python313.dll on Windows and of the
    interpreter on macOS.  A superset of what any one build exports (a few
    names are declared only for some platforms), which is what a check of an
    extension module's imports needs: a name outside it is not CPython's API
    at all."""
    found = {}
    for header in sorted(python_include().rglob("*.h")):
        text = _DIRECTIVE.sub("", _COMMENT.sub(" ", header.read_text(errors="replace")))
        for match in _MACRO.finditer(text):
            after = _balanced(text, match.end())
            declaration = text[after : text.index(";", after)]
            found[_declared_name(match.group(1), declaration)] = match.group(1)
    return found


def import_library(out):
    definition = out / "python313.def"
    lines = [f"LIBRARY {DLL}", "EXPORTS"]
    lines += [
        f"    {name} {kind}" if kind == "DATA" else f"    {name}"
        for name, kind in sorted(exports().items())
    ]
    definition.write_text("\n".join(lines) + "\n")
    library = out / "libpython313.a"
    run([zig(), "dlltool", "-m", "i386:x86-64", "-d", definition, "-D", DLL, "-l", library])
    return library


def zig_cxx(target, *arguments):
    """Runs zig's C++ compiler (or linker) for `target`."""
    return run([zig(), "c++", "-target", target, *arguments])


def compile_all(target, include, out, sources=SOURCES, defines=()):
    objects = out / f"objects-{target}"
    objects.mkdir(parents=True, exist_ok=True)
    includes = ["-I", include] if include else []

    def one(source):
        target_object = objects / f"{source.stem}.o"
        zig_cxx(target, *FLAGS, *defines, *includes, "-c", source, "-o", target_object)
        return target_object

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        return list(pool.map(one, sources))


def link(target, output, objects, *options):
    """`objects` linked for `target` into `output`, without a C++ library."""
    zig_cxx(target, "-O2", NO_CXX_LIBRARY, *options, "-o", output, *objects)
    return output


def link_windows_library(out, objects, name="lazy.cp313-win_amd64.pyd"):
    """A DLL of `objects`, linked against python313.dll."""
    return link(WINDOWS, out / name, [*objects, import_library(out)], "-shared")


def link_windows(out):
    """lazy.cp313-win_amd64.pyd."""
    return link_windows_library(out, compile_all(WINDOWS, windows_include(out), out))


def link_macos_library(target, out, objects, name=None):
    """A shared library of `objects` for `target`, CPython left to the
    loader.  (A dylib: zig's linker makes no MH_BUNDLE files, and the
    interpreter's dlopen loads either.)"""
    library = out / (name or f"probe-{target}.dylib")
    return link(target, library, objects, "-shared", "-Wl,-undefined,dynamic_lookup")


def link_macos(target, out):
    """lazy.cpython-313-darwin.so for `target`."""
    objects = compile_all(target, python_include(), out)
    return link_macos_library(target, out, objects, f"lazy-{target}.cpython-313-darwin.so")


def platform_check(out, defines=()):
    """tools/platform-check.cpp with src/module/platform.cpp, for Windows."""
    name = "platform-check-generic" if defines else "platform-check"
    sources = [ROOT / "tools" / "platform-check.cpp", ROOT / "src" / "module" / "platform.cpp"]
    # (Compiled apart: without the C++ library, zig also leaves out its headers.)
    objects = compile_all(WINDOWS, None, out / name, sources, defines)
    return link(WINDOWS, out / f"{name}.exe", objects)


class _Image:
    """A PE32+ file, addressed by relative virtual address."""

    def __init__(self, path):
        self.data = data = Path(path).read_bytes()
        header = struct.unpack_from("<I", data, 0x3C)[0]
        if data[:2] != b"MZ" or data[header : header + 4] != b"PE\0\0":
            raise ValueError(f"{path} is not a PE file")
        sections, optional_size = struct.unpack_from("<H12xH", data, header + 6)
        optional = header + 24
        if struct.unpack_from("<H", data, optional)[0] != 0x20B:
            raise ValueError(f"{path} is not a 64-bit PE file")
        self.directories = optional + 112
        table = optional + optional_size
        self.sections = [
            struct.unpack_from("<8xIIII", data, table + 40 * i) for i in range(sections)
        ]

    def directory(self, index):
        return struct.unpack_from("<I", self.data, self.directories + 8 * index)[0]

    def offset(self, rva):
        for size, address, raw_size, raw in self.sections:
            if address <= rva < address + max(size, raw_size):
                return raw + rva - address
        raise ValueError(f"address {rva:#x} is in no section")

    def string(self, rva):
        start = self.offset(rva)
        return self.data[start : self.data.index(b"\0", start)].decode()


def pe_exports(path):
    image = _Image(path)
    directory = image.directory(0)
    if directory == 0:
        return []
    count, names = struct.unpack_from("<24xI4xI", image.data, image.offset(directory))
    return [
        image.string(struct.unpack_from("<I", image.data, image.offset(names) + 4 * i)[0])
        for i in range(count)
    ]


def pe_imports(path):
    """{DLL name: [imported names]}; an import by ordinal shows as "#N"."""
    image = _Image(path)
    imports = {}
    descriptor = image.offset(image.directory(1))
    while True:
        lookup, _, _, name, thunks = struct.unpack_from("<IIIII", image.data, descriptor)
        if name == 0:
            return imports
        names = imports.setdefault(image.string(name), [])
        entry = image.offset(lookup or thunks)
        while (value := struct.unpack_from("<Q", image.data, entry)[0]) != 0:
            names.append(
                f"#{value & 0xFFFF}" if value >> 63 else image.string((value & 0x7FFFFFFF) + 2)
            )
            entry += 8
        descriptor += 20


def macho_symbols(path):
    """(CPU type, libraries, {library or None: [undefined names]}) of a
    64-bit Mach-O file; None holds the names left to the loader to find
    anywhere (`-undefined dynamic_lookup`).  Names lose the leading "_" that
    Mach-O adds to C names."""
    data = Path(path).read_bytes()
    magic, cpu, _, _, commands = struct.unpack_from("<IiiII", data)
    if magic != 0xFEEDFACF:
        raise ValueError(f"{path} is not a 64-bit Mach-O file")
    libraries, symtab, command = [], None, 32
    for _ in range(commands):
        kind, size = struct.unpack_from("<II", data, command)
        if kind == 0x2:  # LC_SYMTAB
            symtab = struct.unpack_from("<IIII", data, command + 8)
        elif kind in (0xC, 0x80000018, 0x8000001F):  # LC_LOAD_DYLIB, _WEAK_, _REEXPORT_
            name = struct.unpack_from("<I", data, command + 8)[0]
            libraries.append(data[command + name : command + size].split(b"\0")[0].decode())
        command += size
    symbols_at, count, strings, _ = symtab
    undefined = {}
    for i in range(count):
        name_at, kind, _, description, _ = struct.unpack_from("<IBBHQ", data, symbols_at + 16 * i)
        # External (N_EXT), undefined (N_UNDF), not a debugging entry (N_STAB).
        if kind & 0xE0 == 0 and kind & 0x0E == 0 and kind & 0x01:
            start = strings + name_at
            name = data[start : data.index(b"\0", start)].decode()
            ordinal = description >> 8
            # 1..n: the library of that number; 0 (zig's) or 0xFE: any.
            library = libraries[ordinal - 1] if 0 < ordinal <= len(libraries) else None
            undefined.setdefault(library, []).append(name.removeprefix("_"))
    return cpu, libraries, undefined
