"""The PyInstaller hook names the modules that the module body imports.

A freezer finds imports by reading Python code, so the hook lists by hand
what the compiled body imports while it initialises.  Here the body runs in
a child whose import system answers every module it asks for with an empty
stand-in and records the name: the modules' own imports never run, so what
is recorded is the body's list, in its order.
"""

import runpy
from pathlib import Path

import _tivok_lazy_pyinstaller
from _subprocess import run

# Where PyInstaller finds it: in the folder the package names, installed from
# a wheel or in the checkout.
HOOK = Path(_tivok_lazy_pyinstaller.get_hook_dirs()[0]) / "hook-tivok.lazy.py"

RECORD_IMPORTS = """
import importlib.machinery
import importlib.util
import sys
import types


class StandIn(types.ModuleType):
    # Any name the body imports from it: a class of its own.
    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        value = type(name, (), {})
        setattr(self, name, value)
        return value


class Recorder:
    def __init__(self):
        self.names = []

    def find_spec(self, name, path=None, target=None):
        self.names.append(name)
        # A package, so that its submodules can be imported.
        return importlib.machinery.ModuleSpec(name, self, is_package=True)

    def create_module(self, spec):
        return StandIn(spec.name)

    def exec_module(self, module):
        pass


spec = importlib.util.find_spec("tivok.lazy")
module = importlib.util.module_from_spec(spec)
# The body takes a module that is already loaded from sys.modules, so only
# the import machinery's own modules stay: the interpreter's built-in
# private modules and the codecs it runs on.
for name in list(sys.modules):
    if not (name in ("sys", "builtins", "__main__", "marshal", "posix")
            or name.startswith(("_", "encodings"))):
        del sys.modules[name]
recorder = Recorder()
sys.meta_path.insert(0, recorder)
spec.loader.exec_module(module)
sys.meta_path.remove(recorder)
report(recorder.names)
"""


def test_hook_names_every_module_the_body_imports():
    recorded = run(RECORD_IMPORTS)
    # Parent packages (PySide6, tivok.material) are imported on the way to
    # their submodules; PyInstaller collects those by itself.
    imported = [
        name for name in recorded if not any(other.startswith(name + ".") for other in recorded)
    ]
    assert "tivok.material.component" in imported
    assert runpy.run_path(str(HOOK))["hiddenimports"] == imported
