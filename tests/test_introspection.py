"""tivok.lazy as Python's introspection tools and test helpers see it.

Application developers meet the module through ``inspect``, ``typing``,
``help()``/``pydoc``, ``functools`` and ``unittest.mock``; each of them has
to treat the native functions like functions written in Python.
"""

import functools
import html
import inspect
import io
import pydoc
import re
import sys
import typing
from collections.abc import Callable as CallableABC
from unittest import mock

import pytest
from PySide6 import QtCore
from PySide6.QtWidgets import QLabel, QWidget

import _waiting
import tivok.lazy
from _observed import ObservedContext
from tivok.lazy import Lazy, estimate_steps
from tivok.material.box import Box
from tivok.material.component import Component
from tivok.material.grid import Grid
from tivok.material.label import Label
from tivok.material.paper import Paper
from tivok.material.stack import Stack
from tivok.material.tab import Tab
from tivok.material.tabs import Tabs

P = inspect.Parameter
# What the annotation strings evaluate to in the module's namespace.
Callable = typing.Callable
Optional = typing.Optional


def sample_tree():
    """Ten steps: Box 4 + (Stack 2 + Grid 0 + Paper (1 + Tabs (2 + 1 + 0)))."""
    return Box(
        Stack(Label("a"), Label("b")),
        Label("c"),
        Grid(),
        Paper(Tabs(Tab(Label("d")), Tab())),
    )


SAMPLE_STEPS = 10
# The counted nodes below the root of sample_tree, in the order they are reached.
SAMPLE_NESTED = ["Stack", "Grid", "Paper", "Tabs", "Tab", "Tab"]


def content_frame(widget):
    """The hidden frame that Lazy renders into: the last item of its layout."""
    layout = widget.layout()
    return layout.itemAt(layout.count() - 1).widget()


@pytest.fixture
def make_lazy(qtbot):
    """Lazy(...), kept alive and open until it has been revealed.

    The render context outlives a widget that is closed early, and its
    completion would then fail inside Qt's event loop on the deleted
    placeholder.
    """
    made = []

    def wait_for_reveal(widget):
        frame = content_frame(widget)
        qtbot.waitUntil(lambda: not frame.isHidden(), timeout=_waiting.DEADLINE_MS)

    def make(*args, **kwargs):
        widget = Lazy(*args, **kwargs)
        qtbot.addWidget(widget, before_close_func=wait_for_reveal)
        made.append(widget)
        return widget

    return make


# -- signatures and annotations ------------------------------------------------


@pytest.mark.parametrize(
    "target, expected",
    [
        (estimate_steps, [("node", P.POSITIONAL_OR_KEYWORD, P.empty, Component)]),
        (
            Lazy.__init__,
            [
                ("self", P.POSITIONAL_OR_KEYWORD, P.empty, P.empty),
                ("root_component", P.POSITIONAL_OR_KEYWORD, P.empty, Component),
                ("fallback", P.POSITIONAL_OR_KEYWORD, None, Optional[QWidget]),
                ("onProgress", P.POSITIONAL_OR_KEYWORD, None, Optional[Callable]),
                ("onFinished", P.POSITIONAL_OR_KEYWORD, None, Optional[Callable]),
                ("parent", P.POSITIONAL_OR_KEYWORD, None, P.empty),
            ],
        ),
        (
            Lazy,
            [
                ("root_component", P.POSITIONAL_OR_KEYWORD, P.empty, Component),
                ("fallback", P.POSITIONAL_OR_KEYWORD, None, Optional[QWidget]),
                ("onProgress", P.POSITIONAL_OR_KEYWORD, None, Optional[Callable]),
                ("onFinished", P.POSITIONAL_OR_KEYWORD, None, Optional[Callable]),
                ("parent", P.POSITIONAL_OR_KEYWORD, None, P.empty),
            ],
        ),
    ],
    ids=["estimate_steps", "Lazy.__init__", "Lazy"],
)
def test_signature_with_evaluated_annotations(target, expected):
    signature = inspect.signature(target, eval_str=True)
    got = [(p.name, p.kind, p.default, p.annotation) for p in signature.parameters.values()]
    assert got == expected
    returns = int if target is estimate_steps else P.empty
    assert signature.return_annotation is returns


def test_signature_binds_like_the_call():
    signature = inspect.signature(Lazy)
    bound = signature.bind("root", onFinished=print)
    assert bound.arguments == {"root_component": "root", "onFinished": print}
    with pytest.raises(TypeError, match="multiple values for argument 'root_component'"):
        signature.bind("root", root_component="root")
    with pytest.raises(TypeError, match="missing a required argument: 'node'"):
        inspect.signature(estimate_steps).bind()


def test_signature_of_a_bound_init_drops_self(make_lazy):
    widget = make_lazy(Box())
    assert list(inspect.signature(widget.__init__).parameters) == [
        "root_component",
        "fallback",
        "onProgress",
        "onFinished",
        "parent",
    ]


@pytest.mark.parametrize(
    "function, expected",
    [
        (estimate_steps, {"node": Component, "return": int}),
        (
            Lazy.__init__,
            {
                "root_component": Component,
                "fallback": Optional[QWidget],
                "onProgress": Optional[Callable],
                "onFinished": Optional[Callable],
            },
        ),
    ],
    ids=["estimate_steps", "Lazy.__init__"],
)
def test_get_type_hints(function, expected):
    assert function.__globals__ is vars(tivok.lazy)
    hints = typing.get_type_hints(function)
    assert hints == expected
    assert list(hints) == list(expected)
    # The annotations stay strings; get_type_hints evaluates copies.
    assert all(isinstance(value, str) for value in function.__annotations__.values())
    assert inspect.get_annotations(function, eval_str=True) == expected


def test_get_type_hints_reads_the_module_globals_when_called(monkeypatch):
    class OtherComponent:
        pass

    monkeypatch.setattr(tivok.lazy, "Component", OtherComponent)
    monkeypatch.setattr(tivok.lazy, "QWidget", QLabel)
    assert typing.get_type_hints(estimate_steps)["node"] is OtherComponent
    hints = typing.get_type_hints(Lazy.__init__)
    assert hints["root_component"] is OtherComponent
    assert hints["fallback"] == Optional[QLabel]


def test_get_type_hints_fails_like_python_for_an_unknown_name(monkeypatch):
    monkeypatch.delattr(tivok.lazy, "Component")
    with pytest.raises(NameError, match="name 'Component' is not defined"):
        typing.get_type_hints(estimate_steps)


# -- help() and pydoc --------------------------------------------------------------


ESTIMATE_DOC_LINES = [
    "- Box, Scrollbar: mỗi child -> 1 step trong job của nó.",
    "- Nếu child cũng là Box/Scrollbar -> đệ quy.",
]
LAZY_DOC_LINES = [
    "RenderReact-style:",
    "- Khi vừa chuyển sang page:",
    '+ Thấy placeholder: "Loading..." + progress bar.',
    "- Khi build xong (done == total):",
]


def lines_in_order(text, wanted):
    """Whether every wanted line occurs in text, in this order (compared
    without indentation and without pydoc's "|" class margin)."""
    lines = iter(line.strip().lstrip("|").strip() for line in text.splitlines())
    return all(any(line == w for line in lines) for w in wanted)


def shown(annotation):
    """A string annotation as pydoc shows that of a Python function on this
    version: quoted up to 3.13, as written from 3.14 on."""
    namespace = {}
    exec(f"def f(x: {annotation!r}): pass", namespace)
    line = pydoc.plaintext.document(namespace["f"]).splitlines()[0]
    assert line.startswith("f(x: ") and line.endswith(")"), line
    return line[len("f(x: ") : -1]


def estimate_steps_signature():
    return f"estimate_steps(node: {shown('Component')}) -> {shown('int')}"


def test_help_on_the_module():
    out = io.StringIO()
    pydoc.Helper(output=out).help(tivok.lazy)
    text = out.getvalue()
    assert text.startswith("Help on module tivok.lazy in tivok:")
    sections = [line for line in text.splitlines() if line and not line[0].isspace()]
    for section in ["NAME", "CLASSES", "FUNCTIONS", "DATA", "FILE"]:
        assert section in sections
    functions = text[text.index("\nFUNCTIONS\n") : text.index("\nDATA\n")]
    assert estimate_steps_signature() in functions
    assert lines_in_order(functions, ESTIMATE_DOC_LINES)
    assert "class Lazy(PySide6.QtWidgets.QWidget)" in text
    assert lines_in_order(text, LAZY_DOC_LINES)
    assert tivok.lazy.__file__ in text


def test_render_doc_of_the_class_and_the_function():
    text = pydoc.render_doc(Lazy, renderer=pydoc.plaintext)
    assert text.startswith("Python Library Documentation: class Lazy in module tivok.lazy")
    defined_here = text[
        text.index("Methods defined here:") : text.index("Data and other attributes")
    ]
    # The whole signature, across the lines pydoc wraps it into.
    flat = " ".join(defined_here.replace("|", " ").split())
    assert (
        f"__init__( self, root_component: {shown('Component')}, "
        f"fallback: {shown('Optional[QWidget]')} = None, "
        f"onProgress: {shown('Optional[Callable]')} = None, "
        f"onFinished: {shown('Optional[Callable]')} = None, parent=None )" in flat
    )
    assert lines_in_order(text, LAZY_DOC_LINES)

    text = pydoc.render_doc(estimate_steps, renderer=pydoc.plaintext)
    # pydoc names a function that is not Python's by its type's name up to
    # 3.13, and from 3.14 on as what inspect finds it to be, a method
    # descriptor (it binds as a method and has no __set__).
    described = "function" if sys.version_info < (3, 14) else "method descriptor estimate_steps"
    assert text.splitlines()[:3] == [
        f"Python Library Documentation: {described} in module tivok.lazy",
        "",
        estimate_steps_signature(),
    ]
    assert lines_in_order(text, ESTIMATE_DOC_LINES)


def test_html_documentation_and_module_lookup():
    markup = pydoc.HTMLDoc().docmodule(tivok.lazy)
    page = html.unescape(re.sub(r"<[^>]*>", "", markup)).replace("\xa0", " ")
    assert estimate_steps_signature() in page
    assert "Lazy" in page and "Nếu child cũng là Box/Scrollbar -> đệ quy." in page
    assert inspect.getmodule(estimate_steps) is tivok.lazy
    assert inspect.getmodule(Lazy) is tivok.lazy
    assert inspect.getdoc(Lazy).startswith("RenderReact-style:\n- Khi")
    assert inspect.getdoc(estimate_steps) == "\n".join(ESTIMATE_DOC_LINES)


# -- functools ---------------------------------------------------------------------


def test_wraps_copies_the_function_attributes():
    @functools.wraps(estimate_steps)
    def wrapper(*args, **kwargs):
        return estimate_steps(*args, **kwargs)

    for name in ["__module__", "__name__", "__qualname__", "__doc__", "__type_params__"]:
        assert getattr(wrapper, name) == getattr(estimate_steps, name), name
    assert wrapper.__annotations__ == {"node": "Component", "return": "int"}
    assert wrapper.__wrapped__ is estimate_steps
    assert inspect.signature(wrapper) == inspect.signature(estimate_steps)
    # __wrapped__ leads get_type_hints to the module's globals.
    assert typing.get_type_hints(wrapper) == {"node": Component, "return": int}


def python_twin():
    """A Python function with the annotations of estimate_steps, as its
    source has them."""
    namespace = {}
    exec("def estimate_steps(node: 'Component') -> 'int': pass", namespace)
    return namespace["estimate_steps"]


def test_annotate_is_there_exactly_when_python_functions_have_it():
    assert hasattr(estimate_steps, "__annotate__") == hasattr(python_twin(), "__annotate__")
    assert hasattr(estimate_steps, "__annotate__") == (sys.version_info >= (3, 14))


needs_annotate = pytest.mark.skipif(
    sys.version_info < (3, 14), reason="functions have __annotate__ from 3.14 on"
)


@needs_annotate
def test_annotate_gives_what_a_python_functions_annotate_gives():
    import annotationlib

    twin = python_twin()
    annotate = estimate_steps.__annotate__
    assert annotate is estimate_steps.__annotate__
    assert annotate.__name__ == twin.__annotate__.__name__ == "__annotate__"
    assert annotate.__qualname__ == twin.__annotate__.__qualname__
    assert annotate.__module__ == "tivok.lazy"
    assert inspect.signature(annotate) == inspect.signature(twin.__annotate__)
    assert annotate.__code__.co_firstlineno == estimate_steps.__code__.co_firstlineno
    # A new dict at each call, as the compiled annotate builds one.
    assert annotate(1) == twin.__annotate__(1) == {"node": "Component", "return": "int"}
    assert annotate(1) is not annotate(1)
    for format in [
        annotationlib.Format.VALUE,
        annotationlib.Format.FORWARDREF,
        annotationlib.Format.STRING,
    ]:
        assert annotationlib.get_annotations(
            estimate_steps, format=format
        ) == annotationlib.get_annotations(twin, format=format), format
    with pytest.raises(NotImplementedError):
        annotate(5)


@needs_annotate
@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ((1, 2), {}), ((), {"format": 1}), ((1,), {"other": 1}), (("text",), {})],
    ids=["none", "two", "format-by-keyword", "unknown-keyword", "not-a-format"],
)
def test_annotate_refuses_calls_as_a_python_functions_annotate_does(args, kwargs):
    with pytest.raises(TypeError) as python_error:
        python_twin().__annotate__(*args, **kwargs)
    with pytest.raises(TypeError) as module_error:
        estimate_steps.__annotate__(*args, **kwargs)
    assert str(module_error.value) == str(python_error.value)


def set_annotate(f):
    f.__annotate__ = lambda format: {"x": "y"}


def set_annotate_none(f):
    f.__annotate__ = None


def set_annotate_not_callable(f):
    f.__annotate__ = 1


def delete_annotate(f):
    del f.__annotate__


def set_annotations(f):
    f.__annotations__ = {"a": "b"}


def delete_annotations(f):
    del f.__annotations__


ANNOTATION_CHANGES = [
    set_annotate,
    set_annotate_none,
    set_annotate_not_callable,
    delete_annotate,
    set_annotations,
    delete_annotations,
]


@pytest.fixture
def restored_annotations():
    annotate = estimate_steps.__annotate__
    yield
    estimate_steps.__annotate__ = annotate


@needs_annotate
@pytest.mark.parametrize("first", ANNOTATION_CHANGES, ids=lambda f: f.__name__)
@pytest.mark.parametrize("second", ANNOTATION_CHANGES, ids=lambda f: f.__name__)
def test_annotate_and_annotations_replace_each_other_as_in_python(
    restored_annotations, first, second
):
    def outcomes(f):
        seen = []
        for change in (first, second):
            try:
                change(f)
            except TypeError as e:
                seen.append(str(e))
            seen.append((f.__annotate__ is None, f.__annotations__))
        return seen

    assert outcomes(estimate_steps) == outcomes(python_twin())


def test_wrapper_bound_as_the_module_attribute_keeps_counting(monkeypatch, make_lazy):
    original = estimate_steps
    seen = []

    @functools.wraps(original)
    def counting(node):
        seen.append(type(node).__name__)
        return original(node)

    with monkeypatch.context() as patch:
        patch.setattr(tivok.lazy, "estimate_steps", counting)
        # A call of the original recurses through the module attribute.
        assert original(sample_tree()) == SAMPLE_STEPS
        assert seen == SAMPLE_NESTED
        seen.clear()
        # Lazy counts its root with whatever the attribute is bound to.
        make_lazy(sample_tree())
        assert seen == ["Box", *SAMPLE_NESTED]
    assert tivok.lazy.estimate_steps is original
    seen.clear()
    assert estimate_steps(sample_tree()) == SAMPLE_STEPS
    assert seen == []


@pytest.mark.parametrize(
    "make, call",
    [
        (lambda: functools.partial(estimate_steps), lambda p: p(sample_tree())),
        (lambda: functools.partial(estimate_steps), lambda p: p(node=sample_tree())),
        (lambda: functools.partial(estimate_steps, sample_tree()), lambda p: p()),
        (lambda: functools.partial(estimate_steps, node=sample_tree()), lambda p: p()),
    ],
    ids=["no-arguments", "keyword-later", "positional", "keyword"],
)
def test_partial(make, call):
    assert call(make()) == SAMPLE_STEPS


def test_partial_signature_and_errors():
    assert (
        str(inspect.signature(functools.partial(estimate_steps))) == "(node: 'Component') -> 'int'"
    )
    assert str(inspect.signature(functools.partial(estimate_steps, None))) == "() -> 'int'"
    with pytest.raises(
        TypeError, match=r"estimate_steps\(\) takes exactly 1 positional argument \(2 given\)"
    ):
        functools.partial(estimate_steps, None)(None)


def test_partial_of_lazy_with_fixed_callbacks(make_lazy, qtbot):
    finished = []
    make = functools.partial(make_lazy, onFinished=lambda: finished.append(True))
    make(Box(Label("x")))
    qtbot.waitUntil(lambda: finished == [True], timeout=_waiting.DEADLINE_MS)


# -- unittest.mock -----------------------------------------------------------------


# create_autospec treats only types.FunctionType and types.MethodType as
# functions; for any other callable it reads the signature of `spec.__call__`,
# which for the module's functions is the function itself.
@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "missing a required argument: 'node'"),
        ((1, 2), {}, "too many positional arguments"),
        ((1,), {"tree": 1}, "got an unexpected keyword argument 'tree'"),
        ((1,), {"node": 1}, "multiple values for argument 'node'"),
    ],
    ids=["none", "two", "unknown-keyword", "twice"],
)
def test_autospec_of_estimate_steps_checks_the_signature(args, kwargs, message):
    autospecced = mock.create_autospec(estimate_steps, return_value=7)
    try:
        autospecced(*args, **kwargs)
    except TypeError as error:
        assert message in str(error)
        autospecced.assert_not_called()
    else:
        raise AssertionError(f"autospec accepted {args!r} {kwargs!r}")


def test_autospec_of_estimate_steps_records_calls():
    autospecced = mock.create_autospec(estimate_steps, return_value=7)
    tree = sample_tree()
    assert autospecced(tree) == 7
    assert autospecced(node=tree) == 7
    assert autospecced.call_args_list == [mock.call(tree), mock.call(node=tree)]


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "missing a required argument: 'root_component'"),
        ((1, 2, 3, 4, 5, 6), {}, "too many positional arguments"),
        ((1,), {"spacing": 1}, "got an unexpected keyword argument 'spacing'"),
        ((1,), {"root_component": 1}, "multiple values for argument 'root_component'"),
    ],
    ids=["none", "six", "unknown-keyword", "twice"],
)
def test_autospec_of_lazy_checks_the_init_signature(args, kwargs, message):
    # For a class, create_autospec reads the signature of __init__ (minus
    # self) through inspect.signature, which sees our function's __code__.
    autospecced = mock.create_autospec(Lazy)
    with pytest.raises(TypeError, match=message):
        autospecced(*args, **kwargs)
    autospecced.assert_not_called()
    autospecced("root", onFinished=print)
    autospecced.assert_called_once_with("root", onFinished=print)


def test_patch_with_autospec_replaces_estimate_steps_for_lazy(make_lazy):
    tree = Box()
    with mock.patch("tivok.lazy.estimate_steps", autospec=True, return_value=0) as patched:
        make_lazy(tree)
    patched.assert_called_once_with(tree)
    assert tivok.lazy.estimate_steps is estimate_steps


def test_patched_qtimer_is_what_on_finished_uses(make_lazy, qtbot, monkeypatch):
    monkeypatch.setattr(tivok.lazy, "RenderContext", ObservedContext)
    ObservedContext.made.clear()
    fallback = QLabel("Loading...")
    widget = make_lazy(Box(), fallback=fallback)
    widget.show()
    (ctx,) = ObservedContext.made
    (on_finished,) = ctx.finished_slots
    assert on_finished.__qualname__ == "Lazy.__init__.<locals>.on_finished"
    frame = content_frame(widget)
    assert frame.isHidden() and fallback.isVisible()

    with mock.patch("tivok.lazy.QTimer") as timer:
        assert on_finished() is None
        # Read when on_finished ran: the mock, not the class bound at import.
        timer.singleShot.assert_called_once()
        delay, reveal = timer.singleShot.call_args.args
        assert delay == 100 and callable(reveal)
        assert fallback.isHidden() and frame.isHidden()
        reveal()
        assert not frame.isHidden()
    assert tivok.lazy.QTimer is QtCore.QTimer

    # Unpatched, a later completion goes through the real timer again: the
    # render's own, so that no reveal of a second one is left pending when
    # the widget goes.  The slot connected after on_finished sees the frame
    # still hidden: the reveal waits for the timer.
    frame.setVisible(False)
    hidden_after_on_finished = []
    ctx.finished.connect(lambda: hidden_after_on_finished.append(frame.isHidden()))
    qtbot.waitUntil(lambda: not frame.isHidden(), timeout=_waiting.DEADLINE_MS)
    assert hidden_after_on_finished == [True]


def test_callbacks_may_be_mocks(make_lazy, qtbot):
    # Anything callable is connected; a Mock stands in for a slot.
    on_progress = mock.Mock(spec=CallableABC)
    on_finished = mock.Mock()
    make_lazy(Box(Label("a"), Label("b")), onProgress=on_progress, onFinished=on_finished)
    qtbot.waitUntil(lambda: on_finished.called, timeout=_waiting.DEADLINE_MS)
    # Progress comes at most once per turn (both steps fit one turn unless
    # the machine is busy: the turn's budget is time), the last complete.
    done = [call.args[0] for call in on_progress.call_args_list]
    assert on_progress.call_args_list[-1] == mock.call(2, 2) and done == sorted(set(done))
    on_finished.assert_called_once_with()
