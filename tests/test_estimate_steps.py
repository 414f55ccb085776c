"""estimate_steps: counts, failures, tracebacks, and names read at every use.

Many checks compare the extension with `model` (tests/_estimate.py), a
pure-Python function that follows the counting rules literally (the names
read from the module at every test, three reads of `_children`, in-place
addition, the result check), and argument errors are in test_arguments.py.
Checks here also compare the log of the hooks (properties, `__class__`,
`__getattribute__`, `__getattr__`, `__instancecheck__`) that both runs
trigger: a shortcut in the extension that skipped, repeated or reordered a
hook shows there.
"""

import abc
import builtins
import sys
import traceback

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from PySide6.QtWidgets import QWidget

import _leakcheck
from _estimate import COUNTED_CLASSES, NATIVE, TRACEBACK_NAME, lookup, model, restore_namespaces
from _keys import CollidingKey
from tivok import lazy
from tivok.material.box import Box
from tivok.material.collapse import Collapse
from tivok.material.component import Component, StepContainer
from tivok.material.container import Container
from tivok.material.grid import Grid
from tivok.material.label import Label
from tivok.material.masonry import Masonry
from tivok.material.paper import Paper
from tivok.material.scroll_bar import Scrollbar
from tivok.material.section import Section
from tivok.material.stack import Stack
from tivok.material.tab import Tab
from tivok.material.tabs import Tabs

ORIGINAL = NATIVE
ENTRY = TRACEBACK_NAME

# Hooks called during a count rebind and delete module globals, out of
# monkeypatch's reach; whatever they did is undone.
pytestmark = pytest.mark.usefixtures("restore_namespaces")


def run(fn, node):
    """The result with its exact type, or the exception's type and text."""
    try:
        value = fn(node)
    except Exception as exc:  # noqa: BLE001 - compared by the caller
        return ("raised", type(exc), str(exc))
    return ("value", type(value), value)


def entry_lines(exc):
    return [f.lineno for f in traceback.extract_tb(exc.__traceback__) if f.name == ENTRY]


# -- building blocks --------------------------------------------------------


def make(cls, children):
    """A component whose `_children` is exactly `children` (any object)."""
    node = cls()
    node._children = children
    return node


class Plain:
    """Neither a component nor a widget: one step of its parent."""


class FalsyOpaque:
    """False, and fails loudly if anything beyond the truth test is tried."""

    def __repr__(self):
        # The test id: the same in every pytest-xdist worker.
        return "FalsyOpaque()"

    def __bool__(self):
        return False

    def __len__(self):
        raise AssertionError("len() taken of a false _children")

    def __iter__(self):
        raise AssertionError("a false _children iterated")


class LengthLies:
    """`len()` says `length`; iteration yields `items`."""

    def __init__(self, length, items):
        self.length, self.items = length, items

    def __len__(self):
        return self.length

    def __iter__(self):
        return iter(self.items)


def worked_example():
    second_tab = Tab()
    second_tab._children = None
    paper = Paper()
    paper._children = (Tabs(Tab(QWidgetStandIn()), second_tab),)
    return Box(Stack(QWidgetStandIn(), QWidgetStandIn()), QWidgetStandIn(), Grid(), paper)


class QWidgetStandIn:
    """Plays a plain widget child: counted once by its parent, never entered."""

    @property
    def _children(self):
        raise AssertionError("a non-counted child was entered")


# -- counts -----------------------------------------------------------------

shared_tab = Tab(Label("a"), Label("b"))

COUNT_CASES = [
    ("worked example", worked_example, 10),
    (
        "three plain children",
        lambda: Box(QWidgetStandIn(), Label("x"), Collapse(Box(Label("y")))),
        3,
    ),
    (
        "dict children count keys and descend into counted keys",
        lambda: make(Box, {Tab(Label("x"), Label("y")): "v", "key": 1}),
        2 + 2,
    ),
    (
        "len() disagrees with iteration",
        lambda: make(Box, LengthLies(7, [Tab(Label("x")), Plain()])),
        7 + 1,
    ),
    ("duplicate child counted and descended twice", lambda: Box(shared_tab, shared_tab), 2 + 2 + 2),
    ("counted child with no children adds one", lambda: Box(Grid(), Tab()), 2),
    ("tuple children", lambda: make(Section, (Paper(Label("x")), Label("y"))), 3),
    (
        "every counted class nested",
        lambda: Container(
            Scrollbar(Box(Stack(Masonry(Grid(Section(Paper(Tabs(Tab(Label("leaf"))))))))))
        ),
        10,
    ),
    (
        "subclass of a counted class",
        lambda: Box(type("MyBox", (Box,), {"__slots__": ()})(Label("x"))),
        2,
    ),
    (
        "Collapse and StepContainer are not entered",
        lambda: Box(Collapse(Box(Label("x"))), StepContainer(Box())),
        2,
    ),
    (
        "counts past 64 bits",
        lambda: make(Box, LengthLies(sys.maxsize, [make(Tab, LengthLies(sys.maxsize, []))] * 2)),
        3 * sys.maxsize,
    ),
]


@pytest.mark.parametrize(
    "build, expected", [c[1:] for c in COUNT_CASES], ids=[c[0] for c in COUNT_CASES]
)
def test_counts(build, expected):
    assert run(lazy.estimate_steps, build()) == ("value", int, expected)
    assert run(model, build()) == ("value", int, expected)


@pytest.mark.parametrize("children", [[], (), None, 0, False, FalsyOpaque()], ids=repr)
@pytest.mark.parametrize("cls", [Box, Tab, Container])
def test_false_children_give_zero_without_len_or_iteration(cls, children):
    assert run(lazy.estimate_steps, make(cls, children)) == ("value", int, 0)
    assert run(lazy.estimate_steps, Box(make(cls, children))) == ("value", int, 1)


class NoInit:
    """Mixed in first: construction leaves `_children` to the class's property."""

    __slots__ = ()

    def __init__(self):
        pass


class ReadLog(NoInit):
    """Mixed into test classes: a `_children` property that logs its reads."""

    __slots__ = ()
    log = []

    @property
    def _children(self):
        ReadLog.log.append(type(self).__name__)
        return [Label("x")]


@pytest.fixture
def read_log():
    ReadLog.log = []
    return ReadLog.log


def non_counted_roots():
    yield None
    yield 17
    yield type("RecordingComponent", (ReadLog, Component), {})()
    yield type("RecordingCollapse", (ReadLog, Collapse), {})()
    yield type("RecordingStepContainer", (ReadLog, StepContainer), {})()


@pytest.mark.parametrize("root", list(non_counted_roots()), ids=lambda r: type(r).__name__)
def test_non_counted_root_is_zero_and_children_never_read(root, read_log):
    assert run(lazy.estimate_steps, root) == ("value", int, 0)
    assert read_log == []


def test_plain_widget_root_is_zero_and_children_never_read(qapp, read_log):
    widget = type("RecordingWidget", (ReadLog, QWidget), {"__init__": QWidget.__init__})()
    assert run(lazy.estimate_steps, widget) == ("value", int, 0)
    assert read_log == []


def test_counted_node_reads_children_three_times(read_log):
    node = type("RecordingBox", (ReadLog, Box), {})()
    assert lazy.estimate_steps(Tab(node, node)) == 2 + 1 + 1
    assert read_log == ["RecordingBox"] * 6


# -- failures ---------------------------------------------------------------


class BadBool:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


class BadLen:
    def __bool__(self):
        return True

    def __init__(self, length):
        self.length = length

    def __len__(self):
        if isinstance(self.length, Exception):
            raise self.length
        return self.length

    def __iter__(self):
        return iter(())


class SizedOnly:
    def __len__(self):
        return 1


class FailingIterator:
    """Yields one counted child, then raises `error`."""

    def __init__(self, error):
        self.error, self.given = error, False

    def __len__(self):
        return 2

    def __iter__(self):
        return self

    def __next__(self):
        if self.given:
            raise self.error
        self.given = True
        return Tab(Label("x"))


class LateStop(StopIteration):
    pass


def stops_inside():
    yield Tab()
    raise StopIteration  # a RuntimeError, leaving the generator


class NthReadFails(Box):
    """`_children` works until read number `fail_on`."""

    __slots__ = ("reads", "fail_on")

    def __init__(self, fail_on):
        self.reads, self.fail_on = 0, fail_on

    @property
    def _children(self):
        self.reads += 1
        if self.reads == self.fail_on:
            raise LookupError(f"read {self.reads}")
        return [Label("x")]


class RaisingMeta(type):
    def __instancecheck__(cls, obj):
        raise ValueError(f"no check for {type(obj).__name__}")


class CalledMeta(type):
    calls = []

    def __instancecheck__(cls, obj):
        CalledMeta.calls.append(obj)
        return False


class AddsLikeTrue:
    """`0 + self` is self; `n + self` is True, so that `direct + nested` is a bool."""

    def __radd__(self, other):
        return self if other == 0 else True


def nest(depth, inner):
    for _ in range(depth):
        inner = Box(inner)
    return inner


def deleter_of(name):
    class Deleter(NoInit, Box):
        __slots__ = ()

        @property
        def _children(self):
            vars(lazy).pop(name, None)
            return [Label("x")]

    return Deleter()


def setting(name, value, node):
    def setup(monkeypatch):
        monkeypatch.setattr(lazy, name, value)
        return node

    return setup


def deleting(name, node):
    def setup(monkeypatch):
        monkeypatch.delattr(lazy, name)
        return node

    return setup


ISINSTANCE_TYPE_ERROR = "isinstance() arg 2 must be a type, a tuple of types, or a union"
NO_CHILDREN = "'tivok.material.box.Box' object has no attribute '_children'"
NO_CHILDREN_TAB = "'tivok.material.tab.Tab' object has no attribute '_children'"

FAILURES = [
    ("Tab deleted, None", deleting("Tab", None), NameError, "name 'Tab' is not defined", [40]),
    (
        "Tab deleted, counted root",
        deleting("Tab", Box(Label("x"))),
        NameError,
        "name 'Tab' is not defined",
        [40],
    ),
    (
        "Tab deleted during the walk",
        lambda _: Box(deleter_of("Tab")),
        NameError,
        "name 'Tab' is not defined",
        [47, 46],
    ),
    (
        "Tab not a class, reached",
        setting("Tab", 5, Label("x")),
        TypeError,
        ISINSTANCE_TYPE_ERROR,
        [40],
    ),
    (
        "Tab not a class, reached by a child",
        setting("Tab", 5, Box(Label("x"))),
        TypeError,
        ISINSTANCE_TYPE_ERROR,
        [46],
    ),
    (
        "instance check raises",
        setting("Container", RaisingMeta("Strict", (), {}), Box()),
        ValueError,
        "no check for Box",
        [40],
    ),
    ("no _children", lambda _: Box.__new__(Box), AttributeError, NO_CHILDREN, [41]),
    (
        "no _children below",
        lambda _: Box(Tab.__new__(Tab)),
        AttributeError,
        NO_CHILDREN_TAB,
        [47, 41],
    ),
    ("truth test raises", lambda _: make(Box, BadBool()), ZeroDivisionError, "no truth", [41]),
    (
        "generator children",
        lambda _: make(Box, (c for c in [Tab()])),
        TypeError,
        "object of type 'generator' has no len()",
        [43],
    ),
    ("len() raises", lambda _: make(Box, BadLen(KeyError("len"))), KeyError, "'len'", [43]),
    (
        "len() negative",
        lambda _: make(Box, BadLen(-1)),
        ValueError,
        "__len__() should return >= 0",
        [43],
    ),
    (
        "sized, not iterable",
        lambda _: make(Box, SizedOnly()),
        TypeError,
        "'SizedOnly' object is not iterable",
        [45],
    ),
    (
        "iterator raises",
        lambda _: make(Box, FailingIterator(OSError("disk"))),
        OSError,
        "disk",
        [45],
    ),
    (
        "generator raises StopIteration",
        lambda _: make(Box, LengthLies(2, stops_inside())),
        RuntimeError,
        "generator raised StopIteration",
        [45],
    ),
    ("second read of _children fails", lambda _: NthReadFails(2), LookupError, "read 2", [43]),
    ("third read of _children fails", lambda _: NthReadFails(3), LookupError, "read 3", [45]),
    (
        "nested failure, depth 1",
        lambda _: nest(1, Box.__new__(Box)),
        AttributeError,
        NO_CHILDREN,
        [47, 41],
    ),
    (
        "nested failure, depth 4",
        lambda _: nest(4, make(Box, BadBool())),
        ZeroDivisionError,
        "no truth",
        [47] * 4 + [41],
    ),
    (
        "estimate_steps deleted",
        deleting("estimate_steps", Box(Label("x"), Tab())),
        NameError,
        "name 'estimate_steps' is not defined",
        [47],
    ),
    (
        "estimate_steps deleted during the walk",
        lambda _: Box(Tab(deleter_of("estimate_steps"), Grid())),
        NameError,
        "name 'estimate_steps' is not defined",
        [47, 47],
    ),
    (
        "nested result not addable",
        setting("estimate_steps", lambda n: "x", Box(Tab())),
        TypeError,
        "unsupported operand type(s) for +=: 'int' and 'str'",
        [47],
    ),
    (
        "nested result a float",
        setting("estimate_steps", lambda n: 1.5, Box(Tab())),
        TypeError,
        "Expected int, got float",
        [48],
    ),
    (
        "sum a bool",
        setting("estimate_steps", lambda n: AddsLikeTrue(), Box(Tab())),
        TypeError,
        "Expected int, got bool",
        [48],
    ),
]


@pytest.mark.parametrize(
    "setup, error, message, lines", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES]
)
def test_failures(setup, error, message, lines, monkeypatch):
    node = setup(monkeypatch)
    with pytest.raises(error) as info:
        ORIGINAL(node)
    assert type(info.value) is error and str(info.value) == message
    assert entry_lines(info.value) == lines
    entries = [f for f in traceback.extract_tb(info.value.__traceback__) if f.name == ENTRY]
    assert all(f.filename.startswith("dist\\tivok\\lazy.") for f in entries)


def test_the_exception_raised_is_passed_up_unchanged():
    error = OSError("that very one")
    with pytest.raises(OSError) as info:
        lazy.estimate_steps(Box(Tab(make(Box, FailingIterator(error)))))
    assert info.value is error and entry_lines(error) == [47, 47, 45]


def test_instance_check_that_raises_stops_the_tests(monkeypatch):
    CalledMeta.calls = []
    monkeypatch.setattr(lazy, "Container", RaisingMeta("Strict", (), {}))
    monkeypatch.setattr(lazy, "Scrollbar", CalledMeta("Watched", (), {}))
    with pytest.raises(ValueError):
        lazy.estimate_steps(Label("x"))
    assert CalledMeta.calls == []


def test_non_class_tab_is_harmless_before_the_tests_reach_it(monkeypatch):
    monkeypatch.setattr(lazy, "Tab", "not a class")
    assert lazy.estimate_steps(Box(Grid(Paper()), Paper(), Section(Box()))) == 3 + 1 + 1
    with pytest.raises(TypeError, match="isinstance"):
        lazy.estimate_steps(Box(Label("x")))


def test_deleted_estimate_steps_still_counts_without_counted_children(monkeypatch):
    monkeypatch.delattr(lazy, "estimate_steps")
    assert ORIGINAL(Box(Label("x"), Collapse(Box()), Plain())) == 3
    assert ORIGINAL(Label("x")) == 0


def test_a_stop_iteration_subclass_ends_the_walk():
    assert lazy.estimate_steps(make(Box, FailingIterator(LateStop()))) == 2 + 1


LEAK_CASES = [
    ("counted directly", lambda _: worked_example()),
    (
        "counted through a wrapper",
        setting("estimate_steps", lambda node: ORIGINAL(node), worked_example()),
    ),
    ("counts past 64 bits", lambda _: COUNT_CASES[-1][1]()),
    ("nested failure", lambda _: nest(3, make(Box, BadBool()))),
    ("name missing", deleting("Tab", Box(Tab(Label("x"))))),
    ("result not an int", setting("estimate_steps", lambda node: 1.5, Box(Tab(), Label("x")))),
]


@pytest.mark.parametrize("setup", [c[1] for c in LEAK_CASES], ids=[c[0] for c in LEAK_CASES])
def test_no_references_or_memory_kept(setup, monkeypatch):
    node = setup(monkeypatch)

    def count():
        try:
            ORIGINAL(node)
        except Exception:  # noqa: BLE001 - the failing cases fail every time
            pass

    _leakcheck.check(count, n=100, watch=(node, node._children))


# -- names read at every use -------------------------------------------------


def test_rebound_class_changes_what_counts(monkeypatch):
    label = Label("x")
    label._children = [Plain(), Plain()]
    assert lazy.estimate_steps(Box(label)) == 1
    monkeypatch.setattr(lazy, "Section", Label)
    assert lazy.estimate_steps(Box(label)) == 1 + 2
    monkeypatch.setattr(lazy, "Box", Plain)
    assert lazy.estimate_steps(Box(label)) == 0
    monkeypatch.undo()
    assert lazy.estimate_steps(Box(label)) == 1


class SameName(str):
    """A key equal to a name without being an exact str."""


@pytest.mark.parametrize("space", ["module", "builtins"])
@pytest.mark.parametrize(
    "key",
    ["Box", "".join(["B", "ox"]), SameName("Box")],
    ids=["interned", "equal copy", "str subclass"],
)
def test_a_rebinding_under_any_key_equal_to_the_name_is_seen(space, key, monkeypatch):
    """Changes under unrelated keys keep what was looked up; a change under
    any key equal to a name that was looked up is seen by the next call."""
    tree = Box(Label("a"), Label("b"))
    if space == "builtins":
        monkeypatch.delattr(lazy, "Box")
        monkeypatch.setattr(builtins, "Box", Box, raising=False)
    assert lazy.estimate_steps(tree) == 2
    builtins._ = tree
    lazy.unrelated = tree
    assert lazy.estimate_steps(tree) == 2
    vars(lazy if space == "module" else builtins)[key] = Plain
    assert lazy.estimate_steps(tree) == 0


def test_names_found_in_the_builtins(monkeypatch):
    tree = Box(Tab(Label("x")), Label("y"))
    monkeypatch.delattr(lazy, "Tab")
    monkeypatch.setattr(builtins, "Tab", Tab, raising=False)
    assert lazy.estimate_steps(tree) == 3
    monkeypatch.setattr(builtins, "Tab", Plain)
    assert lazy.estimate_steps(tree) == 2
    monkeypatch.setattr(lazy, "Tab", Tab, raising=False)  # the module's own binding comes first
    assert lazy.estimate_steps(tree) == 3

    seen = []
    monkeypatch.delattr(lazy, "estimate_steps")
    monkeypatch.setattr(builtins, "estimate_steps", lambda n: seen.append(n) or 5, raising=False)
    assert ORIGINAL(tree) == 2 + 5 and seen == [tree._children[0]]


def test_a_global_rebound_while_it_is_looked_up_is_seen_by_the_next_call(monkeypatch):
    """Finding "Box" in the builtins compares it with a key of the same hash,
    whose __eq__ rebinds the module's own Box.  The value found is what that
    one lookup returns; the next call must look again and find the module's."""

    class FakeBox:
        pass

    def rebind():
        lazy.Box = Box

    tree = Box(Label("a"), Label("b"), Label("c"))
    key = CollidingKey("collides", "Box", rebind)
    monkeypatch.delattr(lazy, "Box")
    # Entered first, the key sits where the probe for "Box" starts.
    vars(builtins)[key] = None
    try:
        monkeypatch.setattr(builtins, "Box", FakeBox, raising=False)
        key.armed = True
        assert [lazy.estimate_steps(tree) for _ in range(3)] == [0, 3, 3]
    finally:
        key.armed = False
        del vars(builtins)[key]


def test_builtins_module_given_another_class(monkeypatch):
    """A module's class can be reassigned; its attributes then come from there."""

    class Shadowing(type(builtins)):
        Tab = property(lambda module: Plain)  # a data descriptor comes before the module's dict

    tree = Box(Tab(Label("x")), Label("y"))
    monkeypatch.delattr(lazy, "Tab")
    monkeypatch.setattr(builtins, "Tab", Tab, raising=False)
    assert lazy.estimate_steps(tree) == lazy.estimate_steps(tree) == 3
    # Assigned directly: nothing else may touch a namespace in between.
    builtins.__class__ = Shadowing
    try:
        assert lazy.estimate_steps(tree) == 2
        assert lookup("Tab") is Plain
    finally:
        builtins.__class__ = type(lazy)


def test_estimate_steps_found_by_code_that_changes_the_child(monkeypatch):
    """The lookup of `estimate_steps` runs code; the nested count sees its effect."""

    class Target(Box):
        __slots__ = ()

    def provide(module):
        Target._children = property(lambda self: [Label("p"), Label("q")])
        return ORIGINAL

    class Providing(type(builtins)):
        estimate_steps = property(provide)

    monkeypatch.delattr(lazy, "estimate_steps")
    builtins.__class__ = Providing
    try:
        assert ORIGINAL(Target(Label("a"))) == 1  # Target is a known type from here on
        assert ORIGINAL(Box(Target(Label("a")))) == 1 + 2
    finally:
        builtins.__class__ = type(lazy)


def test_rebound_estimate_steps_sees_every_counted_child(monkeypatch):
    seen = []

    def wrapper(node):
        seen.append(node)
        return ORIGINAL(node)

    empty, tab = Grid(), Tab(Label("x"))
    paper = Paper(tab)
    tree = Box(empty, Label("y"), tab, paper, Collapse(Tab(Label("z"))))
    monkeypatch.setattr(lazy, "estimate_steps", wrapper)
    assert ORIGINAL(tree) == 5 + 0 + 1 + (1 + 1)
    assert [id(n) for n in seen] == [id(empty), id(tab), id(paper), id(tab)]

    monkeypatch.setattr(lazy, "estimate_steps", lambda node: ORIGINAL(node) + 100)
    assert ORIGINAL(tree) == 5 + 100 + 101 + (1 + 101) + 100


def test_list_growing_from_a_rebound_estimate_steps(monkeypatch):
    root = Box(Tab())
    added = []

    def grow(node):
        if len(added) < 3:
            added.append(Tab(Label("new")))
            root._children.append(added[-1])
        return ORIGINAL(node)

    monkeypatch.setattr(lazy, "estimate_steps", grow)
    # `direct` is the length before the walk; every appended Tab is visited.
    assert ORIGINAL(root) == 1 + 0 + 1 + 1 + 1
    assert len(root._children) == 4


# -- exactness of the shortcuts against the model ----------------------------


def case_class_lies_to_be_counted(log):
    class Liar:
        """Not a component; claims to be a Box through `__class__`."""

        _children = [Label("x"), Label("y")]

        @property
        def __class__(self):
            log.append("Liar.__class__")
            return Box

    return lambda: Box(Liar(), Label("z"), Liar())


def case_class_lies_to_be_something_else(log):
    class HonestBox(Box):
        """A real Box that claims to be an int: the type check wins."""

        __slots__ = ()

        @property
        def __class__(self):
            log.append("HonestBox.__class__")
            return int

    return lambda: Tab(HonestBox(Label("x")), HonestBox())


def case_class_attribute_raises(log):
    def broken(error):
        class Broken:
            @property
            def __class__(self):
                log.append(f"Broken.__class__ {error.__name__}")
                raise error("no class")

        return Broken

    quiet, loud = broken(AttributeError), broken(KeyError)
    return lambda: Box(Label("x"), quiet(), loud())


def case_custom_getattribute(log):
    class Watched(Container):  # the first class: a yes before any `__class__` lookup
        __slots__ = ()

        def __getattribute__(self, name):
            log.append(f"Watched.{name}")
            return super().__getattribute__(name)

    class Stranger:
        def __init__(self):
            object.__setattr__(self, "_children", [Label("s")])

        def __getattribute__(self, name):
            log.append(f"Stranger.{name}")
            return Grid if name == "__class__" else object.__getattribute__(self, name)

    return lambda: Box(Watched(Label("a"), Watched()), Stranger())


def case_property_children(log):
    class Dynamic(NoInit, Tab):
        __slots__ = ("reads",)

        @property
        def _children(self):
            self.reads = getattr(self, "reads", 0) + 1
            log.append(f"Dynamic read {self.reads}")
            return [Label("x")] * self.reads  # one, then two, then three items

    return lambda: Box(Dynamic(), Dynamic())


def case_children_from_getattr(log):
    class Fallback(Box):
        __slots__ = ()

        def __getattr__(self, name):
            log.append(f"Fallback.__getattr__ {name}")
            return [Label("x")]

    return lambda: Box(Fallback.__new__(Fallback), Fallback(Label("y")))


def case_children_in_instance_dicts(log):
    """Counted objects of a class without slots: values kept in the object,
    in a dict made for it, in a dict put in its place, and in a dict with a
    key whose hash is that of "_children", compared by running code."""

    class Collides:
        def __hash__(self):
            return hash("_children")

        def __eq__(self, other):
            log.append(f"Collides == {other}")
            return False

    class Loose:
        def __init__(self, *children):
            self._children = list(children)

    lazy.Stack = Loose

    def build():
        materialised = Loose(Label("m"))
        vars(materialised)
        replaced = Loose()
        replaced.__dict__ = {"_children": [Label("r"), Label("s")]}
        colliding = Loose.__new__(Loose)
        namespace = {Collides(): None}  # probed before "_children"
        namespace["_children"] = [Loose(Label("c"))]
        colliding.__dict__ = namespace
        return Box(Loose(Label("a"), Loose()), materialised, replaced, colliding)

    return build


def case_children_among_other_instance_values(log):
    """Counted objects of a class without slots that keep `_children` after
    other values, in two classes whose keys are laid out differently, and one
    whose `_children` is set on some objects only."""

    class After:
        def __init__(self, *children):
            self.text = "t"
            self.flag = True
            self._children = list(children)

    class Before:
        def __init__(self, *children):
            self._children = tuple(children)
            self.text = "t"

    class Sometimes:
        def __init__(self, *children):
            self.text = "t"
            if children:
                self._children = list(children)

    lazy.Stack, lazy.Tab, lazy.Grid = After, Before, Sometimes

    def build():
        unset = Sometimes()
        unset._children = [Label("u")]  # set after the other values
        return Box(
            After(Label("a"), Before(Label("b"), After())),
            Sometimes(Before(), Label("s")),
            unset,
        )

    return build


def case_children_deleted_from_instance_values(log):
    class Loose:
        def __init__(self, *children):
            self.text = "t"
            self._children = list(children)

    lazy.Stack = Loose

    def build():
        emptied = Loose(Label("e"))
        del emptied._children
        return Box(Loose(Label("a")), emptied)

    return build


def case_metaclass_instancecheck(log):
    class Meta(type):
        def __instancecheck__(cls, obj):
            log.append(f"{cls.__name__}? {type(obj).__name__}")
            return type(obj) is Plain

    lazy.Masonry = Meta("PlainCounts", (), {})

    def build():
        plain = Plain()
        plain._children = [Label("x"), Label("y")]
        return Box(Label("a"), plain, Tab(plain))

    return build


def case_abc_virtual_subclass(log):
    class Virtual(abc.ABC):
        pass

    class Registered:
        def __init__(self, *children):
            self._children = list(children)

    Virtual.register(Registered)
    lazy.Tab = Virtual
    return lambda: Box(
        Registered(Label("x"), Registered(Label("y"))), Tab(Label("no longer counted"))
    )


def case_tuple_and_union_as_class(log):
    lazy.Stack = (Plain, int)
    lazy.Grid = Label | Collapse

    def build():
        plain = Plain()
        plain._children = [Label("p")]
        label = Label("x")
        label._children = [Paper()]
        return Box(plain, label, Collapse())

    return build


def case_list_grows_while_walked(log):
    class Grower(NoInit, Tab):
        __slots__ = ("root",)

        @property
        def _children(self):
            log.append("Grower read")
            if len(self.root._children) < 6:
                self.root._children.append(Tab(Label("new")))
            return [Label("g")]

    def build():
        root = Box(Label("first"))
        grower = Grower()
        grower.root = root
        root._children.append(grower)
        return root

    return build


def case_rebinds_class_mid_walk(log):
    class Marker:
        _children = (Label("m"),)

    class Switch(NoInit, Box):
        __slots__ = ()

        @property
        def _children(self):
            log.append("Switch read")
            lazy.Section = Marker  # Markers count from the next test on
            return [Marker()]

    return lambda: Box(Marker(), Switch(), Marker(), Tab(Marker()))


def case_deletes_class_mid_walk(log):
    class Meta(type):
        def __instancecheck__(cls, obj):
            log.append(f"check {type(obj).__name__}")
            if type(obj) is Plain:
                vars(lazy).pop("Box", None)
            return False

    lazy.Container = Meta("Spy", (), {})
    return lambda: Box(Label("x"), Plain(), Label("never tested"))


def case_rebinds_estimate_steps_mid_walk(log):
    def wrapper(node):
        log.append(f"wrapper {type(node).__name__}")
        return 100

    class Rebind(NoInit, Box):
        __slots__ = ()

        @property
        def _children(self):
            lazy.estimate_steps = wrapper
            return [Label("x")]

    return lambda: Box(Tab(), Rebind(), Tab(), Rebind())


def case_deletes_estimate_steps_mid_walk(log):
    class Remove(NoInit, Box):
        __slots__ = ()

        @property
        def _children(self):
            log.append("Remove read")
            vars(lazy).pop("estimate_steps", None)
            return [Label("x")]

    return lambda: Box(Label("a"), Remove(), Label("b"), Tab())


def case_bases_change_mid_walk(log):
    class Late(Component):
        __slots__ = ()

    class Flip(NoInit, Box):
        __slots__ = ()

        @property
        def _children(self):
            log.append("Flip read")
            Late.__bases__ = (Box,)  # a counted class from now on
            return [Label("x")]

    return lambda: Tab(Late(Label("a")), Flip(), Late(Label("b"), Label("c")))


def without_version_tags(cls):
    """`cls`, changed until the interpreter gives it no more version tags
    (each lookup of a missing attribute tags it again)."""
    probe = cls.__new__(cls)
    for i in range(1100):
        cls.changes = i
        getattr(probe, "missing", None)
    return cls


def case_tagless_base_gains_children_property_mid_walk(log):
    class Middle(Box):
        __slots__ = ()

    Tagless = without_version_tags(type("Tagless", (Middle,), {"__slots__": ()}))
    Leaf = without_version_tags(type("TaglessLeaf", (Label,), {"__slots__": ()}))

    class Trigger(NoInit, Box):
        __slots__ = ()

        @property
        def _children(self):
            log.append("Trigger read")
            # (Its setter keeps construction working for the second tree.)
            Middle._children = property(
                lambda node: log.append("Middle read") or [Leaf("z")],
                vars(Component)["_children"].__set__,
            )
            return [Leaf("t")]

    return lambda: Box(
        Tagless(Leaf("a")), Tagless(Leaf("b"), Leaf("c")), Trigger(), Tagless(Leaf("d")), Leaf("e")
    )


def case_tagless_class_gets_new_bases_mid_walk(log):
    class Late(Component):
        __slots__ = ()

    Tagless = without_version_tags(type("Tagless", (Box,), {"__slots__": ()}))

    class Flip(NoInit, Box):
        __slots__ = ()

        @property
        def _children(self):
            log.append("Flip read")
            Tagless.__bases__ = (Late,)  # not counted from now on
            return [Label("x")]

    return lambda: Tab(Tagless(Label("a")), Flip(), Tagless(Label("b"), Label("c")))


def case_getattribute_added_mid_walk(log):
    class Target(Box):
        __slots__ = ()

    def spy(self, name):
        log.append(f"Target.{name}")
        return object.__getattribute__(self, name)

    class Hook(NoInit, Box):
        __slots__ = ()

        @property
        def _children(self):
            Target.__getattribute__ = spy
            return [Label("h")]

    return lambda: Box(Target(Label("a")), Hook(), Target(Label("b")))


def case_children_property_added_mid_walk(log):
    class Target(Paper):
        __slots__ = ()

        def __init__(self, *children):
            Component.__dict__["_children"].__set__(
                self, list(children)
            )  # the slot, past any property

    def children(self):
        log.append("Target property")
        return [Label("p"), Label("q")]

    class Hook(NoInit, Box):
        __slots__ = ()

        @property
        def _children(self):
            Target._children = property(children)
            return [Label("h")]

    return lambda: Box(Target(Label("a")), Hook(), Target(Label("b")))


def case_base_gains_getattribute_mid_walk(log):
    class Base:
        pass

    class Child(Base):
        _children = [Label("c")]

    def getattribute(self, name):
        if name == "__class__":
            log.append("Base.__class__")
            return Tab
        return object.__getattribute__(self, name)

    class Hook(NoInit, Box):
        __slots__ = ()

        @property
        def _children(self):
            Base.__getattribute__ = getattribute  # Child objects claim to be Tabs from now on
            return [Label("h")]

    return lambda: Box(Child(), Hook(), Child())


def case_child_drops_list_mid_walk(log):
    class Clearer(NoInit, Box):
        __slots__ = ("parent",)

        @property
        def _children(self):
            log.append("Clearer read")
            if self.parent._children:  # the walk holds the last reference to the list
                self.parent._children.clear()
                self.parent._children = None
            return [Label("x")]

    def build():
        root = Box(Tab(Label("x")))
        clearer = Clearer()
        clearer.parent = root
        root._children.extend([clearer, Tab(Label("gone")), Label("gone")])
        return root

    return build


def case_truth_test_drops_the_node(log):
    class Dropping(list):
        """Children whose truth test takes the node out of its parent, whose
        list held the last reference to it but the walk's."""

        def __bool__(self):
            log.append("Dropping truth")
            self.parent._children.clear()
            return True

    def build():
        root = Box(Label("y"))
        node = Stack()
        node._children = Dropping([Label("x"), Label("z")])
        node._children.parent = root
        root._children.insert(0, node)
        return root

    return build


def case_truth_test_replaces_children(log):
    class Replacer:
        """True, and puts a list of three in its place in the slot."""

        def __init__(self, owner):
            self.owner = owner

        def __bool__(self):
            log.append("Replacer.__bool__")
            self.owner._children = [Label("x"), Tab(Label("y")), Label("z")]
            return True

    def build():
        node = Box()
        node._children = Replacer(node)
        return Box(node, Label("a"))

    return build


def case_children_slot_holds_a_list_subclass(log):
    class Children(list):
        def __bool__(self):
            log.append("Children.__bool__")
            return True

        def __len__(self):
            log.append("Children.__len__")
            return 5

        def __iter__(self):
            log.append("Children.__iter__")
            return iter([Label("x"), Tab(Label("y"))])

    return lambda: Box(make(Grid, Children()), make(Paper, Children([Tab()])))


EXACT_CASES = [
    (case_class_lies_to_be_counted, 3 + 2 + 2),
    (case_class_lies_to_be_something_else, 2 + 1),
    (case_class_attribute_raises, None),
    (case_custom_getattribute, 2 + (2 + 0) + 1),
    (case_property_children, 2 + 2 + 2),
    (case_children_from_getattr, 2 + 1 + 1),
    (case_children_in_instance_dicts, 4 + (2 + 0) + 1 + 2 + (1 + 1)),
    (case_children_among_other_instance_values, 3 + (2 + (2 + 0)) + (2 + 0) + 1),
    (case_children_deleted_from_instance_values, None),
    (case_metaclass_instancecheck, 3 + 2 + (1 + 2)),
    (case_abc_virtual_subclass, 2 + (2 + 1)),
    (case_tuple_and_union_as_class, 3 + 1 + 1 + 0),
    (case_list_grows_while_walked, 2 + 1 + 3),
    (case_rebinds_class_mid_walk, 4 + 2 + 1 + 2),
    (case_deletes_class_mid_walk, None),
    (case_rebinds_estimate_steps_mid_walk, 4 + 0 + 1 + 100 + 100),
    (case_deletes_estimate_steps_mid_walk, None),
    (case_bases_change_mid_walk, 3 + 1 + 2),
    (case_tagless_base_gains_children_property_mid_walk, 5 + 1 + 2 + 1 + 1),
    (case_tagless_class_gets_new_bases_mid_walk, 3 + 1 + 1),
    (case_getattribute_added_mid_walk, 3 + 1 + 1 + 1),
    (case_children_property_added_mid_walk, 3 + 1 + 1 + 2),
    (case_base_gains_getattribute_mid_walk, 3 + 1 + 1),
    (case_child_drops_list_mid_walk, 4 + 1 + 1),
    (case_truth_test_drops_the_node, 2 + 2),
    (case_truth_test_replaces_children, 2 + 3 + 1),
    (case_children_slot_holds_a_list_subclass, 2 + (5 + 1) + (5 + 1)),
]


def play(fn, case):
    """Two counts of trees from one set of the case's classes, and the log."""
    restore_namespaces()
    log = []
    build = case(log)
    results = [run(fn, build()), run(fn, build())]
    return results, log, sorted(vars(lazy))


@pytest.mark.parametrize("case, first", EXACT_CASES, ids=[c[0].__name__[5:] for c in EXACT_CASES])
def test_same_as_model(case, first):
    expected = play(model, case)
    assert play(ORIGINAL, case) == expected
    if first is not None:
        assert expected[0][0] == ("value", int, first)
    else:
        assert expected[0][0][0] == "raised"


def test_more_types_than_the_type_cache_holds():
    counted = [type(f"Box{i}", (Box,), {"__slots__": ()}) for i in range(700)]
    plain = [type(f"Plain{i}", (), {"_children": [Label("p")]}) for i in range(700)]
    tree = Box(*[cls(Label("x"), other()) for cls, other in zip(counted, plain)])
    assert lazy.estimate_steps(tree) == lazy.estimate_steps(tree) == 700 + 700 * 2

    def claim_tab(self, name):
        return Tab if name == "__class__" else object.__getattribute__(self, name)

    for cls in plain[::2]:
        cls.__getattribute__ = claim_tab  # from now on counted, as Tabs
    assert lazy.estimate_steps(tree) == model(tree) == 700 + 700 * 2 + 350


# -- random trees ------------------------------------------------------------


class Liar:
    _children = (Label("liar"),)

    @property
    def __class__(self):
        return Stack


KINDS = COUNTED_CLASSES + (Label, Collapse, Plain, Liar)

leaves = st.sampled_from(KINDS).map(lambda kind: kind())
trees = st.recursive(
    leaves,
    lambda kids: st.builds(
        lambda kind, children, shape: make(kind, shape(children)),
        st.sampled_from(COUNTED_CLASSES + (Collapse,)),
        st.lists(kids, max_size=5),
        st.sampled_from([list, tuple, dict.fromkeys, lambda c: LengthLies(len(c) + 1, c)]),
    ),
    max_leaves=40,
)


@settings(max_examples=200, deadline=None)
@given(trees)
def test_random_trees_match_the_model(tree):
    assert run(lazy.estimate_steps, tree) == run(model, tree)
