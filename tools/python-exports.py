#!/usr/bin/env python3
"""The names CPython 3.13 exports, read from its headers.

Every function declared with PyAPI_FUNC and every variable declared with
PyAPI_DATA in the include folder (its cpython/ and internal/ folders too:
the same macros export from there) is a symbol of python313.dll on Windows
and of the interpreter on macOS.  The list is a superset of what any one
build exports (a few names are declared only for some platforms), which is
what a check of an extension module's imports needs: a name outside it is
not CPython's API at all.

Usage:
  tools/python-exports.py INCLUDE_DIR            the names, one a line
  tools/python-exports.py --def INCLUDE_DIR DLL  a module-definition file for
                                                 `zig dlltool` (DATA marked)
"""

import re
import sys
from pathlib import Path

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


def exports(include_dir):
    """{name: "FUNC" or "DATA"} for every declaration under include_dir."""
    found = {}
    for header in sorted(Path(include_dir).rglob("*.h")):
        text = _DIRECTIVE.sub("", _COMMENT.sub(" ", header.read_text(errors="replace")))
        for match in _MACRO.finditer(text):
            after = _balanced(text, match.end())
            declaration = text[after : text.index(";", after)]
            found[_declared_name(match.group(1), declaration)] = match.group(1)
    return found


def module_definition(names, dll):
    lines = [f"LIBRARY {dll}", "EXPORTS"]
    lines += [
        f"    {name} DATA" if kind == "DATA" else f"    {name}"
        for name, kind in sorted(names.items())
    ]
    return "\n".join(lines) + "\n"


def main(argv):
    if argv[:1] == ["--def"] and len(argv) == 3:
        sys.stdout.write(module_definition(exports(argv[1]), argv[2]))
    elif len(argv) == 1:
        sys.stdout.write("".join(f"{name}\n" for name in sorted(exports(argv[0]))))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
