"""The function objects and the class of tivok.lazy, seen from Python.

`estimate_steps` and `Lazy.__init__` are native function objects that must
describe themselves and behave like functions written in Python.  Where that
is the point, each check runs on the native function and on a Python twin:
a function or class written in Python with the same parameters, string
annotations and defaults.
"""

import builtins
import copy
import gc
import inspect
import pickle
import re
import sys
import types
import unicodedata
import weakref

import pytest
from PySide6.QtWidgets import QWidget

import _waiting
import tivok.lazy as lazy
from _python_lazy import PyLazy
from _subprocess import run
from tivok.lazy import Lazy, estimate_steps
from tivok.material.box import Box
from tivok.material.component import Component
from tivok.material.label import Label

ESTIMATE_STEPS_DOC = (
    "\n"
    "    - Box, Scrollbar: mỗi child -> 1 step trong job của nó.\n"
    "    - Nếu child cũng là Box/Scrollbar -> đệ quy.\n"
    "    "
)

LAZY_DOC = (
    "\n"
    "    RenderReact-style:\n"
    "    - Khi vừa chuyển sang page:\n"
    '        + Thấy placeholder: "Loading..." + progress bar.\n'
    "        + Nội dung thật được build dần dần nhưng đang ẩn.\n"
    "    - Khi build xong (done == total):\n"
    "        + Ẩn placeholder, show toàn bộ nội dung fully rendered.\n"
    "    "
)

SOURCE_PATH = "dist\\tivok\\lazy.py"


def py_estimate_steps(node: "Component") -> "int":
    """Python twin of estimate_steps (the signature and the kind of object)."""
    return 0


NATIVE_AND_PYTHON = pytest.mark.parametrize(
    "function", [estimate_steps, py_estimate_steps], ids=["native", "python"]
)


@pytest.fixture
def restore():
    """Puts back every writable attribute of the functions a test changes."""
    saved = []

    def keep(function):
        attributes = {
            name: getattr(function, name)
            for name in (
                "__name__",
                "__qualname__",
                "__module__",
                "__doc__",
                "__defaults__",
                "__kwdefaults__",
                "__annotations__",
                "__type_params__",
                # From 3.14 on; after __annotations__, whose setting clears it.
                *(["__annotate__"] if sys.version_info >= (3, 14) else []),
            )
        }
        saved.append((function, attributes, dict(function.__dict__)))
        return function

    yield keep
    for function, attributes, instance_dict in saved:
        for name, value in attributes.items():
            setattr(function, name, value)
        function.__dict__ = instance_dict


@pytest.mark.parametrize(
    "function, expected",
    [
        (
            estimate_steps,
            {
                "__name__": "estimate_steps",
                "__qualname__": "estimate_steps",
                "__module__": "tivok.lazy",
                "__doc__": ESTIMATE_STEPS_DOC,
                "__defaults__": None,
                "__kwdefaults__": None,
                "__annotations__": [("node", "Component"), ("return", "int")],
                "__closure__": None,
            },
        ),
        (
            Lazy.__init__,
            {
                "__name__": "__init__",
                "__qualname__": "Lazy.__init__",
                "__module__": "tivok.lazy",
                "__doc__": None,
                "__defaults__": (None, None, None, None),
                "__kwdefaults__": None,
                "__annotations__": [
                    ("root_component", "Component"),
                    ("fallback", "Optional[QWidget]"),
                    ("onProgress", "Optional[Callable]"),
                    ("onFinished", "Optional[Callable]"),
                ],
                "__closure__": None,
            },
        ),
    ],
    ids=["estimate_steps", "Lazy.__init__"],
)
def test_function_attributes(function, expected):
    found = {name: getattr(function, name) for name in expected}
    found["__annotations__"] = list(found["__annotations__"].items())
    assert found == expected
    assert function.__globals__ is vars(lazy)
    assert function.__builtins__ is vars(builtins)


@pytest.mark.parametrize(
    "documented, text, characters, utf8_bytes",
    [(estimate_steps, ESTIMATE_STEPS_DOC, 114, 126), (Lazy, LAZY_DOC, 277, 306)],
    ids=["estimate_steps", "Lazy"],
)
def test_docstrings_are_kept_exactly(documented, text, characters, utf8_bytes):
    doc = documented.__doc__
    assert doc == text
    assert (len(doc), len(doc.encode("utf-8"))) == (characters, utf8_bytes)
    assert unicodedata.is_normalized("NFC", doc)


@pytest.mark.parametrize(
    "function, name, argcount, varnames, firstlineno",
    [
        (estimate_steps, "estimate_steps", 1, ("node", "direct", "nested", "c"), 35),
        (
            Lazy.__init__,
            "__init__",
            6,
            ("self", "root_component", "fallback", "onProgress", "onFinished", "parent"),
            62,
        ),
    ],
    ids=["estimate_steps", "Lazy.__init__"],
)
def test_code_objects_describe_the_signature(function, name, argcount, varnames, firstlineno):
    code = function.__code__
    assert isinstance(code, types.CodeType)
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount) == (argcount, 0, 0)
    assert code.co_varnames[: len(varnames)] == varnames
    if name == "estimate_steps":
        assert code.co_varnames == varnames
    assert (code.co_firstlineno, code.co_flags, code.co_filename) == (firstlineno, 3, SOURCE_PATH)
    assert (code.co_name, code.co_qualname) == (name, name)
    assert (code.co_consts, code.co_names, code.co_freevars, code.co_cellvars) == ((), (), (), ())
    assert (code.co_code, code.co_linetable) == (b"", b"")


def test_lazy_class():
    assert (Lazy.__name__, Lazy.__qualname__, Lazy.__module__) == ("Lazy", "Lazy", "tivok.lazy")
    assert Lazy.__bases__ == (QWidget,)
    assert Lazy.__mro__[:2] == (Lazy, QWidget)
    assert type(Lazy) is type(QWidget)
    keys = list(Lazy.__dict__)
    assert keys[:3] == ["__module__", "__doc__", "__init__"]
    assert Lazy.__dict__["__init__"] is Lazy.__init__
    # What a class statement of Python 3.13 would add, and the class body did not.
    absent = {"__orig_bases__", "__firstlineno__", "__static_attributes__", "__classcell__"}
    assert not absent & set(keys)
    assert {"__firstlineno__", "__static_attributes__"} <= set(PyLazy.__dict__)


LAZY_INIT_SIGNATURE = (
    "(self, root_component: 'Component', fallback: 'Optional[QWidget]' = None, "
    "onProgress: 'Optional[Callable]' = None, onFinished: 'Optional[Callable]' = None, "
    "parent=None)"
)


@pytest.mark.parametrize(
    "native, twin, expected",
    [
        (estimate_steps, py_estimate_steps, "(node: 'Component') -> 'int'"),
        (Lazy.__init__, PyLazy.__init__, LAZY_INIT_SIGNATURE),
        (Lazy, PyLazy, LAZY_INIT_SIGNATURE.replace("self, ", "")),
    ],
    ids=["estimate_steps", "Lazy.__init__", "Lazy"],
)
def test_signature(native, twin, expected):
    assert str(inspect.signature(native)) == str(inspect.signature(twin)) == expected


def set_attribute(name, value):
    def action(function):
        setattr(function, name, value)
        return getattr(function, name)

    return action


def delete_attribute(name):
    def action(function):
        delattr(function, name)
        return getattr(function, name)

    return action


NOT_A_STRING = ("TypeError", "__name__ must be set to a string object")
QUALNAME_NOT_A_STRING = ("TypeError", "__qualname__ must be set to a string object")
READONLY = ("AttributeError", "readonly attribute")

# action on a function -> what Python functions do: ("ok", value read back)
# or (exception, message).
ATTRIBUTE_CHANGES = {
    "name-string": (set_attribute("__name__", "renamed"), ("ok", "renamed")),
    "name-int": (set_attribute("__name__", 1), NOT_A_STRING),
    "name-delete": (delete_attribute("__name__"), NOT_A_STRING),
    "qualname-string": (set_attribute("__qualname__", "Other.renamed"), ("ok", "Other.renamed")),
    "qualname-none": (set_attribute("__qualname__", None), QUALNAME_NOT_A_STRING),
    "qualname-delete": (delete_attribute("__qualname__"), QUALNAME_NOT_A_STRING),
    "defaults-tuple": (set_attribute("__defaults__", (1,)), ("ok", (1,))),
    "defaults-list": (
        set_attribute("__defaults__", [1]),
        ("TypeError", "__defaults__ must be set to a tuple object"),
    ),
    "defaults-delete": (delete_attribute("__defaults__"), ("ok", None)),
    "kwdefaults-int": (
        set_attribute("__kwdefaults__", 1),
        ("TypeError", "__kwdefaults__ must be set to a dict object"),
    ),
    "kwdefaults-dict": (set_attribute("__kwdefaults__", {"x": 1}), ("ok", {"x": 1})),
    "annotations-dict": (set_attribute("__annotations__", {"x": "y"}), ("ok", {"x": "y"})),
    "annotations-int": (
        set_attribute("__annotations__", 1),
        ("TypeError", "__annotations__ must be set to a dict object"),
    ),
    "annotations-none": (set_attribute("__annotations__", None), ("ok", {})),
    "annotations-delete": (delete_attribute("__annotations__"), ("ok", {})),
    "dict-int": (
        set_attribute("__dict__", 1),
        ("TypeError", "__dict__ must be set to a dictionary, not a 'int'"),
    ),
    "dict-delete": (delete_attribute("__dict__"), ("TypeError", "cannot delete __dict__")),
    "module-string": (set_attribute("__module__", "elsewhere"), ("ok", "elsewhere")),
    "module-delete": (delete_attribute("__module__"), ("ok", None)),
    "doc-string": (set_attribute("__doc__", "text"), ("ok", "text")),
    "type-params-int": (
        set_attribute("__type_params__", 1),
        ("TypeError", "__type_params__ must be set to a tuple"),
    ),
    "globals": (set_attribute("__globals__", {}), READONLY),
    "builtins": (set_attribute("__builtins__", {}), READONLY),
    "closure": (set_attribute("__closure__", None), READONLY),
}


def outcome(action, function):
    try:
        return ("ok", action(function))
    except Exception as error:  # noqa: BLE001 -- the outcome of any failure is the result
        return (type(error).__name__, str(error))


@pytest.mark.parametrize(
    "action, expected", list(ATTRIBUTE_CHANGES.values()), ids=list(ATTRIBUTE_CHANGES)
)
def test_attribute_changes_behave_as_for_python_functions(restore, action, expected):
    native = outcome(action, restore(estimate_steps))
    python = outcome(action, restore(py_estimate_steps))
    assert native == python == expected


@NATIVE_AND_PYTHON
def test_attribute_dict_is_writable(restore, function):
    restore(function)
    function.marker = 1
    assert function.__dict__ == {"marker": 1} and vars(function) is function.__dict__
    function.__dict__ = {"other": 2}
    assert function.other == 2 and not hasattr(function, "marker")


@NATIVE_AND_PYTHON
def test_repr_and_weak_reference(restore, function):
    assert repr(function) == f"<function {function.__qualname__} at {id(function):#x}>"
    restore(function).__qualname__ = "Other.name"
    assert repr(function) == f"<function Other.name at {id(function):#x}>"
    assert weakref.ref(function)() is function


def test_repr_text():
    assert re.fullmatch(r"<function estimate_steps at 0x[0-9a-f]+>", repr(estimate_steps))
    assert re.fullmatch(r"<function Lazy\.__init__ at 0x[0-9a-f]+>", repr(Lazy.__init__))


@pytest.mark.parametrize("owner", [Lazy, PyLazy], ids=["native", "python"])
def test_binds_as_a_method(owner):
    function = owner.__dict__["__init__"]
    instance = object()
    bound = function.__get__(instance)
    assert isinstance(bound, types.MethodType)
    assert bound.__self__ is instance and bound.__func__ is function
    assert function.__get__(None, owner) is function
    assert owner.__init__ is function

    class Holder:
        method = estimate_steps if owner is Lazy else py_estimate_steps

    holder = Holder()
    assert holder.method.__self__ is holder
    assert holder.method() == 0  # the instance is the node


@NATIVE_AND_PYTHON
def test_called_through_the_call_of_its_type(function):
    tree = Box(Label("a"), Label("b"))
    call = type(function).__call__
    assert call(function, tree) == call(function, node=tree) == function(tree)
    with pytest.raises(TypeError) as direct:
        function(tree, tree)
    with pytest.raises(TypeError) as through:
        call(function, tree, tree)
    assert str(through.value) == str(direct.value)
    with pytest.raises(TypeError, match=r"^descriptor '__call__' requires a '.*function' object"):
        call(object(), tree)


def test_the_call_attribute_of_a_function_is_the_function():
    # The signature tools read from `f.__call__` (mock's autospec) is the
    # function's own; the type's entry is the slot wrapper a Python function
    # type has.  An entry of the function's own dict still comes first.
    assert estimate_steps.__call__ is estimate_steps
    assert getattr(estimate_steps, "".join(["__ca", "ll__"])) is estimate_steps
    assert type(vars(type(estimate_steps))["__call__"]) is type(
        vars(types.FunctionType)["__call__"]
    )
    saved = dict(vars(estimate_steps))
    try:
        estimate_steps.__call__ = "own"
        assert estimate_steps.__call__ == "own"
        del estimate_steps.__call__
        assert estimate_steps.__call__ is estimate_steps
    finally:
        vars(estimate_steps).clear()
        vars(estimate_steps).update(saved)


@pytest.mark.parametrize(
    "function",
    [estimate_steps, Lazy.__init__, py_estimate_steps],
    ids=["estimate_steps", "Lazy.__init__", "python"],
)
def test_pickled_and_copied_by_reference(function):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(function, protocol)) is function
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function


def reveal_lambda(qtbot, monkeypatch):
    """A new native function object nothing else refers to: the reveal
    lambda that on_finished hands to QTimer.singleShot."""
    handed_over = []

    class CapturingTimer:
        @staticmethod
        def singleShot(msec, function):
            handed_over.append(function)

    monkeypatch.setattr(lazy, "QTimer", CapturingTimer)
    widget = Lazy(Box(Label("content")))
    qtbot.addWidget(widget)
    qtbot.waitUntil(lambda: bool(handed_over), timeout=_waiting.DEADLINE_MS)
    function = handed_over.pop()
    assert type(function) is type(estimate_steps) and function.__name__ == "lambda"
    return function


def python_function(qtbot, monkeypatch):
    def function():
        pass

    return function


@pytest.mark.parametrize("make", [reveal_lambda, python_function], ids=["native", "python"])
def test_function_in_a_reference_cycle_is_collected(qtbot, monkeypatch, make):
    function = make(qtbot, monkeypatch)
    gc.collect()
    gc.disable()
    try:
        function.myself = function
        ref = weakref.ref(function)
        del function
        assert ref() is not None  # kept alive by the cycle alone
        gc.collect()
        assert ref() is None
    finally:
        gc.enable()


def test_a_function_dict_replaced_during_its_own_lookup_is_held():
    result = run(
        """
        import gc
        import tivok.lazy as lazy
        from _keys import CollidingKey
        f = lazy.estimate_steps

        def replace():
            f.__dict__ = {"replaced": True}
            gc.collect()

        key = CollidingKey("x", "__call__", replace)
        f.__dict__ = {key: 1}
        key.armed = True
        call = f.__call__
        report([call is f, f.__dict__])
    """,
        env={"PYTHONMALLOC": "debug"},
    )
    assert result == [True, {"replaced": True}]
