"""Nothing that the module does may leak: every path of estimate_steps, the
argument errors of each of its functions, Lazy construction (succeeding and
failing), completion and the reveal are run in batches after a warm-up, and
allocated blocks, tracked objects, the objects of the module's own types,
open files and the reference counts of the arguments must stay flat (see
_leakcheck for the method and its verdict)."""

import gc
import os
import types

import pytest
import shiboken6
from PySide6.QtCore import QCoreApplication, QEvent, QObject
from PySide6.QtWidgets import QFrame, QLabel, QWidget

import _leakcheck
import _waiting
import tivok.lazy as lazy
from _estimate import COUNTED_NAMES
from _observed import ObservedContext
from tivok.material import Box, Grid, Label, Paper, RenderScheduler, Stack, Tab, Tabs
from tivok.material.component import Component

ESTIMATE = lazy.estimate_steps
FUNCTION = type(ESTIMATE)


def settle():
    QCoreApplication.sendPostedEvents(None, QEvent.Type.DeferredDelete)
    QCoreApplication.processEvents()


@pytest.fixture(scope="module", autouse=True)
def leak_summary():
    """With TIVOK_LEAK_SUMMARY set to a file name, every measurement of this
    module is written there."""
    yield
    path = os.environ.get("TIVOK_LEAK_SUMMARY")
    if path:
        with open(path, "w") as out:
            out.write(_leakcheck.summary() + "\n")


# -- component trees ---------------------------------------------------------------


def counted_tree():
    """Lists, a tuple, a dict and an iterator object as children; 16 steps."""
    paper = Paper()
    paper._children = (Tabs(Tab(Label("t")), Tab()),)
    grid = Grid()
    grid._children = {Label("k"): 1, Box(Label("v")): 2}
    return Box(
        Stack(Label("a"), QObject()),
        Label("b"),
        paper,
        grid,
        Box(),
        Box(*[Label(str(i)) for i in range(5)]),
        Sized([Box(Label("i")), 7]),
    )


class Sized:
    """Sized and iterable, but neither a list nor a tuple."""

    def __init__(self, items, fail_at=None, stop=StopIteration):
        self.items = items
        self.fail_at = fail_at
        self.stop = stop

    def __len__(self):
        return len(self.items)

    def __iter__(self):
        return SizedIterator(self)


class SizedIterator:
    def __init__(self, owner):
        self.owner = owner
        self.index = 0

    def __iter__(self):
        return self

    def __next__(self):
        owner = self.owner
        if self.index == owner.fail_at:
            raise ValueError("iteration failed")
        if self.index >= len(owner.items):
            raise owner.stop
        self.index += 1
        return owner.items[self.index - 1]


class QuietStop(StopIteration):
    pass


class Refuses:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


class RaisingCheck(type):
    def __instancecheck__(cls, obj):
        raise LookupError("instance check failed")


class Unmatchable(metaclass=RaisingCheck):
    pass


def without_children():
    node = Box.__new__(Box)  # the `_children` slot stays empty
    return Box(Label("x"), Stack(Label("y"), node))


def with_children(children):
    box = Box()
    box._children = children
    return box


def self_containing():
    box = Box(Label("x"))
    box._children.append(box)
    return box


def nested_results(value):
    """estimate_steps rebound to a wrapper that adds `value` to every nested count."""

    def wrapper(node):
        return ESTIMATE(node) + value

    return wrapper


def deleted(name):
    def apply(monkeypatch):
        monkeypatch.delattr(lazy, name)

    return apply


def bound(name, value):
    def apply(monkeypatch):
        monkeypatch.setattr(lazy, name, value)

    return apply


def nothing(monkeypatch):
    pass


# name: (change to the module, tree factory, exception expected, calls per batch)
ESTIMATE_CASES = {
    "counted tree": (nothing, counted_tree, None, 200),
    "StopIteration subclass ends the walk": (
        nothing,
        lambda: with_children(Sized([Box(Label("a")), 1], stop=QuietStop)),
        None,
        200,
    ),
    "nested totals beyond 64 bits": (
        bound("estimate_steps", nested_results(2**64)),
        counted_tree,
        None,
        200,
    ),
    "NameError of a counted class": (deleted("Tab"), counted_tree, NameError, 200),
    "NameError of estimate_steps": (deleted("estimate_steps"), counted_tree, NameError, 200),
    "AttributeError of _children": (nothing, without_children, AttributeError, 200),
    "TypeError of len()": (
        nothing,
        lambda: with_children(Label(str(i)) for i in range(3)),
        TypeError,
        200,
    ),
    "raising iterator": (
        nothing,
        lambda: with_children(Sized([Box(Label("a")), Box(), 3], fail_at=2)),
        ValueError,
        200,
    ),
    "raising truth test": (
        nothing,
        lambda: Box(Stack(Label("a")), with_children(Refuses())),
        ZeroDivisionError,
        200,
    ),
    "raising instance check": (bound("Grid", Unmatchable), counted_tree, LookupError, 200),
    "result check": (bound("estimate_steps", nested_results(0.5)), counted_tree, TypeError, 200),
    "RecursionError": (nothing, self_containing, RecursionError, 3),
}


def reachable(root):
    """The tree's nodes and children containers, each once."""
    seen, found, todo = set(), [], [root]
    while todo:
        obj = todo.pop()
        if id(obj) in seen:
            continue
        seen.add(id(obj))
        found.append(obj)
        children = getattr(obj, "_children", None) if isinstance(obj, Component) else None
        if isinstance(children, (list, tuple, dict)):
            found.append(children)
            todo.extend(children)
        elif isinstance(children, Sized):
            found.append(children)
            todo.extend(children.items)
    return found


def call_expecting(expected, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except BaseException as exc:
        if expected is None or type(exc) is not expected:
            raise
        return
    assert expected is None, f"{fn} did not raise {expected.__name__}"


def built_on_finished():
    """The on_finished of the construction just made with an
    ObservedContext, whose context is kept no longer."""
    return ObservedContext.made.pop().finished_slots[0]


@pytest.fixture(scope="module")
def record_type(qapp):
    """The closure-record type, from a first construction."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(lazy, "RenderContext", ObservedContext)
        widget = lazy.Lazy(Box(Label("x")))
    record = type(built_on_finished().__closure__)
    del widget
    settle()
    return record


@pytest.mark.parametrize("case", ESTIMATE_CASES, ids=str)
def test_estimate_steps_leaks_nothing(case, monkeypatch, record_type):
    change, make, expected, n = ESTIMATE_CASES[case]
    change(monkeypatch)
    kept = make()
    watch = (
        reachable(kept)
        + [ESTIMATE]
        + [getattr(lazy, name) for name in COUNTED_NAMES if hasattr(lazy, name)]
    )

    # Both a tree made for the call (a stray reference keeps it, its blocks
    # show) and one kept across calls (only its reference counts show).
    def call():
        call_expecting(expected, ESTIMATE, make())
        call_expecting(expected, ESTIMATE, kept)

    _leakcheck.check(call, n=n, types=(FUNCTION, record_type), name=case, watch=watch)


# -- argument errors ------------------------------------------------------------------


class Completion:
    """A Lazy widget built with its on_finished captured, and a stand-in for
    QTimer that keeps every reveal lambda instead of starting a timer."""

    def __init__(self, monkeypatch):
        self.reveals = []
        reveals = self.reveals

        class Timer:
            @staticmethod
            def singleShot(ms, fn):
                reveals.append(fn)

        monkeypatch.setattr(lazy, "RenderContext", ObservedContext)
        monkeypatch.setattr(lazy, "QTimer", Timer)

    def build(self, *args, **kwargs):
        """A new widget and its on_finished."""
        widget = lazy.Lazy(*args, **kwargs)
        return widget, built_on_finished()


@pytest.fixture
def completion(qapp, monkeypatch):
    return Completion(monkeypatch)


def argument_cases():
    init = lazy.Lazy.__init__
    return {
        "estimate_steps()": lambda a, b, c: ESTIMATE(),
        "estimate_steps(a, b)": lambda a, b, c: ESTIMATE(a, b),
        "estimate_steps(a, node=b)": lambda a, b, c: ESTIMATE(a, node=b),
        "estimate_steps(a, other=b)": lambda a, b, c: ESTIMATE(a, other=b),
        "estimate_steps(other=a)": lambda a, b, c: ESTIMATE(other=a),
        "Lazy()": lambda a, b, c: lazy.Lazy(),
        "Lazy(a, ..., 7 arguments)": lambda a, b, c: lazy.Lazy(a, b, a, b, a, b),
        "Lazy(a, spacing=b)": lambda a, b, c: lazy.Lazy(a, spacing=b),
        "Lazy(a, root_component=b)": lambda a, b, c: lazy.Lazy(a, root_component=b),
        "Lazy.__init__(w)": lambda a, b, c: init(c.widget),
        "Lazy.__init__(w, a, parent=b, other=a)": lambda a, b, c: init(
            c.widget, a, parent=b, other=a
        ),
        "on_finished(a)": lambda a, b, c: c.on_finished(a),
        "on_finished(x=a)": lambda a, b, c: c.on_finished(x=a),
        "lambda(a, b)": lambda a, b, c: c.reveal(a, b),
        "lambda(x=a)": lambda a, b, c: c.reveal(x=a),
    }


ARGUMENT_CASES = list(argument_cases())


@pytest.mark.parametrize("case", ARGUMENT_CASES)
def test_argument_errors_leak_nothing(case, completion, record_type):
    widget, on_finished = completion.build(Box(Label("x")))
    on_finished()
    holder = types.SimpleNamespace(
        widget=widget, on_finished=on_finished, reveal=completion.reveals[0]
    )
    fn = argument_cases()[case]
    kept_a, kept_b = object(), ["kept"]

    def call():
        call_expecting(TypeError, fn, kept_a, kept_b, holder)
        call_expecting(TypeError, fn, object(), [0], holder)

    _leakcheck.check(
        call,
        n=200,
        types=(FUNCTION, record_type),
        name=case,
        watch=[kept_a, kept_b, widget, on_finished, holder.reveal, ESTIMATE, lazy.Lazy.__init__],
    )


# -- construction ----------------------------------------------------------------------


def warm_records(n=20):
    """Creates and frees more records than the free list holds."""
    widgets = [lazy.Lazy(Box(Label(str(i)))) for i in range(n)]
    del widgets
    settle()


def steps_root():
    # A root with steps: no `finished` can come once the widget is gone.
    return Box(Label("a"), Stack(Label("b"), Label("c")), Box())


class RenderFails:
    def renderUi(self, ctx, parent=None):
        raise KeyError("render failed")


class RendersNoWidget:
    def renderUi(self, ctx, parent=None):
        return "not a widget"


class Callback:
    def __call__(self, *args):
        pass

    def method(self, *args):
        pass


def on_progress(*args):
    pass


KEPT_FALLBACK = ("not a widget",)
KEPT_CALLBACK = Callback()


# name: (change to the module, arguments factory, exception expected)
CONSTRUCTION_CASES = {
    "root only": (nothing, lambda: ((steps_root(),), {}), None),
    "widget fallback and callbacks": (
        nothing,
        lambda: ((steps_root(), QLabel("fb"), lambda *a: None, Callback().method), {}),
        None,
    ),
    "class and callable object as callbacks, parent": (
        nothing,
        lambda: (
            (steps_root(),),
            {"onProgress": Callback, "onFinished": Callback(), "parent": None},
        ),
        None,
    ),
    "kept fallback and callbacks": (
        nothing,
        lambda: ((steps_root(), KEPT_FALLBACK, KEPT_CALLBACK, KEPT_CALLBACK.method), {}),
        None,
    ),
    "callbacks not callable": (nothing, lambda: ((steps_root(), None, 5, "x"), {}), None),
    "super().__init__ fails": (nothing, lambda: ((steps_root(),), {"parent": 5}), TypeError),
    "renderUi fails": (nothing, lambda: ((RenderFails(), QLabel("fb")), {}), KeyError),
    "renderUi returns no widget": (nothing, lambda: ((RendersNoWidget(),), {}), TypeError),
    "estimate_steps fails": (deleted("Tab"), lambda: ((steps_root(), QLabel("fb")), {}), NameError),
    "set_total refuses the total": (
        bound("estimate_steps", lambda node: -1),
        lambda: ((steps_root(),), {}),
        ValueError,
    ),
    "Callable test fails": (
        bound("Callable", Unmatchable),
        lambda: ((steps_root(),), {}),
        LookupError,
    ),
}


@pytest.mark.parametrize("case", CONSTRUCTION_CASES)
def test_construction_leaks_nothing(case, qapp, monkeypatch, record_type):
    change, make, expected = CONSTRUCTION_CASES[case]
    warm_records()
    change(monkeypatch)
    kept_args, kept_kwargs = make()
    # A widget fallback dies with the Lazy widget that shows it: that one is
    # new for every call, the other arguments are kept and watched.
    kept_args = [None if isinstance(a, QWidget) else a for a in kept_args]
    watch = kept_args + list(kept_kwargs.values())

    def fresh_widgets(args):
        return [QLabel("fb") if a is None and i == 1 else a for i, a in enumerate(args)]

    def call():
        args, kwargs = make()
        call_expecting(expected, lazy.Lazy, *args, **kwargs)
        call_expecting(expected, lazy.Lazy, *fresh_widgets(kept_args), **kept_kwargs)

    _leakcheck.check(
        call, n=50, settle=settle, types=(FUNCTION, record_type), name=case, watch=watch
    )


# -- completion and reveal -----------------------------------------------------------


def kill(widget):
    shiboken6.delete(widget)


# name: (fallback factory, what to break before on_finished, change to the
#        module, exception expected from on_finished, from the reveal)
COMPLETION_CASES = {
    "no fallback": (lambda: None, None, nothing, None, None),
    "widget fallback": (lambda: QFrame(), None, nothing, None, None),
    "placeholder deleted": (
        lambda: QLabel("fb"),
        "placeholder",
        nothing,
        RuntimeError,
        None,
    ),
    "QWidget not defined": (
        lambda: QLabel("fb"),
        None,
        deleted("QWidget"),
        NameError,
        None,
    ),
    "fallback deleted": (lambda: QLabel("fb"), "fallback", nothing, RuntimeError, None),
    "singleShot fails": (lambda: None, None, "singleShot", ZeroDivisionError, None),
    "content deleted (reveal)": (
        lambda: QLabel("fb"),
        "real_container",
        nothing,
        None,
        RuntimeError,
    ),
}


class FailingTimer:
    @staticmethod
    def singleShot(ms, fn):
        raise ZeroDivisionError("no timer")


@pytest.mark.parametrize("case", COMPLETION_CASES)
def test_completion_and_reveal_leak_nothing(case, completion, monkeypatch, record_type):
    make_fallback, broken, change, on_finished_raises, reveal_raises = COMPLETION_CASES[case]
    warm_records()
    if change == "singleShot":
        change = bound("QTimer", FailingTimer)
    reveals = completion.reveals

    def call():
        widget, on_finished = completion.build(steps_root(), make_fallback())
        record = on_finished.__closure__
        if broken is not None:
            kill(getattr(record, broken))
        with monkeypatch.context() as patch:
            change(patch)
            call_expecting(on_finished_raises, on_finished)
        if on_finished_raises is None:
            call_expecting(reveal_raises, reveals.pop())
            # Once more through the signal.
            widget.findChild(RenderScheduler).ctx.finished.emit()
            call_expecting(reveal_raises, reveals.pop())
            if reveal_raises is None:
                assert not record.real_container.isHidden()
        assert not reveals

    _leakcheck.check(call, n=50, settle=settle, types=(FUNCTION, record_type), name=case)


def test_completion_through_qt_timers_leaks_nothing(qtbot, record_type):
    """Real signals and real 100 ms timers: a batch of widgets finish, reveal
    and are destroyed."""
    warm_records()

    def batch():
        widgets = [lazy.Lazy(Box(Label(str(i))), QLabel("fb")) for i in range(20)]
        # The layout holds the fallback, then the content frame.
        containers = [w.layout().itemAt(1).widget() for w in widgets]
        assert all(c.isHidden() for c in containers)
        qtbot.waitUntil(
            lambda: not any(c.isHidden() for c in containers), timeout=_waiting.DEADLINE_MS
        )
        for w in widgets:
            w.deleteLater()
        settle()

    _leakcheck.check(
        batch,
        n=1,
        warmups=3,
        runs=4,
        settle=settle,
        types=(FUNCTION, record_type),
        name="finish and reveal through Qt",
    )


# -- cycles through the closure record -----------------------------------------------


def test_record_in_a_cycle_is_collected(completion, record_type):
    """fallback -> on_finished -> record -> fallback: only the collector can
    free it, through the record's traversal and clearing."""

    def count():
        return sum(1 for o in gc.get_objects() if type(o) is record_type)

    def cycle():
        fallback = []
        widget, on_finished = completion.build(steps_root(), fallback)
        fallback.append(on_finished)
        on_finished()
        completion.reveals.clear()
        del widget, on_finished, fallback
        settle()

    gc.collect()
    before = count()
    gc.disable()
    try:
        cycle()
        assert count() == before + 1, "the cycle should outlive the widget"
    finally:
        gc.enable()
    # The first collection frees the render context, whose connection held
    # on_finished out of the collector's sight; the second frees the cycle.
    gc.collect()
    gc.collect()
    assert count() == before
    _leakcheck.check(
        cycle, n=50, settle=settle, types=(FUNCTION, record_type), name="record in a cycle"
    )


def test_many_records_alive_at_once_are_all_freed(completion, record_type):
    """More records than the free list holds, released together."""

    def batch():
        built = [completion.build(steps_root(), QLabel(str(i))) for i in range(30)]
        del built
        settle()

    _leakcheck.check(
        batch, n=5, settle=settle, types=(FUNCTION, record_type), name="30 records at once"
    )


# -- re-import ---------------------------------------------------------------------


def test_reimport_leaks_nothing():
    # The import system gives the module a new state block at each re-import;
    # the one it replaces must not stay behind.
    import sys

    module = sys.modules["tivok.lazy"]

    def reimport():
        del sys.modules["tivok.lazy"]
        import tivok.lazy as again

        assert again is module

    _leakcheck.check(reimport, n=200, name="re-import", watch=[module])
