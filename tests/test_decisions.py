"""Decisions that code run in the middle could make wrong.

Binding a child to `c` lets the previous child go, and its `__del__` may run
any code: empty the list being walked, rebind the counted names, fill the
type-facts cache with other classes.  Everything the walk decides about the
new child is decided after that store, as Python decides it.  Other code may
also switch off the module's dict watches (another extension's misuse), and
the traceback entry the module adds on a failure must look nothing up in
the module's dict, as a Python function's entry does not.
"""

import gc
import traceback

import pytest

import tivok.lazy as lazy
from _estimate import NATIVE, TRACEBACK_NAME, model, restore_namespaces
from _subprocess import DEBUG_MALLOC, run
from tivok.material.box import Box
from tivok.material.label import Label

pytestmark = pytest.mark.usefixtures("restore_namespaces")

WIDE_SLOTS = 24


class Leaving(Box):
    """A counted child that takes itself out of `parent` when its children
    are read, so that `c` holds its last reference, and runs `on_end` when
    it ends: when the next child is stored in `c`."""

    __slots__ = ("parent", "on_end")

    def __init__(self, parent=None, on_end=None):
        self.parent, self.on_end = parent, on_end

    @property
    def _children(self):
        self.parent._children[self.parent._children.index(self)] = Label("in its place")
        return []

    def __del__(self):
        if self.on_end is not None:
            self.on_end(self.parent)


def emptied(parent):
    parent._children.clear()


def rebind_box(parent):
    lazy.Box = Label
    lazy.estimate_steps = lambda node: 100


# Counted classes whose own `_children` slot sits at another offset each
# (slots are laid out in sorted order), and one whose instances have every
# such slot filled: facts of the wrong class read one of those.
WIDE = [
    type(
        f"Wide{i}",
        (Box,),
        {"__slots__": (*(f"_a{j:02}" for j in range(i % WIDE_SLOTS)), "_children")},
    )
    for i in range(3000)
]


class Widest(Box):
    __slots__ = (*(f"_a{j:02}" for j in range(WIDE_SLOTS)), "_children")

    def __init__(self, *children):
        for j in range(WIDE_SLOTS):
            setattr(self, f"_a{j:02}", [Label()] * (j + 5))
        self._children = list(children)


def count_other_classes(parent):
    for cls in WIDE:
        node = cls.__new__(cls)
        node._children = [Label()]
        NATIVE(node)


def labelled(*children):
    label = Label("counted once Box is Label")
    label._children = list(children)
    return label


# (what the leaving child's end does, the children after it)
ENDS = {
    "empties-list-next-not-counted": (emptied, lambda: [Label("next")]),
    "empties-list-next-counted": (emptied, lambda: [Box(Label("next"))]),
    "rebinds-Box-next-Box": (rebind_box, lambda: [Box(Label("a"), Label("b")), Label()]),
    "rebinds-Box-next-Label": (rebind_box, lambda: [labelled(Label(), Label()), Label()]),
    "counts-other-classes": (count_other_classes, lambda: [Widest(Label(), Label(), Label())]),
}


@pytest.mark.parametrize("end, rest", ENDS.values(), ids=ENDS.keys())
def test_the_previous_childs_end_runs_before_the_next_is_decided(end, rest):
    results = []
    for fn in (NATIVE, model):
        restore_namespaces()
        # Every type the walk meets has its facts learnt before.
        warm = Box(Label(), Box(), Widest(), labelled())
        warm._children.append(Leaving(warm))
        NATIVE(warm)
        leaving = Leaving()
        root = Box(leaving, *rest())
        leaving.parent, leaving.on_end = root, end
        del leaving, warm
        results.append(fn(root))
        gc.collect()
    assert results[0] == results[1]


# -- dict watches removed by other code --------------------------------------------------

WATCHES_REMOVED = """
import ctypes, gc
import tivok.lazy as lazy
from tivok.material.box import Box
from tivok.material.label import Label
from tivok.material.container import Container

api = ctypes.pythonapi
api.PyDict_Unwatch.argtypes = [ctypes.c_int, ctypes.py_object]

def every_watcher(call):
    for watcher in range(8):
        try:
            call(watcher)
        except ValueError:  # no watcher of that id
            pass

tree = Container(Box(Label()), Label(), Label())
Fresh = type("Fresh", (Box,), {"__slots__": ()})
lazy.Container = Fresh
before = [lazy.estimate_steps(tree), lazy.estimate_steps(Fresh(Label()))]
every_watcher(%s)
lazy.Box = Label
del Fresh
lazy.Container = Container
gc.collect()
report(before + [lazy.estimate_steps(tree), lazy.estimate_steps(Box(Label(), Label()))])
"""


def test_a_removed_dict_watch_leaves_no_stale_global():
    # Container bound to a class of its own, then Box bound to Label: the
    # Container and its Labels count, a Box does not.
    result = run(WATCHES_REMOVED % "lambda w: api.PyDict_Unwatch(w, vars(lazy))", env=DEBUG_MALLOC)
    assert result == [0, 1, 3, 0]


def test_a_class_whose_dict_is_unwatched_is_still_seen_to_change():
    result = run(
        """
        import ctypes, gc
        import tivok.lazy as lazy
        from tivok.material.box import Box
        from tivok.material.label import Label

        api = ctypes.pythonapi
        api.PyDict_Unwatch.argtypes = [ctypes.c_int, ctypes.py_object]
        Counted = type("Counted", (Box,), {"__slots__": ()})
        node = Counted(Label(), Label())
        before = lazy.estimate_steps(node)
        for watcher in range(8):
            try:
                api.PyDict_Unwatch(watcher, gc.get_referents(Counted.__dict__)[0])
            except ValueError:  # no watcher of that id
                pass
        Counted._children = property(lambda self: [Label()] * 5)
        report([before, lazy.estimate_steps(node), lazy.estimate_steps(Box(node))])
    """,
        env=DEBUG_MALLOC,
    )
    assert result == [2, 5, 1 + 5]


# -- the traceback entry -------------------------------------------------------------------


class Raising:
    """A key that hashes like `name` and, once armed, raises when compared."""

    def __init__(self, name):
        self.name, self.compared, self.armed = name, 0, False

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        self.compared += 1
        if self.armed:
            raise LookupError("compared")
        return False


@pytest.mark.parametrize("name", ["__builtins__", "__name__"])
def test_the_traceback_entry_looks_nothing_up_in_the_module(name):
    namespace = vars(lazy)
    key = Raising(name)
    # Met by a lookup of the name before the name itself, if it is there.
    kept = namespace.pop(name, None)
    namespace[key] = "collides"
    if kept is not None:
        namespace[name] = kept
    key.compared = 0
    namespace.get(name)
    assert key.compared >= 1
    key.compared, key.armed = 0, True
    with pytest.raises(TypeError) as raised:
        NATIVE(Box(Label(), None, 1), x=1)
    with pytest.raises(AttributeError) as failed:
        empty = type("Empty", (Box,), {"__slots__": ()})
        NATIVE(empty.__new__(empty))
    assert key.compared == 0
    key.armed = False  # reading the entries looks names up in their globals, as Python does
    for exc in (raised.value, failed.value):
        entries = [f for f in traceback.extract_tb(exc.__traceback__) if f.name == TRACEBACK_NAME]
        assert len(entries) == 1
        tb = exc.__traceback__
        while tb.tb_frame.f_code.co_name != TRACEBACK_NAME:
            tb = tb.tb_next
        assert tb.tb_frame.f_globals is namespace


# -- a read of the values kept in the object -----------------------------------------------


class Loose:
    """A class without slots: its instances keep their values in themselves."""


class Truthy(tuple):
    def __bool__(self):
        Loose.log.append("Truthy.__bool__")
        return True


def loose(children):
    node = Loose()
    if children is not None:
        node._children = children
    return node


@pytest.mark.parametrize(
    "children",
    [None, [], [Label(), Label()], (Label(),), Truthy((Label(), Label())), 0],
    ids=["missing", "empty", "list", "tuple", "tuple-subclass", "zero"],
)
def test_children_read_from_the_values_kept_in_the_object(children):
    outcomes = []
    for fn in (NATIVE, model):
        restore_namespaces()
        lazy.Stack = Loose
        Loose.log = []
        NATIVE(Box(loose([])))  # Loose's facts are learnt
        try:
            outcomes.append((fn(Box(loose(children), Label())), Loose.log))
        except AttributeError as exc:
            outcomes.append((str(exc), Loose.log))
    assert outcomes[0] == outcomes[1]
