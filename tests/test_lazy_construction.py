"""Construction of a ``Lazy`` widget: layouts, the hidden content frame, the
render context and scheduler, the callback connections and failing steps."""

import gc
import itertools
import types

import pytest
import shiboken6
from PySide6.QtCore import SIGNAL, QObject, Qt
from PySide6.QtWidgets import QFrame, QLabel, QSizePolicy, QVBoxLayout, QWidget

import tivok.lazy
from _lazy_helpers import FALLBACKS, entries
from tivok.lazy import Lazy
from tivok.material.box import Box
from tivok.material.component import RenderContext, RenderScheduler
from tivok.material.label import Label

INIT = "tivok.lazy.Lazy.__init__"
FUNCTION_TYPE = type(tivok.lazy.estimate_steps)
EXPLICIT = Qt.WidgetAttribute.WA_WState_ExplicitShowHide

# What the recording classes below saw, in order; cleared for every test.
EVENTS = []
# Every recording context made, deleted after each test so that no late
# `finished` reaches a later test.
CONTEXTS = []


class RecordingSignal:
    """Stands in front of a real signal instance and records its connections."""

    def __init__(self, name, signal):
        self._name = name
        self._signal = signal

    def connect(self, slot):
        EVENTS.append(("connect", self._name, slot))
        return self._signal.connect(slot)

    def __getattr__(self, attribute):
        return getattr(self._signal, attribute)


class RecordingContext(RenderContext):
    """A real render context that records what is done to it."""

    # PySide resolves signal names before class attributes, so only
    # __getattribute__ can stand in front of them.
    def __getattribute__(self, name):
        value = super().__getattribute__(name)
        if name in ("finished", "progressChanged"):
            return RecordingSignal(name, value)
        return value

    def __init__(self, *args, **kwargs):
        EVENTS.append(("RenderContext", args, kwargs))
        super().__init__(*args, **kwargs)
        CONTEXTS.append(self)
        self._recording = True

    def __setattr__(self, name, value):
        if name == "scheduler" and getattr(self, "_recording", False):
            EVENTS.append(("ctx.scheduler", value))
        super().__setattr__(name, value)

    def set_total(self, total):
        EVENTS.append(("set_total", total))
        return super().set_total(total)


class RecordingScheduler(RenderScheduler):
    def __init__(self, *args, **kwargs):
        EVENTS.append(("RenderScheduler", args, list(kwargs.items())))
        super().__init__(*args, **kwargs)


class LoggedBox(Box):
    """A real step container whose ``renderUi`` call is recorded."""

    __slots__ = ()

    def renderUi(self, *args, **kwargs):
        ctx = args[0]
        EVENTS.append(("renderUi", args, kwargs, ctx.scheduler))
        return super().renderUi(*args, **kwargs)


class Root:
    """A root component that renders a label, or whatever ``make`` returns."""

    def __init__(self, make=None):
        self.make = make or (lambda ctx, parent: QLabel("content", parent))
        self.parent = None

    def renderUi(self, ctx, parent=None):
        self.parent = parent
        return self.make(ctx, parent)


class Recorder:
    def __init__(self):
        self.events = EVENTS

    def kinds(self):
        return [event[0] for event in self.events]

    def of(self, kind):
        return [event for event in self.events if event[0] == kind]

    @property
    def ctx(self):
        (scheduler,) = [e[1] for e in self.of("ctx.scheduler")]
        return scheduler.ctx

    def slots(self, signal):
        return [e[2] for e in self.of("connect") if e[1] == signal]

    def on_finished(self):
        return self.slots("finished")[0]

    def close(self):
        """Deletes every context made so far: no `finished` comes any more."""
        for ctx in CONTEXTS:
            if shiboken6.isValid(ctx):
                shiboken6.delete(ctx)
        CONTEXTS.clear()


class ParkedTimer:
    """Takes the reveal timers of completions that run after a test's body
    (pytest-qt lets the event loop run then), so that no reveal fires in a
    later test when its widget is gone."""

    @staticmethod
    def singleShot(*args):
        pass


@pytest.fixture
def rec(monkeypatch, qapp):
    EVENTS.clear()
    monkeypatch.setattr(tivok.lazy, "RenderContext", RecordingContext)
    monkeypatch.setattr(tivok.lazy, "RenderScheduler", RecordingScheduler)
    monkeypatch.setattr(tivok.lazy, "QTimer", ParkedTimer)
    recorder = Recorder()
    yield recorder
    recorder.close()
    EVENTS.clear()


@pytest.fixture
def make(qtbot, rec):
    """Builds a Lazy widget that qtbot closes at the end of the test."""

    def build(*args, **kwargs):
        lazy = Lazy(*args, **kwargs)
        if lazy.parent() is None:
            qtbot.addWidget(lazy)
        return lazy

    return build


def layout_widgets(layout):
    return [layout.itemAt(i).widget() for i in range(layout.count())]


def margins(layout):
    m = layout.contentsMargins()
    return (m.left(), m.top(), m.right(), m.bottom())


# -- layout ------------------------------------------------------------------


@pytest.mark.parametrize("kind", FALLBACKS)
def test_layout_and_children(make, rec, kind):
    factory, is_widget = FALLBACKS[kind]
    fallback = factory()
    if is_widget:
        fallback.setVisible(False)  # construction has to show it
    root = Root()
    lazy = make(root, fallback)
    record = rec.on_finished().__closure__
    placeholder, real_container = record.placeholder, record.real_container

    assert record.fallback is fallback
    layout = lazy.layout()
    assert type(layout) is QVBoxLayout
    assert margins(layout) == (0, 2, 0, 0)
    assert layout_widgets(layout) == ([fallback] if is_widget else []) + [real_container]
    if is_widget:
        assert fallback.parent() is lazy and not fallback.isHidden()

    assert type(placeholder) is QWidget and placeholder.parent() is lazy
    assert layout.indexOf(placeholder) == -1
    assert not placeholder.testAttribute(EXPLICIT)
    ph_layout = placeholder.layout()
    assert type(ph_layout) is QVBoxLayout
    assert (ph_layout.count(), ph_layout.spacing(), margins(ph_layout)) == (0, 8, (0, 0, 0, 0))
    assert placeholder.children() == [ph_layout]

    assert type(real_container) is QFrame and real_container.parent() is lazy
    assert real_container.isHidden()
    real_layout = real_container.layout()
    assert type(real_layout) is QVBoxLayout
    assert (real_layout.spacing(), margins(real_layout)) == (0, (0, 0, 0, 0))
    assert root.parent is real_container
    (root_widget,) = layout_widgets(real_layout)
    assert root_widget.text() == "content" and root_widget.parent() is real_container

    policy = lazy.sizePolicy()
    assert policy.horizontalPolicy() == policy.verticalPolicy() == QSizePolicy.Policy.Expanding
    children = lazy.findChildren(QWidget, options=Qt.FindChildOption.FindDirectChildrenOnly)
    assert set(children) == {placeholder, real_container} | ({fallback} if is_widget else set())
    assert rec.slots("finished") == [rec.on_finished()]


def test_fallback_is_shown_after_and_content_hidden_before_joining_the_layout(
    make, rec, monkeypatch
):
    seen = []

    def visibility_noted(cls):
        class Noted(cls):
            def setVisible(self, visible):
                position = self.parentWidget().layout().indexOf(self)
                seen.append((cls.__name__, visible, position))
                super().setVisible(visible)

        return Noted

    monkeypatch.setattr(tivok.lazy, "QFrame", visibility_noted(QFrame))
    lazy = make(Root(), visibility_noted(QLabel)("Loading…"))
    assert seen == [("QLabel", True, 0), ("QFrame", False, -1)]
    assert lazy.layout().indexOf(rec.on_finished().__closure__.real_container) == 1


def test_record_fields_are_read_only(make, rec):
    make(Root(), "fallback")
    record = rec.on_finished().__closure__
    for field in ("fallback", "placeholder", "real_container"):
        with pytest.raises(AttributeError):
            setattr(record, field, None)
    assert record.fallback == "fallback"


def test_parent_and_scheduler_arguments(make, rec, qtbot):
    parent = QWidget()
    qtbot.addWidget(parent)
    lazy = make(LoggedBox(Label("a")), parent=parent)
    assert lazy.parent() is parent
    ctx = rec.ctx
    (_, args, kwargs) = rec.of("RenderScheduler")[0]
    assert args == (ctx,)
    assert kwargs == [("chunk_per_tick", 30), ("parent", lazy)]
    scheduler = ctx.scheduler
    assert type(scheduler) is RecordingScheduler and scheduler.parent() is lazy
    (_, render_args, render_kwargs, scheduler_seen) = rec.of("renderUi")[0]
    assert render_args == (ctx,)
    assert render_kwargs == {"parent": rec.on_finished().__closure__.real_container}
    assert scheduler_seen is scheduler


def progress(*args):
    pass


class Handler:
    def method(self, *args):
        pass


class CallableObject:
    def __call__(self, *args):
        pass


class CallableClass:
    def __init__(self, *args):
        pass


CALLBACKS = {
    "none": (lambda: None, False),
    "int": (lambda: 5, False),
    "string": (lambda: "progress", False),
    "function": (lambda: progress, True),
    "bound method": (lambda: Handler().method, True),
    "class": (lambda: CallableClass, True),
    "object with __call__": (lambda: CallableObject(), True),
}


@pytest.mark.parametrize("kind", CALLBACKS)
@pytest.mark.parametrize(
    "parameter, signal", [("onProgress", "progressChanged"), ("onFinished", "finished")]
)
def test_callbacks_connected_only_when_callable(make, rec, kind, parameter, signal):
    factory, connected = CALLBACKS[kind]
    callback = factory()
    make(Root(), **{parameter: callback})
    extra = [callback] if connected else []
    assert rec.slots("finished") == [rec.on_finished()] + (extra if signal == "finished" else [])
    assert rec.slots("progressChanged") == (extra if signal == "progressChanged" else [])
    # The real signals carry the same connections.
    ctx = rec.ctx
    assert QObject.receivers(ctx, SIGNAL("finished()")) == 1 + (signal == "finished" and connected)
    assert QObject.receivers(ctx, SIGNAL("progressChanged(int,int)")) == (
        signal == "progressChanged" and connected
    )


@pytest.mark.parametrize(
    "children, total", [((), 0), ((Label("a"), Box(Label("b")), Label("c")), 4)]
)
def test_order_of_operations(make, rec, children, total):
    on_progress, on_finished_cb = CallableObject(), Handler().method
    lazy = make(LoggedBox(*children), None, on_progress, on_finished_cb)
    ctx = rec.ctx
    on_finished = rec.on_finished()
    assert rec.events == [
        ("RenderContext", (), {}),
        ("RenderScheduler", (ctx,), [("chunk_per_tick", 30), ("parent", lazy)]),
        ("ctx.scheduler", ctx.scheduler),
        ("renderUi", (ctx,), {"parent": on_finished.__closure__.real_container}, ctx.scheduler),
        ("connect", "finished", on_finished),
        ("set_total", total),
        ("connect", "progressChanged", on_progress),
        ("connect", "finished", on_finished_cb),
    ]
    assert isinstance(on_finished, FUNCTION_TYPE)


# -- failing steps -----------------------------------------------------------


class Boom(Exception):
    pass


def failing_subclass(cls, method=None, nth=1):
    """A subclass of ``cls`` whose ``nth`` instance fails to be constructed
    (``method`` None) or fails in ``method``."""
    counter = itertools.count(1)

    class Faulty(cls):
        def __init__(self, *args):
            number = next(counter)
            if method is None and number == nth:
                raise Boom(cls.__name__)
            super().__init__(*args)
            self.number = number

    if method is not None:

        def fail(self, *args):
            if self.number == nth:
                raise Boom(method)
            return getattr(cls, method)(self, *args)

        setattr(Faulty, method, fail)
    return Faulty


def failing_context(signal, nth):
    """A recording context whose ``nth`` connection of ``signal`` fails."""

    class Refusing(RecordingSignal):
        def __init__(self, real, counter):
            super().__init__(signal, real)
            self._counter = counter

        def connect(self, slot):
            if next(self._counter) == nth:
                raise Boom(signal)
            return super().connect(slot)

    class Context(RecordingContext):
        def __init__(self):
            super().__init__()
            self._counter = itertools.count(1)

        def __getattribute__(self, name):
            value = super().__getattribute__(name)
            if name == signal:
                return Refusing(value._signal, super().__getattribute__("_counter"))
            return value

    return Context


def raising(*args, **kwargs):
    raise Boom("raising")


class NoAttributes:
    __slots__ = ()


class WidgetMaker:
    """Makes widgets when called, but is no class: instance tests fail."""

    def __call__(self, parent):
        return QWidget(parent)


class FailingShow(QLabel):
    def setVisible(self, visible):
        raise Boom("setVisible")


class RefusingCheck(type):
    def __instancecheck__(cls, obj):
        if obj == "refused":
            raise Boom("instancecheck")
        return callable(obj)


class Checked(metaclass=RefusingCheck):
    pass


def fallback_label():
    return {"fallback": QLabel("Loading…")}


# line: (module globals to replace, Lazy arguments besides the root, root)
STEP_FAILURES = {
    70: ({}, lambda: {"parent": 5}, Root),
    75: ({"RenderContext": raising}, dict, Root),
    76: ({"RenderScheduler": raising}, dict, Root),
    77: ({"RenderContext": NoAttributes}, dict, Root),
    80: ({"QVBoxLayout": failing_subclass(QVBoxLayout)}, dict, Root),
    81: ({"QVBoxLayout": failing_subclass(QVBoxLayout, "setContentsMargins")}, dict, Root),
    84: ({"QSizePolicy": types.SimpleNamespace()}, dict, Root),
    87: ({"QWidget": failing_subclass(QWidget)}, dict, Root),
    88: ({"QVBoxLayout": failing_subclass(QVBoxLayout, nth=2)}, dict, Root),
    89: ({"QVBoxLayout": failing_subclass(QVBoxLayout, "setContentsMargins", 2)}, dict, Root),
    90: ({"QVBoxLayout": failing_subclass(QVBoxLayout, "setSpacing", 2)}, dict, Root),
    92: ({"QWidget": WidgetMaker()}, dict, Root),
    93: ({"QVBoxLayout": failing_subclass(QVBoxLayout, "addWidget")}, fallback_label, Root),
    94: ({}, lambda: {"fallback": FailingShow()}, Root),
    97: ({"QFrame": failing_subclass(QFrame)}, dict, Root),
    98: ({"QVBoxLayout": failing_subclass(QVBoxLayout, nth=3)}, dict, Root),
    99: ({"QVBoxLayout": failing_subclass(QVBoxLayout, "setContentsMargins", 3)}, dict, Root),
    100: ({"QVBoxLayout": failing_subclass(QVBoxLayout, "setSpacing", 3)}, dict, Root),
    103: ({}, dict, lambda: Root(raising)),
    104: ({}, dict, lambda: Root(lambda ctx, parent: "not a widget")),
    106: ({"QFrame": failing_subclass(QFrame, "setVisible")}, dict, Root),
    107: ({"QVBoxLayout": failing_subclass(QVBoxLayout, "addWidget")}, dict, Root),
    117: ({"RenderContext": failing_context("finished", 1)}, dict, Root),
    120: ({"estimate_steps": raising}, dict, Root),
    121: ({"estimate_steps": lambda root: "many"}, dict, Root),
    123: ({"Callable": 5}, dict, Root),
    124: (
        {"RenderContext": failing_context("progressChanged", 1)},
        lambda: {"onProgress": progress},
        Root,
    ),
    126: ({"Callable": Checked}, lambda: {"onFinished": "refused"}, Root),
    127: (
        {"RenderContext": failing_context("finished", 2)},
        lambda: {"onFinished": progress},
        Root,
    ),
}


@pytest.mark.parametrize("line", STEP_FAILURES)
def test_failing_step_reports_its_line(rec, monkeypatch, line):
    replaced, arguments, root = STEP_FAILURES[line]
    for name, value in replaced.items():
        monkeypatch.setattr(tivok.lazy, name, value)
    with pytest.raises((Boom, TypeError, AttributeError)) as info:
        Lazy(root(), **arguments())
    rec.close()
    assert entries(info.value) == [(INIT, line)]


@pytest.mark.parametrize(
    "name, line",
    [
        ("RenderContext", 75),
        ("RenderScheduler", 76),
        ("QVBoxLayout", 80),
        ("QSizePolicy", 84),
        ("QWidget", 87),
        ("QFrame", 97),
        ("estimate_steps", 120),
        ("Callable", 123),
    ],
)
def test_missing_global_raises_name_error_when_used(rec, monkeypatch, name, line):
    monkeypatch.delattr(tivok.lazy, name)
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$") as info:
        Lazy(Root())
    rec.close()
    assert entries(info.value) == [(INIT, line)]


def completions_over(real_container):
    """The on_finished functions alive whose record holds `real_container`."""
    gc.collect()
    return [
        o
        for o in gc.get_objects()
        if isinstance(o, FUNCTION_TYPE)
        and o.__name__ == "on_finished"
        and o.__closure__.real_container is real_container
    ]


def add_widget_error(value):
    """What ``QVBoxLayout.addWidget`` raises for ``value``."""
    with pytest.raises(Exception) as info:
        QVBoxLayout().addWidget(value)
    return type(info.value), str(info.value)


@pytest.mark.parametrize(
    "make_root, error, line",
    [
        (lambda: Root(raising), lambda: (Boom, "raising"), 103),
        (lambda: Root(lambda ctx, parent: None), lambda: add_widget_error(None), 104),
        (lambda: Root(lambda ctx, parent: "text"), lambda: add_widget_error("text"), 104),
    ],
)
def test_render_failure_leaves_container_empty_and_unwired(rec, qtbot, make_root, error, line):
    root = make_root()
    lazy = Lazy.__new__(Lazy)  # kept, so that what the failed call built can be inspected
    qtbot.addWidget(lazy)
    error_type, message = error()
    with pytest.raises(error_type) as info:
        Lazy.__init__(lazy, root)
    assert str(info.value) == message
    assert entries(info.value) == [(INIT, line)]
    real_container = root.parent
    assert type(real_container) is QFrame and real_container.parent() is lazy
    assert real_container.layout().count() == 0
    assert not real_container.testAttribute(EXPLICIT)
    assert lazy.layout().indexOf(real_container) == -1
    assert rec.of("connect") == [] and rec.of("set_total") == []
    assert completions_over(real_container) == []
    assert rec.ctx.scheduler is not None  # earlier steps are not undone


class Unsized(Box):
    """A counted container that renders, but has no ``_children`` to count."""

    __slots__ = ()

    def renderUi(self, ctx, parent=None):
        return QLabel("content", parent)


def test_estimate_failure_after_on_finished_is_connected(rec):
    with pytest.raises(AttributeError) as info:
        Lazy(Unsized.__new__(Unsized))
    assert [name for name, line in entries(info.value)] == [INIT, "tivok.lazy.estimate_steps"]
    assert entries(info.value)[0] == (INIT, 120)
    assert rec.kinds()[-1] == "connect" and rec.of("set_total") == []
    on_finished = rec.on_finished()
    assert rec.slots("finished") == [on_finished]
    assert QObject.receivers(rec.ctx, SIGNAL("finished()")) == 1
    assert on_finished.__closure__.real_container.isHidden()


def test_replaced_globals_are_used_by_later_constructions(make, rec, monkeypatch):
    class MyFrame(QFrame):
        pass

    monkeypatch.setattr(tivok.lazy, "QFrame", MyFrame)
    monkeypatch.setattr(tivok.lazy, "estimate_steps", lambda root: 7)
    make(Root())
    assert type(rec.on_finished().__closure__.real_container) is MyFrame
    assert rec.of("set_total") == [("set_total", 7)]
