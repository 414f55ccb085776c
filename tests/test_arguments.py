"""Binding the arguments of estimate_steps and Lazy.__init__.

Argument errors are TypeErrors raised before the body runs, with this
module's own message texts, and a traceback entry at the function's first
line.
"""

import traceback

import pytest
from PySide6.QtCore import Qt
from PySide6.QtWidgets import QFrame

import _waiting
from _estimate import ARGUMENT_ERRORS
from _subprocess import run
from tivok.lazy import Lazy, estimate_steps
from tivok.material.box import Box
from tivok.material.label import Label

SOURCE_PATH = "dist\\tivok\\lazy.py"


class WatchedBox(Box):
    """A counted node without children that counts the reads of _children,
    so a test sees whether the body of estimate_steps ran."""

    __slots__ = ("reads",)

    def __init__(self):
        self.reads = 0

    @property
    def _children(self):
        self.reads += 1
        return []


class WatchedLabel(Label):
    """A root component that counts its renderings."""

    __slots__ = ("renders",)

    def __init__(self):
        super().__init__("content")
        self.renders = 0

    def renderUi(self, ctx, parent=None):
        self.renders += 1
        return super().renderUi(ctx, parent=parent)


class Key(str):
    pass


def assert_argument_error(error, message, entry_name, line):
    assert type(error.value) is TypeError and str(error.value) == message
    entries = traceback.extract_tb(error.value.__traceback__)
    assert (entries[-1].name, entries[-1].filename, entries[-1].lineno) == (
        entry_name,
        SOURCE_PATH,
        line,
    )
    # Only the entry of the argument binding: the body did not start.
    assert [e.name for e in entries].count(entry_name) == 1


ESTIMATE_STEPS_ERRORS = ARGUMENT_ERRORS


@pytest.mark.parametrize(
    "call, message", list(ESTIMATE_STEPS_ERRORS.values()), ids=list(ESTIMATE_STEPS_ERRORS)
)
def test_estimate_steps_argument_errors(call, message):
    node = WatchedBox()
    with pytest.raises(TypeError) as error:
        call(estimate_steps, node)
    assert_argument_error(error, message, "tivok.lazy.estimate_steps", 35)
    assert node.reads == 0


ESTIMATE_STEPS_CALLS = {
    "positional": lambda f, x: f(x),
    "keyword": lambda f, x: f(node=x),
    "keyword-from-dict": lambda f, x: f(**{"node": x}),
    # Matched by equality when the keyword is not the interned name.
    "keyword-built-at-run-time": lambda f, x: f(**{"".join(["no", "de"]): x}),
    "keyword-str-subclass": lambda f, x: f(**{Key("node"): x}),
}


@pytest.mark.parametrize(
    "call", list(ESTIMATE_STEPS_CALLS.values()), ids=list(ESTIMATE_STEPS_CALLS)
)
def test_estimate_steps_binds_its_node(call):
    node = WatchedBox()
    assert call(estimate_steps, node) == 0
    assert node.reads == 1


def test_defaults_are_read_at_call_time(qtbot):
    saved = estimate_steps.__defaults__, Lazy.__init__.__defaults__
    try:
        estimate_steps.__defaults__ = (Box(1, 2),)
        assert estimate_steps() == 2
        Lazy.__init__.__defaults__ = None
        with pytest.raises(TypeError) as error:
            Lazy(WatchedLabel())
        assert_argument_error(
            error,
            "__init__() takes exactly 6 positional arguments (2 given)",
            "tivok.lazy.Lazy.__init__",
            62,
        )
    finally:
        estimate_steps.__defaults__, Lazy.__init__.__defaults__ = saved


def test_a_default_dropped_while_the_body_runs_stays_alive_for_the_call():
    # The node is the default; its third `_children` read (the walk) drops
    # the defaults tuple, and the nested count of its child looks whether
    # the node is still alive.  The debug allocator overwrites freed memory
    # at once, so a body left holding a dead node would also misbehave.
    result = run(
        """
        import weakref
        import tivok.lazy
        from tivok.lazy import estimate_steps
        from tivok.material.box import Box

        class DropsItsDefault(Box):
            __slots__ = ("reads", "__weakref__")

            def __init__(self):
                self.reads = 0

            @property
            def _children(self):
                self.reads += 1
                if self.reads == 3:
                    estimate_steps.__defaults__ = None
                return [Box()]

        seen_alive = []

        def nested_count(child):
            seen_alive.append(default() is not None)
            return 0

        estimate_steps.__defaults__ = (DropsItsDefault(),)
        default = weakref.ref(estimate_steps.__defaults__[0])
        tivok.lazy.estimate_steps = nested_count
        report([estimate_steps(), seen_alive, default() is None])
        """,
        env={"PYTHONMALLOC": "debug"},
    )
    assert result == [1, [True], True]


AT_LEAST_0 = "__init__() takes at least 2 positional arguments (0 given)"
AT_LEAST_1 = "__init__() takes at least 2 positional arguments (1 given)"

# Calls through the class (the instance is `self`) and on the bare function.
LAZY_ERRORS = {
    "nothing": (lambda root: Lazy(), AT_LEAST_1),
    "keywords-without-root": (lambda root: Lazy(fallback=None, parent=None), AT_LEAST_1),
    "seven-positional": (
        lambda root: Lazy(root, None, None, None, None, None),
        "__init__() takes at most 6 positional arguments (7 given)",
    ),
    "unexpected-keyword": (
        lambda root: Lazy(root, spacing=1),
        "__init__() got an unexpected keyword argument 'spacing'",
    ),
    "root-twice": (
        lambda root: Lazy(root, root_component=root),
        "__init__() got multiple values for keyword argument 'root_component'",
    ),
    "parent-twice": (
        lambda root: Lazy(root, None, None, None, None, parent=None),
        "__init__() got multiple values for keyword argument 'parent'",
    ),
    "self-twice": (
        lambda root: Lazy(root, self=None),
        "__init__() got multiple values for keyword argument 'self'",
    ),
    "function-nothing": (lambda root: Lazy.__init__(), AT_LEAST_0),
    "function-without-self": (lambda root: Lazy.__init__(root_component=root), AT_LEAST_0),
    "function-self-by-keyword": (lambda root: Lazy.__init__(self=object()), AT_LEAST_1),
    "function-all-by-keyword-and-more": (
        lambda root: Lazy.__init__(self=object(), root_component=root, spacing=1),
        "__init__() got an unexpected keyword argument 'spacing'",
    ),
}


@pytest.mark.parametrize("call, message", list(LAZY_ERRORS.values()), ids=list(LAZY_ERRORS))
def test_lazy_argument_errors(qtbot, call, message):
    root = WatchedLabel()
    with pytest.raises(TypeError) as error:
        call(root)
    assert_argument_error(error, message, "tivok.lazy.Lazy.__init__", 62)
    assert root.renders == 0


def shape(widget):
    """What one construction builds, as far as the arguments decide it."""
    layout = widget.layout()
    return (
        [type(child).__name__ for child in widget.children()],
        [type(layout.itemAt(i).widget()).__name__ for i in range(layout.count())],
        widget.parent(),
    )


def settle(qtbot, widget):
    """Waits until the widget has shown its content, so that none of its
    timers fires after the widget is gone."""
    qtbot.addWidget(widget)
    frame = widget.findChild(QFrame, options=Qt.FindChildOption.FindDirectChildrenOnly)
    qtbot.waitUntil(lambda: not frame.isHidden(), timeout=_waiting.DEADLINE_MS)


LAZY_CALLS = {
    "positional": lambda root: Lazy(root),
    "keyword": lambda root: Lazy(root_component=root),
    "five-positional": lambda root: Lazy(root, None, None, None, None),
    "all-keywords": lambda root: Lazy(
        parent=None, onFinished=None, onProgress=None, fallback=None, root_component=root
    ),
}


@pytest.mark.parametrize("call", list(LAZY_CALLS.values()), ids=list(LAZY_CALLS))
def test_lazy_constructs(qtbot, call):
    root = WatchedLabel()
    widget = call(root)
    reference = Lazy(WatchedLabel())
    assert isinstance(widget, Lazy)
    assert root.renders == 1
    assert shape(widget) == shape(reference)
    children = ["RenderScheduler", "QVBoxLayout", "QWidget", "QFrame"]
    assert shape(widget) == (children, ["QFrame"], None)
    settle(qtbot, widget)
    settle(qtbot, reference)


def test_self_bound_by_keyword(qtbot):
    widget = Lazy.__new__(Lazy)
    root = WatchedLabel()
    assert Lazy.__init__(self=widget, root_component=root) is None
    assert root.renders == 1
    assert shape(widget)[1] == ["QFrame"]
    settle(qtbot, widget)


class NeverEqual(str):
    """A keyword beside the plain name in one dict (another hash), whose own
    `__eq__` denies being equal to anything."""

    def __hash__(self):
        return 1

    def __eq__(self, other):
        return False


class HashedApart(str):
    """A keyword beside the plain name in one dict, equal to that name."""

    def __hash__(self):
        return 1


class AlwaysEqual(str):
    """A keyword whose own `__eq__` claims to be equal to everything."""

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        return True


class RaisingEqual(str):
    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        raise LookupError("compared")


def python_estimate_steps(node):
    pass


def python_init(self, root_component, fallback=None, onProgress=None, onFinished=None, parent=None):
    pass


python_estimate_steps.__qualname__ = "estimate_steps"
python_init.__qualname__ = "__init__"

MULTIPLE_NODE = "estimate_steps() got multiple values for keyword argument 'node'"
UNEXPECTED_NODE = "TypeError: estimate_steps() got an unexpected keyword argument 'node'"
UNEXPECTED_OTHER = "estimate_steps() got an unexpected keyword argument 'other'"

# (function, positional arguments, keywords, message, what a Python function
# raises where it differs); "x" stands for the node or root component of the
# call.  A keyword is matched to a parameter by identity and then by string
# equality, for the binding and for the choice of message alike, and no
# keyword's own `__eq__` runs; a Python function asks that `__eq__`.
SAME_NAME_TWICE = {
    "never-equal-then-plain": (
        "estimate_steps",
        [],
        {NeverEqual("node"): "x", "node": "x"},
        MULTIPLE_NODE,
        UNEXPECTED_NODE,
    ),
    "plain-then-never-equal": (
        "estimate_steps",
        [],
        {"node": "x", NeverEqual("node"): "x"},
        MULTIPLE_NODE,
        UNEXPECTED_NODE,
    ),
    "equal-then-plain": (
        "estimate_steps",
        [],
        {HashedApart("node"): "x", "node": "x"},
        MULTIPLE_NODE,
        None,
    ),
    "plain-then-equal": (
        "estimate_steps",
        [],
        {"node": "x", HashedApart("node"): "x"},
        MULTIPLE_NODE,
        None,
    ),
    "positional-and-never-equal": (
        "estimate_steps",
        ["x"],
        {NeverEqual("node"): "x"},
        MULTIPLE_NODE,
        UNEXPECTED_NODE,
    ),
    "positional-and-always-equal": (
        "estimate_steps",
        ["x"],
        {AlwaysEqual("other"): "x"},
        UNEXPECTED_OTHER,
        "TypeError: estimate_steps() got multiple values for argument 'other'",
    ),
    "positional-and-raising-equal": (
        "estimate_steps",
        ["x"],
        {RaisingEqual("other"): "x"},
        UNEXPECTED_OTHER,
        "LookupError: compared",
    ),
    "init-never-equal-fallback": (
        "__init__",
        ["x"],
        {NeverEqual("fallback"): 1, "fallback": None},
        "__init__() got multiple values for keyword argument 'fallback'",
        "TypeError: __init__() got an unexpected keyword argument 'fallback'",
    ),
    "init-equal-parent": (
        "__init__",
        ["x"],
        {"parent": None, HashedApart("parent"): None},
        "__init__() got multiple values for keyword argument 'parent'",
        None,
    ),
}


@pytest.mark.parametrize(
    "function, args, kwargs, message, python_differs",
    list(SAME_NAME_TWICE.values()),
    ids=list(SAME_NAME_TWICE),
)
def test_a_keyword_is_matched_by_identity_then_string_equality(
    qtbot, function, args, kwargs, message, python_differs
):
    reference = python_estimate_steps if function == "estimate_steps" else python_init
    python_args = ([object()] if function == "__init__" else []) + args
    with pytest.raises(Exception) as python_error:
        reference(*python_args, **kwargs)
    python_said = f"{type(python_error.value).__name__}: {python_error.value}"
    # This module's text for the second case says "keyword argument".
    assert python_said.replace("for argument", "for keyword argument") == (
        python_differs or "TypeError: " + message
    ).replace("for argument", "for keyword argument")

    if function == "estimate_steps":
        node = WatchedBox()
        with pytest.raises(TypeError) as error:
            estimate_steps(*[node for _ in args], **{k: node for k in kwargs})
        assert_argument_error(error, message, "tivok.lazy.estimate_steps", 35)
        assert node.reads == 0
    else:
        root = WatchedLabel()
        with pytest.raises(TypeError) as error:
            Lazy(*[root for _ in args], **kwargs)
        assert_argument_error(error, message, "tivok.lazy.Lazy.__init__", 62)
        assert root.renders == 0
