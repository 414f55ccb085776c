"""Loading tivok.lazy: once per process, one interpreter, its namespace, and
what a failing module body leaves behind.

Everything here needs an interpreter in which the module has not been
loaded yet, so each test runs its code in a child process (tests/_subprocess.py).
"""

import importlib.util
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from _subprocess import ROOT, ChildFailed, run

# Where the module and the stand-in come from, in a checkout or installed:
# found as the import system finds them, without loading either.
LAZY_FILE = Path(importlib.util.find_spec("tivok.lazy").origin)
REAL_TIVOK = LAZY_FILE.parent
STANDIN_MATERIAL = Path(importlib.util.find_spec("tivok.material").submodule_search_locations[0])

# The module-level names in the order the body binds them (`__test__` last).
BOUND_NAMES = [
    "time",
    "Callable",
    "Optional",
    "QTimer",
    "QWidget",
    "QVBoxLayout",
    "QSizePolicy",
    "QFrame",
    "Component",
    "RenderContext",
    "RenderScheduler",
    "Scrollbar",
    "Box",
    "Container",
    "Stack",
    "Masonry",
    "Collapse",
    "Grid",
    "Section",
    "Paper",
    "Tabs",
    "Tab",
    "estimate_steps",
    "Lazy",
]

MODULE_ATTRIBUTES = {
    "__name__",
    "__doc__",
    "__package__",
    "__loader__",
    "__spec__",
    "__file__",
    "__builtins__",
}

REFUSED = (
    "ImportError: Interpreter change detected - this module can only be loaded "
    "into one interpreter per process."
)


def fake_material(tmp_path, edits):
    """A copy of the real tivok.material under tmp_path/tivok, changed by
    `edits` (file name -> text appended to it, or None to delete it).

    The fake `tivok` package keeps the real package directory on its
    __path__, so `tivok.lazy` still comes from the build.  Returns the
    directory to put first on sys.path and the original texts of the
    edited files, for a child that repairs the package.
    """
    package = tmp_path / "tivok"
    material = package / "material"
    shutil.copytree(STANDIN_MATERIAL, material, ignore=shutil.ignore_patterns("__pycache__"))
    (package / "__init__.py").write_text(f"__path__.append({str(REAL_TIVOK)!r})\n")
    originals = {}
    for name, text in edits.items():
        path = material / name
        originals[str(path)] = path.read_text()
        if text is None:
            path.unlink()
        else:
            path.write_text(originals[str(path)] + "\n" + text)
    return tmp_path, originals


def repair_code(originals):
    """Child code that puts the edited files back and forgets their modules."""
    return textwrap.dedent(f"""
        import importlib, sys
        for _path, _text in {originals!r}.items():
            with open(_path, "w") as _file:
                _file.write(_text)
            _stem = _path.rsplit("/", 1)[1].removesuffix(".py")
            sys.modules.pop("tivok.material." + _stem, None)
        importlib.invalidate_caches()
    """)


def test_reimport_and_reload_give_the_same_module_without_running_the_body():
    result = run("""
        import importlib, sys
        import tivok.lazy as first
        values = dict(vars(first))
        keys = list(vars(first))

        # The body imports tivok.material.tab; had it run again, the module
        # would be back in sys.modules.
        del sys.modules["tivok.lazy"], sys.modules["tivok.material.tab"]
        import tivok.lazy as second
        reimport_ran_body = "tivok.material.tab" in sys.modules

        sys.modules.pop("tivok.material.tab", None)
        reloaded = importlib.reload(first)
        reload_ran_body = "tivok.material.tab" in sys.modules

        # The import system refreshes its own attributes on reload.
        own = {"__spec__", "__loader__", "__file__", "__package__"}
        report({
            "same": second is first,
            "reloaded_same": reloaded is first,
            "reimport_ran_body": reimport_ran_body,
            "reload_ran_body": reload_ran_body,
            "keys_unchanged": list(vars(first)) == keys,
            "changed": [k for k, v in values.items() if k not in own and vars(first)[k] is not v],
        })
    """)
    assert result == {
        "same": True,
        "reloaded_same": True,
        "reimport_ran_body": False,
        "reload_ran_body": False,
        "keys_unchanged": True,
        "changed": [],
    }


def test_reimports_free_each_dropped_state_block_once():
    # The debug allocator stops the process at a block freed twice, or by
    # another allocator family than the one that made it; a re-import that
    # frees the state block the import system dropped must do neither.
    result = run(
        """
        import importlib, sys
        import tivok.lazy as first
        for _ in range(100):
            del sys.modules["tivok.lazy"]
            import tivok.lazy as again
            assert again is first
        importlib.reload(first)
        report(sys.modules["tivok.lazy"] is first)
    """,
        env={"PYTHONMALLOC": "debug"},
    )
    assert result is True


def test_namespace_holds_exactly_the_bound_names_in_binding_order():
    result = run("""
        import builtins, importlib, time, typing
        import PySide6.QtCore, PySide6.QtWidgets
        import tivok.lazy as m

        ns = vars(m)
        sources = {
            "time": time,
            "Callable": typing.Callable,
            "Optional": typing.Optional,
            "QTimer": PySide6.QtCore.QTimer,
        }
        for name in ("QWidget", "QVBoxLayout", "QSizePolicy", "QFrame"):
            sources[name] = getattr(PySide6.QtWidgets, name)
        for name in ("Component", "RenderContext", "RenderScheduler"):
            sources[name] = importlib.import_module("tivok.material.component").__dict__[name]
        modules = {"Scrollbar": "scroll_bar", "Box": "box", "Container": "container",
                   "Stack": "stack", "Masonry": "masonry", "Collapse": "collapse",
                   "Grid": "grid", "Section": "section", "Paper": "paper",
                   "Tabs": "tabs", "Tab": "tab"}
        for name, module in modules.items():
            sources[name] = getattr(importlib.import_module("tivok.material." + module), name)
        report({
            "keys": list(ns),
            "wrong_values": [n for n, v in sources.items() if ns[n] is not v],
            "test": [type(ns["__test__"]).__name__, len(ns["__test__"])],
            "doc_is_none": ns["__doc__"] is None,
            "builtins_is_module": ns["__builtins__"] is builtins,
            "name": ns["__name__"],
            "file_is_origin": ns["__file__"] == m.__spec__.origin,
            "loader_is_spec_loader": ns["__loader__"] is m.__spec__.loader,
            "package": ns["__package__"],
            "has_path": "__path__" in ns,
        })
    """)
    keys = result.pop("keys")
    assert set(keys[: len(MODULE_ATTRIBUTES)]) == MODULE_ATTRIBUTES
    assert keys[len(MODULE_ATTRIBUTES) :] == BOUND_NAMES + ["__test__"]
    assert result == {
        "wrong_values": [],
        "test": ["dict", 0],
        "doc_is_none": True,
        "builtins_is_module": True,
        "name": "tivok.lazy",
        "file_is_origin": True,
        "loader_is_spec_loader": True,
        "package": "tivok",
        "has_path": False,
    }


# Class-body lines of a ModuleSpec stand-in handed straight to the create step, and
# what the new module's dict then holds (or the error raised).
CREATE_SPECS = {
    "name-and-origin-only": ([], {"__loader__": None, "__package__": None}),
    "every-attribute": (
        ["loader = 'the loader'", "parent = 'elsewhere'", "submodule_search_locations = ['dir']"],
        {"__loader__": "the loader", "__package__": "elsewhere", "__path__": ["dir"]},
    ),
    "no-search-locations": (
        ["loader = None", "parent = 'tivok'", "submodule_search_locations = None"],
        {"__loader__": None, "__package__": "tivok"},
    ),
    "loader-lookup-raises": (
        ["@property", "def loader(self):", "    raise RuntimeError('no loader')"],
        ["RuntimeError", "no loader"],
    ),
}


@pytest.mark.parametrize("lines, expected", list(CREATE_SPECS.values()), ids=list(CREATE_SPECS))
def test_create_step_copies_the_spec_attributes(lines, expected):
    path = str(LAZY_FILE)
    spec_class = "class FakeModuleSpec:\n" + "".join(
        f"    {line}\n" for line in ["name = 'tivok.lazy'", f"origin = {path!r}", *lines]
    )
    result = run(
        spec_class
        + textwrap.dedent("""
        import _imp
        try:
            module = _imp.create_dynamic(FakeModuleSpec())
        except Exception as e:
            created, file_is_origin = [type(e).__name__, str(e)], None
        else:
            names = ("__loader__", "__package__", "__path__")
            created = {k: v for k, v in vars(module).items() if k in names}
            file_is_origin = module.__file__ == FakeModuleSpec.origin
        # Creating alone records no module: the real import makes its own.
        import tivok.lazy
        report([created, file_is_origin, tivok.lazy is not globals().get("module"),
                hasattr(tivok.lazy, "Lazy")])
        """)
    )
    file_is_origin = None if isinstance(expected, list) else True
    assert result == [expected, file_is_origin, True, True]


# The shared library's export is PyInit_lazy, which the import system looks
# up by the last part of the name: "lazy" and "<package>.lazy" are the other
# names it can be loaded under.
@pytest.mark.parametrize("name, package", [("lazy", ""), ("plugins.lazy", "plugins")])
@pytest.mark.parametrize("taken", [False, True], ids=["key-free", "key-taken"])
def test_loaded_under_another_name_it_also_enters_tivok_lazy(name, package, taken):
    path = str(LAZY_FILE)
    result = run(f"""
        import importlib, importlib.util, sys, types
        placeholder = types.ModuleType("placeholder")
        if {taken!r}:
            sys.modules["tivok.lazy"] = placeholder
        spec = importlib.util.spec_from_file_location({name!r}, {path!r})
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        entry = sys.modules["tivok.lazy"]
        # One module per process: importing tivok.lazy itself later finds it.
        del sys.modules["tivok.lazy"]
        report({{
            "name": module.__name__,
            "package": module.__package__,
            "function_module": module.estimate_steps.__module__,
            "class_module": module.Lazy.__module__,
            "entered": entry is module,
            "kept_placeholder": entry is placeholder,
            "later_import_same": importlib.import_module("tivok.lazy") is module,
        }})
    """)
    assert result == {
        "name": name,
        "package": package,
        "function_module": "tivok.lazy",
        "class_module": "tivok.lazy",
        "entered": not taken,
        "kept_placeholder": taken,
        "later_import_same": True,
    }


def upto(name):
    return BOUND_NAMES[: BOUND_NAMES.index(name) + 1]


# Appended to tab.py, the last module the body imports: each breaks the class
# statement that follows.
DROP_QWIDGET = """
import sys
del sys.modules["tivok.lazy"].__dict__["QWidget"]
"""

MRO_ENTRIES_LIST = """
import sys
class _NotAClass:
    def __mro_entries__(self, bases):
        return [object]
sys.modules["tivok.lazy"].QWidget = _NotAClass()
"""

NAMESPACE_REFUSES_INIT = """
import sys
class _Namespace(dict):
    def __setitem__(self, key, value):
        if key == "__init__":
            raise RuntimeError("no methods here")
        super().__setitem__(key, value)
class _Meta(type):
    @classmethod
    def __prepare__(mcs, name, bases):
        return _Namespace()
class _Base(metaclass=_Meta):
    pass
sys.modules["tivok.lazy"].QWidget = _Base
"""

# The import system itself calls super(); its modules get a global of their
# own, so that only the lookup in the builtins module comes up empty.
WITHOUT_SUPER = """
import builtins, _frozen_importlib, _frozen_importlib_external
_super = builtins.super
_frozen_importlib.super = _frozen_importlib_external.super = _super
del builtins.super
"""

LOOKUP_RAISES = """
del RenderScheduler
def __getattr__(name):
    if name == "RenderScheduler":
        raise RuntimeError("lookup failed")
    raise AttributeError(name)
"""

# (edits of the fake package, code run before the import and its repair,
# exception, message, line of the traceback entry, names bound before)
FAILURES = {
    "missing-name": (
        {"component.py": "del RenderScheduler"},
        "",
        "",
        "ImportError",
        "cannot import name RenderScheduler",
        13,
        upto("RenderContext"),
    ),
    "name-lookup-raises": (
        {"component.py": LOOKUP_RAISES},
        "",
        "",
        "ImportError",
        "cannot import name RenderScheduler",
        13,
        upto("RenderContext"),
    ),
    # The statement spans lines 13 to 16; the import itself reports its first.
    "missing-component": (
        {"component.py": None},
        "",
        "",
        "ModuleNotFoundError",
        "No module named 'tivok.material.component'",
        13,
        upto("QFrame"),
    ),
    "missing-scroll_bar": (
        {"scroll_bar.py": None},
        "",
        "",
        "ModuleNotFoundError",
        "No module named 'tivok.material.scroll_bar'",
        19,
        upto("RenderScheduler"),
    ),
    "missing-box": (
        {"box.py": None},
        "",
        "",
        "ModuleNotFoundError",
        "No module named 'tivok.material.box'",
        20,
        upto("Scrollbar"),
    ),
    "missing-tab": (
        {"tab.py": None},
        "",
        "",
        "ModuleNotFoundError",
        "No module named 'tivok.material.tab'",
        29,
        upto("Tabs"),
    ),
    "tab-raises": (
        {"tab.py": "raise ValueError('broken tab')"},
        "",
        "",
        "ValueError",
        "broken tab",
        29,
        upto("Tabs"),
    ),
    "class-without-QWidget": (
        {"tab.py": DROP_QWIDGET},
        "",
        "",
        "NameError",
        "name 'QWidget' is not defined",
        52,
        [n for n in upto("estimate_steps") if n != "QWidget"],
    ),
    "mro-entries-not-tuple": (
        {"tab.py": MRO_ENTRIES_LIST},
        "",
        "",
        "TypeError",
        "__mro_entries__ must return a tuple",
        52,
        upto("estimate_steps"),
    ),
    "init-store-fails": (
        {"tab.py": NAMESPACE_REFUSES_INIT},
        "",
        "",
        "RuntimeError",
        "no methods here",
        62,
        upto("estimate_steps"),
    ),
    "builtins-without-super": (
        {},
        WITHOUT_SUPER,
        "builtins.super = _super",
        "NameError",
        "name 'super' is not defined",
        1,
        [],
    ),
}


@pytest.mark.parametrize(
    "edits, before, repair, exc_type, message, line, bound_before",
    list(FAILURES.values()),
    ids=list(FAILURES),
)
def test_failing_statement_reports_its_line_and_a_later_import_runs_the_body_again(
    tmp_path, edits, before, repair, exc_type, message, line, bound_before
):
    path, originals = fake_material(tmp_path, edits)
    result = run(
        "import traceback\n"
        + before
        + """
try:
    import tivok.lazy
except Exception as e:
    error = e
else:
    raise SystemExit("the import should have failed")

entries = [(f.name, f.filename, f.lineno) for f in traceback.extract_tb(error.__traceback__)]
tb = error.__traceback__
while tb is not None and tb.tb_frame.f_code.co_name != "init tivok.lazy":
    tb = tb.tb_next
abandoned = tb.tb_frame.f_globals if tb is not None else {"__name__": None}
"""
        + repair
        + repair_code(originals)
        + """
import tivok.lazy as m
report({
    "error": [type(error).__name__, str(error)],
    "entries": [e for e in entries if e[0] == "init tivok.lazy"],
    "abandoned_name": abandoned["__name__"],
    "abandoned_bound": [k for k in abandoned if not k.startswith("__")],
    "new_module": vars(m) is not abandoned,
    "new_module_bound": [k for k in vars(m) if not k.startswith("__")],
    "globals_of_new": m.estimate_steps.__globals__ is vars(m),
})
""",
        path=[path],
    )
    assert result == {
        "error": [exc_type, message],
        "entries": [["init tivok.lazy", "dist\\tivok\\lazy.py", line]],
        "abandoned_name": "tivok.lazy",
        "abandoned_bound": bound_before,
        "new_module": True,
        "new_module_bound": BOUND_NAMES,
        "globals_of_new": True,
    }


def test_a_from_list_name_found_only_in_sys_modules_is_taken_from_there(tmp_path):
    stand_in = (
        "del RenderScheduler\n"
        "import sys, types\n"
        'sys.modules[__name__ + ".RenderScheduler"] = types.ModuleType("stand_in")\n'
    )
    path, _ = fake_material(tmp_path, {"component.py": stand_in})
    result = run(
        """
        import sys
        import tivok.lazy as m
        report(m.RenderScheduler is sys.modules["tivok.material.component.RenderScheduler"])
        """,
        path=[path],
    )
    assert result is True


SUBINTERPRETER_CODE = """
import os
try:
    import tivok.lazy
except BaseException as e:
    os.write({fd}, f"{{type(e).__name__}}: {{e}}".encode())
else:
    os.write({fd}, b"imported")
"""

# An isolated interpreter has its own GIL, and the module does not declare
# support for that, so the interpreter refuses it before the module's own
# check runs; the other kinds share the GIL and reach that check.
ISOLATED_REFUSED = "ImportError: module tivok.lazy does not support loading in subinterpreters"

KINDS = ["isolated", "legacy", "run_in_subinterp"]

# What a sub-interpreter that loads the module first does to PySide6, without
# the module: the PySide6 imports of the module's body, then its destruction.
PYSIDE6_ALONE = """
import sys
sub_code = '''
import typing
from PySide6.QtCore import QTimer
from PySide6.QtWidgets import QWidget, QVBoxLayout, QSizePolicy, QFrame
'''
if sys.argv[1] == "run_in_subinterp":
    import _testcapi
    _testcapi.run_in_subinterp(sub_code)
else:
    import _interpreters
    interp = _interpreters.create(sys.argv[1])
    _interpreters.exec(interp, sub_code)
    _interpreters.destroy(interp)
"""


def pyside6_alone_crashes(kind, runs=100):
    """The first of `runs` probes in which PySide6 alone, with no tivok
    module imported, crashes in a sub-interpreter of `kind`, or 0.  (PySide6
    6.12 does in some runs, more often on 3.14 and 3.15.)"""
    for attempt in range(1, runs + 1):
        probe = subprocess.run(
            [sys.executable, "-P", "-X", "faulthandler", "-c", PYSIDE6_ALONE, kind],
            capture_output=True,
            env={**os.environ, "QT_QPA_PLATFORM": "offscreen"},
            timeout=120,
        )
        if probe.returncode < 0:
            return attempt
    return 0


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("first", ["main", "main-failed", "fresh"])
def test_a_second_interpreter_is_refused(tmp_path, first, kind):
    if kind == "run_in_subinterp" and importlib.util.find_spec("_testcapi") is None:
        pytest.skip("this Python has no _testcapi")
    # A failed first import must record the interpreter all the same.
    path, originals = fake_material(
        tmp_path, {"component.py": "del RenderScheduler"} if first == "main-failed" else {}
    )
    code = (
        textwrap.dedent(f"""
        import os
        read_end, write_end = os.pipe()
        sub_code = {SUBINTERPRETER_CODE!r}.format(fd=write_end)
        if {first!r} == "main":
            import tivok.lazy
        elif {first!r} == "main-failed":
            try:
                import tivok.lazy
            except ImportError:
                pass
            else:
                raise SystemExit("the first import should have failed")

        if {kind!r} == "run_in_subinterp":
            import _testcapi
            _testcapi.run_in_subinterp(sub_code)
        else:
            import _interpreters
            interp = _interpreters.create({kind!r})
            _interpreters.exec(interp, sub_code)
            _interpreters.destroy(interp)
        os.close(write_end)
        sub = os.read(read_end, 4096).decode()
        """)
        + repair_code(originals)
        + textwrap.dedent("""
        try:
            import tivok.lazy
            main = tivok.lazy.estimate_steps(tivok.lazy.Box(1, 2, 3))
        except BaseException as e:
            main = f"{type(e).__name__}: {e}"
        report({"sub": sub, "main": main})
        """)
    )
    try:
        result = run(code, path=[path])
    except ChildFailed as failure:
        # Where the sub-interpreter imports PySide6, a crash is PySide6's own
        # only if a probe without the module crashes too.
        crashed_alone = first == "fresh" and failure.returncode < 0 and pyside6_alone_crashes(kind)
        if crashed_alone:
            pytest.skip(
                f"PySide6 alone crashes in a {kind} sub-interpreter "
                f"(probe {crashed_alone} without tivok.lazy ended by signal)"
            )
        raise
    if kind == "isolated":
        expected = {"sub": ISOLATED_REFUSED, "main": 3}
    elif first == "fresh":
        # Whichever interpreter loads the module first keeps it.
        expected = {"sub": "imported", "main": REFUSED}
    else:
        expected = {"sub": REFUSED, "main": 3}
    assert result == expected


# The two steps the import system runs, taken one by one after a failed
# import, with freed memory handed out again in between: nothing of the
# abandoned namespace may still be in use when the new one is set up.
RETRY_AFTER_FAILURE = """
import gc, importlib.util, sys, _imp
try:
    import tivok.lazy
except ImportError as e:
    error = str(e)
else:
    raise SystemExit("the import should have failed")
{repair}
gc.collect()
module = _imp.create_dynamic(importlib.util.find_spec("tivok.lazy"))
sys.modules["tivok.lazy"] = module
junk = [{{}} for _ in range(200)]
del junk
_imp.exec_dynamic(module)
report([error, module.estimate_steps(module.Box(1, 2, 3)), hasattr(module, "Lazy")])
"""

VALGRIND = [
    "valgrind",
    "--error-exitcode=99",
    "-q",
    f"--suppressions={ROOT / 'tests' / 'valgrind.supp'}",
]


@pytest.mark.parametrize(
    "checker",
    ["debug-allocator", pytest.param("valgrind", marks=pytest.mark.slow)],
)
def test_a_retry_after_a_failed_import_uses_nothing_of_the_abandoned_namespace(tmp_path, checker):
    if checker == "valgrind":
        if shutil.which("valgrind") is None:
            pytest.skip("valgrind is not installed")
        # The sanitizer run preloads its runtime, which valgrind cannot host.
        if "libasan" in os.environ.get("LD_PRELOAD", ""):
            pytest.skip("the sanitizer's runtime is loaded")
    path, originals = fake_material(tmp_path, {"component.py": "del RenderScheduler"})
    code = RETRY_AFTER_FAILURE.format(repair=repair_code(originals))
    if checker == "valgrind":
        result = run(
            code, path=[path], env={"PYTHONMALLOC": "malloc"}, prefix=VALGRIND, timeout=600
        )
    else:
        result = run(code, path=[path], env={"PYTHONMALLOC": "debug"})
    assert result == ["cannot import name RenderScheduler", 3, True]


# The class statement of the body, run with the same bases by Python itself
# (__build_class__) and by the module: what the bases resolve to, which
# metaclass is chosen, what __prepare__, the metaclass and __init_subclass__
# are given, and the class or the error that results.  The module's global
# QWidget is replaced from tab.py, the last module the body imports.
CLASS_PROTOCOL_PRELUDE = """
import sys, typing
EVENTS = []
# What Python's class statement stores that the module's leaves out: from
# 3.13 on the first line and the attributes set in methods; from 3.14 on the
# cell through which the annotation scope of __init__ reads the namespace.
EXTRAS = {"__firstlineno__", "__static_attributes__", "__classdictcell__"}

def names(classes):
    return [c.__name__ for c in classes]

class Recorder(dict):
    def __init__(self):
        self.order = []
    def __setitem__(self, key, value):
        self.order.append(key)
        super().__setitem__(key, value)

class Meta(type):
    @classmethod
    def __prepare__(mcs, name, bases, **kwargs):
        EVENTS.append(["prepare", mcs.__name__, name, names(bases), sorted(kwargs)])
        global NAMESPACE
        NAMESPACE = Recorder()
        return NAMESPACE
    def __new__(mcs, name, bases, ns, **kwargs):
        keys = sorted(k for k in ns if k not in EXTRAS)
        EVENTS.append(["new", mcs.__name__, name, names(bases), keys, sorted(kwargs)])
        return super().__new__(mcs, name, bases, ns)

class SubMeta(Meta):
    pass

class OtherMeta(type):
    pass

class RefusingMeta(type):
    @classmethod
    def __prepare__(mcs, name, bases):
        if name == "Lazy":
            raise LookupError("no namespace for " + name)
        return {}

class Base(metaclass=Meta):
    def __init_subclass__(cls, **kwargs):
        EVENTS.append(["init_subclass", cls.__name__, sorted(kwargs)])

class SubBase(metaclass=SubMeta):
    pass

class Other(metaclass=OtherMeta):
    pass

class Refused(metaclass=RefusingMeta):
    pass

class RefusesSubclasses:
    def __init_subclass__(cls):
        raise ValueError("no subclass " + cls.__name__)

class Entries:
    def __init__(self, result):
        self.result = result
    def __mro_entries__(self, bases):
        EVENTS.append(["mro_entries", [b is self for b in bases]])
        if isinstance(self.result, Exception):
            raise self.result
        return self.result

class ClassWithEntries(Base):
    def __mro_entries__(self, bases):
        EVENTS.append(["class asked"])
        return ()

T = typing.TypeVar("T")
"""

CLASS_PROTOCOL_RUN = """
CLASS_STATEMENT = '''
class Lazy(BASE):
    "The docstring."
    def __init__(self, root_component, fallback=None, onProgress=None, onFinished=None,
                 parent=None):
        pass
'''

def describe(cls):
    ns = vars(cls)
    return {
        "metaclass": type(cls).__name__,
        "bases": names(cls.__bases__),
        "mro": names(cls.__mro__),
        "orig_bases": [b is BASE for b in ns["__orig_bases__"]] if "__orig_bases__" in ns else None,
        "parameters": [str(p) for p in getattr(cls, "__parameters__", ())],
        "module": cls.__module__,
        "qualname": cls.__qualname__,
        "init": ns["__init__"].__qualname__,
    }

def outcome(make):
    EVENTS.clear()
    global NAMESPACE
    NAMESPACE = None
    try:
        cls = make()
    except Exception as e:
        result = ["error", type(e).__name__, str(e)]
    else:
        result = ["class", describe(cls)]
    return [result, list(EVENTS), NAMESPACE and [k for k in NAMESPACE.order if k not in EXTRAS]]

def python_statement():
    namespace = {"__name__": "tivok.lazy", "BASE": BASE}
    exec(CLASS_STATEMENT, namespace)
    return namespace["Lazy"]

def module_statement():
    import tivok.lazy
    return tivok.lazy.Lazy

python = outcome(python_statement)
module = outcome(module_statement)
report({"python": python, "module": module})
"""

SET_QWIDGET = "import sys, __main__\nsys.modules['tivok.lazy'].QWidget = __main__.BASE\n"

CLASS_BASES = {
    "class": "Base",
    "entries-one-class": "Entries((Base,))",
    "entries-two-classes": "Entries((Base, SubBase))",
    "entries-conflicting-metaclasses": "Entries((Base, Other))",
    "entries-nothing": "Entries(())",
    "entries-not-a-tuple": "Entries([Base])",
    "entries-raise": "Entries(KeyError('no entries'))",
    "class-with-entries-not-asked": "ClassWithEntries",
    "generic-alias": "typing.Generic[T]",
    "neither-class-nor-entries": "object()",
    "prepare-raises": "Refused",
    "init-subclass-raises": "RefusesSubclasses",
}


@pytest.mark.parametrize("base", list(CLASS_BASES.values()), ids=list(CLASS_BASES))
def test_the_class_statement_does_what_a_python_class_statement_does(tmp_path, base):
    path, _ = fake_material(tmp_path, {"tab.py": SET_QWIDGET})
    result = run(CLASS_PROTOCOL_PRELUDE + f"BASE = {base}\n" + CLASS_PROTOCOL_RUN, path=[path])
    (python, python_events, python_order) = result["python"]
    (module, module_events, module_order) = result["module"]
    assert module == python
    assert module_events == python_events
    if module_order is not None:
        # The entries in the order they are stored: __orig_bases__ (only when
        # a base was replaced) comes before __init__.
        replaced = ["__orig_bases__"] if "__orig_bases__" in python_order else []
        assert module_order == ["__module__", "__qualname__", "__doc__", *replaced, "__init__"]
        assert sorted(module_order) == sorted(python_order)


# Stand-ins for sys.modules["time"] while the body runs its `import time`.
TIME_SPEC_RAISES = """
class TimeModule(types.ModuleType):
    @property
    def __spec__(self):
        raise RuntimeError("no __spec__")
def make_entry():
    return TimeModule("time")
"""

TIME_INITIALIZING_RAISES = """
class FakeModuleSpec:
    @property
    def _initializing(self):
        raise RuntimeError("not known")
def make_entry():
    module = types.ModuleType("time")
    module.__spec__ = FakeModuleSpec()
    return module
"""

TIME_INITIALIZING = """
def make_entry():
    module = types.ModuleType("time")
    module.__spec__ = types.SimpleNamespace(_initializing=True)
    return module
"""

TIME_INITIALIZED = """
def make_entry():
    module = types.ModuleType("time")
    module.__spec__ = types.SimpleNamespace(_initializing=0)
    return module
"""

# (stand-in, times importlib takes and releases the module lock of "time":
# only a module being initialised is handed to the import function, once)
TIME_ENTRIES = {
    "__spec__-raises": (TIME_SPEC_RAISES, 0),
    "initializing-raises": (TIME_INITIALIZING_RAISES, 0),
    "initializing": (TIME_INITIALIZING, 1),
    "initialized": (TIME_INITIALIZED, 0),
}


@pytest.mark.parametrize("stand_in, lock_uses", list(TIME_ENTRIES.values()), ids=list(TIME_ENTRIES))
def test_import_time_takes_the_entry_of_sys_modules(stand_in, lock_uses):
    result = run(
        "import sys, types\n"
        + stand_in
        + """
import _frozen_importlib
locked = []
_lock_unlock_module = _frozen_importlib._lock_unlock_module
def counting(name):
    locked.append(name)
    return _lock_unlock_module(name)
_frozen_importlib._lock_unlock_module = counting
# Everything else the body imports is loaded first: PySide6 itself imports time.
import typing, PySide6.QtCore, PySide6.QtWidgets, tivok.material
real_time = sys.modules["time"]
entry = sys.modules["time"] = make_entry()
import tivok.lazy
sys.modules["time"] = real_time
report([tivok.lazy.time is entry, locked.count("time")])
"""
    )
    assert result == [True, lock_uses]


def test_a_retry_after_a_failed_import_looks_up_super_again(tmp_path):
    path, originals = fake_material(tmp_path, {"component.py": "del RenderScheduler"})
    result = run(
        """
import builtins, traceback, _frozen_importlib, _frozen_importlib_external
_super = builtins.super
_frozen_importlib.super = _frozen_importlib_external.super = _super
errors = []
def attempt():
    try:
        import tivok.lazy
    except Exception as e:
        entries = [f.lineno for f in traceback.extract_tb(e.__traceback__)
                   if f.name == "init tivok.lazy"]
        errors.append([type(e).__name__, str(e), entries])
attempt()
"""
        + repair_code(originals)
        + """
del builtins.super
attempt()
builtins.super = _super
attempt()
import tivok.lazy
report(errors + [hasattr(tivok.lazy, "Lazy")])
""",
        path=[path],
    )
    assert result == [
        ["ImportError", "cannot import name RenderScheduler", [13]],
        ["NameError", "name 'super' is not defined", [1]],
        True,
    ]


# A base whose `__mro_entries__` gives a class of a metaclass that nothing
# else holds once the namespace's store of `__qualname__` has changed that
# class's own class: the statement must hold the metaclass it calls, as
# Python's does (which then finds the bases' metaclasses in conflict).
FREED_METACLASS = """
import gc

def make_base():
    class Namespace(dict):
        def __setitem__(self, key, value):
            super().__setitem__(key, value)
            if key == "__qualname__" and TARGETS:
                TARGETS.pop().__class__ = OtherMeta
                gc.collect()

    class DoomedMeta(type):
        @classmethod
        def __prepare__(mcs, name, bases):
            return Namespace()

    TARGETS.append(DoomedMeta("X", (), {}))
    return Entries((TARGETS[0],))

TARGETS = []
BASE = make_base()
"""


@pytest.mark.parametrize("statement", ["python", "module"])
def test_the_class_statement_holds_its_metaclass(tmp_path, statement):
    path, _ = fake_material(tmp_path, {"tab.py": SET_QWIDGET})
    run_code = CLASS_PROTOCOL_RUN.split("python = outcome")[0]
    result = run(
        CLASS_PROTOCOL_PRELUDE
        + FREED_METACLASS
        + run_code
        + f"report(outcome({statement}_statement))\n",
        path=[path],
        env={"PYTHONMALLOC": "debug"},
    )
    assert result[0] == [
        "error",
        "TypeError",
        "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass "
        "of the metaclasses of all its bases",
    ]
    assert result[1] == [["mro_entries", [True]]]
