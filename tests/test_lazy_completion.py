"""Completion of a ``Lazy`` widget: ``on_finished`` hides the placeholder and
the fallback, the reveal lambda shows the content 100 ms later."""

import gc
import time
import weakref

import pytest
import shiboken6
from PySide6.QtCore import Qt
from PySide6.QtWidgets import QFrame, QLabel, QTabWidget, QWidget

import _waiting
import tivok.lazy
from _lazy_helpers import FALLBACKS, SOURCE, Framed, entries
from _observed import ObservedContext
from tivok.lazy import Lazy, estimate_steps
from tivok.material.box import Box
from tivok.material.grid import Grid
from tivok.material.label import Label
from tivok.material.paper import Paper
from tivok.material.section import Section
from tivok.material.tab import Tab
from tivok.material.tabs import Tabs

ON_FINISHED = "tivok.lazy.Lazy.__init__.on_finished"
REVEAL = "tivok.lazy.Lazy.__init__.on_finished.lambda"
FUNCTION_TYPE = type(estimate_steps)


class Built:
    def __init__(self, lazy):
        self.lazy = lazy
        self.ctx = ObservedContext.made[-1]
        self.on_finished = self.ctx.finished_slots[0]
        self.record = self.on_finished.__closure__
        self.placeholder = self.record.placeholder
        self.real_container = self.record.real_container


class Pending(Box):
    """A counted container that renders a label and queues no step, so its
    context waits for a step that never comes: `finished` is only emitted
    when a test emits it."""

    __slots__ = ()

    def renderUi(self, ctx, parent=None):
        return QLabel("content", parent)


def Content():
    return Pending(Label("never rendered"))


@pytest.fixture
def build(qtbot, monkeypatch):
    """Lazy widgets over a one-label root, shown, with their context at hand.
    Contexts are deleted afterwards, so no `finished` outlives the test."""
    monkeypatch.setattr(tivok.lazy, "RenderContext", ObservedContext)

    def make(fallback=None, **kwargs):
        lazy = Lazy(Content(), fallback, **kwargs)
        qtbot.addWidget(lazy)
        lazy.show()
        return Built(lazy)

    yield make
    for ctx in ObservedContext.made:
        if shiboken6.isValid(ctx):
            shiboken6.delete(ctx)
    ObservedContext.made.clear()


class RecordingTimer:
    """Stands for QTimer: records the reveals it is asked to schedule."""

    calls = []

    @staticmethod
    def singleShot(*args, **kwargs):
        RecordingTimer.calls.append((args, kwargs))


class ImmediateTimer:
    @staticmethod
    def singleShot(msec, function):
        function()


@pytest.fixture
def timer(monkeypatch):
    RecordingTimer.calls = []
    monkeypatch.setattr(tivok.lazy, "QTimer", RecordingTimer)
    return RecordingTimer


@pytest.mark.parametrize("kind", FALLBACKS)
def test_on_finished_hides_and_schedules_the_reveal(build, timer, kind):
    factory, is_widget = FALLBACKS[kind]
    fallback = factory()
    built = build(fallback)
    assert not built.placeholder.isHidden() and built.real_container.isHidden()
    if is_widget:
        assert not fallback.isHidden()

    assert built.on_finished() is None
    assert built.placeholder.isHidden() and built.real_container.isHidden()
    if is_widget:
        assert fallback.isHidden()
    assert built.record.fallback is fallback
    ((args, kwargs),) = timer.calls
    assert type(args[0]) is int and args[0] == 100 and len(args) == 2 and kwargs == {}
    reveal = args[1]
    assert reveal.__closure__ is built.record
    assert reveal() is None
    assert not built.real_container.isHidden() and built.real_container.isVisible()


def test_function_attributes(build, timer):
    built = build()
    built.on_finished()
    built.on_finished()
    reveals = [args[1] for args, kwargs in timer.calls]
    assert reveals[0] is not reveals[1]  # a new lambda for every run
    namespace = vars(tivok.lazy)
    on_finished = built.on_finished
    assert isinstance(on_finished, FUNCTION_TYPE)
    assert (on_finished.__name__, on_finished.__qualname__) == (
        "on_finished",
        "Lazy.__init__.<locals>.on_finished",
    )
    code = on_finished.__code__
    assert (code.co_name, code.co_argcount, code.co_firstlineno, code.co_filename) == (
        "on_finished",
        0,
        110,
        SOURCE,
    )
    for reveal in reveals:
        assert isinstance(reveal, FUNCTION_TYPE)
        assert (reveal.__name__, reveal.__qualname__) == (
            "lambda",
            "Lazy.__init__.<locals>.on_finished.<locals>.<lambda>",
        )
        assert reveal.__code__ is None
    for function in [on_finished, *reveals]:
        assert function.__module__ == "tivok.lazy"
        assert function.__doc__ is None
        assert function.__globals__ is namespace
        assert function.__closure__ is built.record
        assert function.__defaults__ is None
    other = build()
    assert other.on_finished is not on_finished and other.record is not built.record


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1,), {}, "{}() takes no arguments (1 given)"),
        ((1, 2), {}, "{}() takes no arguments (2 given)"),
        ((), {"x": 1}, "{}() takes no keyword arguments"),
        ((1,), {"x": 1}, "{}() takes no keyword arguments"),
    ],
)
def test_argument_errors_change_nothing(build, timer, args, kwargs, message):
    built = build(QLabel("Loading…"))
    with pytest.raises(TypeError) as info:
        built.on_finished(*args, **kwargs)
    assert str(info.value) == message.format("on_finished")
    assert entries(info.value) == []
    assert not built.placeholder.isHidden() and not built.record.fallback.isHidden()
    assert timer.calls == []

    built.on_finished()
    reveal = timer.calls[0][0][1]
    with pytest.raises(TypeError) as info:
        reveal(*args, **kwargs)
    assert str(info.value) == message.format("lambda")
    assert built.real_container.isHidden()


class TimedFrame(QFrame):
    """The content frame: records when it is shown."""

    shown_at = None

    def setVisible(self, visible):
        if visible and self.shown_at is None:
            self.shown_at = time.monotonic()
        super().setVisible(visible)


def test_reveal_waits_for_the_event_loop(build, qtbot):
    built = build(QLabel("Loading…"))
    built.on_finished()
    assert built.placeholder.isHidden() and built.record.fallback.isHidden()
    assert built.real_container.isHidden()
    time.sleep(0.15)  # the timer expires, but nothing runs it
    assert built.real_container.isHidden()
    qtbot.waitUntil(built.real_container.isVisible, timeout=_waiting.DEADLINE_MS)


def test_reveal_comes_no_sooner_than_100_ms(build, qtbot, monkeypatch):
    # However late the timer fires on a busy machine, it never fires early.
    monkeypatch.setattr(tivok.lazy, "QFrame", TimedFrame)
    built = build()
    assert type(built.real_container) is TimedFrame
    start = time.monotonic()
    built.on_finished()
    qtbot.waitUntil(built.real_container.isVisible, timeout=_waiting.DEADLINE_MS)
    assert built.real_container.shown_at - start >= 0.09
    assert built.placeholder.isHidden()


def test_finished_twice_schedules_two_reveals(build, timer, qtbot):
    built = build(QLabel("Loading…"))
    built.ctx.finished.emit()
    built.ctx.finished.emit()
    assert len(timer.calls) == 2
    first, second = (args[1] for args, kwargs in timer.calls)
    assert first is not second and first.__closure__ is second.__closure__ is built.record
    first()
    built.ctx.finished.emit()  # hides again; nothing is reset after a reveal
    assert built.real_container.isVisible()
    assert built.placeholder.isHidden() and built.record.fallback.isHidden()
    second()
    assert built.real_container.isVisible()


def test_finished_twice_with_the_real_timer(build, qtbot):
    built = build(QLabel("Loading…"))
    built.ctx.finished.emit()
    built.ctx.finished.emit()
    assert built.real_container.isHidden()
    qtbot.waitUntil(built.real_container.isVisible, timeout=_waiting.DEADLINE_MS)
    _waiting.wait_past(150)  # both reveals have run
    assert built.real_container.isVisible() and built.placeholder.isHidden()


def test_immediate_timer_reveals_before_on_finished_returns(build, monkeypatch):
    built = build(QLabel("Loading…"))
    # Replaced after construction: the run looks QTimer up.
    monkeypatch.setattr(tivok.lazy, "QTimer", ImmediateTimer)
    built.on_finished()
    assert built.real_container.isVisible()
    assert built.placeholder.isHidden() and built.record.fallback.isHidden()


def test_reveal_returns_what_set_visible_returns(build, timer, monkeypatch):
    marker = object()

    class Container(QFrame):
        def setVisible(self, visible):
            super().setVisible(visible)
            return marker if visible else None

    monkeypatch.setattr(tivok.lazy, "QFrame", Container)
    built = build()
    built.on_finished()
    assert timer.calls[0][0][1]() is marker


def test_qwidget_is_looked_up_when_on_finished_runs(build, timer, monkeypatch):
    fallback = Framed()
    built = build(fallback)
    monkeypatch.setattr(tivok.lazy, "QWidget", QLabel)
    built.on_finished()
    assert built.placeholder.isHidden()
    assert not fallback.isHidden()  # a QFrame is no QLabel
    assert len(timer.calls) == 1


@pytest.mark.parametrize(
    "name, line, fallback_hidden",
    [("QWidget", 112, False), ("QTimer", 114, True)],
)
def test_missing_global_keeps_earlier_effects(
    build, monkeypatch, qtbot, name, line, fallback_hidden
):
    built = build(QLabel("Loading…"))
    monkeypatch.delattr(tivok.lazy, name)
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$") as info:
        built.on_finished()
    assert entries(info.value) == [(ON_FINISHED, line)]
    assert built.placeholder.isHidden()
    assert built.record.fallback.isHidden() == fallback_hidden
    _waiting.wait_past(150)
    assert built.real_container.isHidden()  # no reveal was scheduled


class Refused(Exception):
    pass


class RefusingWidget(QWidget):
    """A placeholder or fallback that refuses to be hidden."""

    def setVisible(self, visible):
        if not visible:
            raise Refused(visible)
        super().setVisible(visible)


class RefusingContainer(QFrame):
    """A content frame that refuses to be shown."""

    def setVisible(self, visible):
        if visible:
            raise Refused(visible)
        super().setVisible(visible)


class RefusingTimer:
    @staticmethod
    def singleShot(*args):
        raise Refused("singleShot")


# (globals at construction, fallback, globals at completion, entry, reveal runs too)
COMPLETION_FAILURES = {
    "hide placeholder": (
        {"QWidget": RefusingWidget},
        None,
        {"QWidget": QWidget},
        (ON_FINISHED, 111),
        False,
    ),
    "instance test": ({}, None, {"QWidget": 5}, (ON_FINISHED, 112), False),
    "hide fallback": ({}, RefusingWidget, {}, (ON_FINISHED, 113), False),
    "schedule": ({}, None, {"QTimer": RefusingTimer}, (ON_FINISHED, 114), False),
    "reveal": ({"QFrame": RefusingContainer}, None, {}, (REVEAL, 114), True),
}


@pytest.mark.parametrize("case", COMPLETION_FAILURES)
def test_failing_step_reports_its_line(build, timer, monkeypatch, case):
    at_construction, fallback, at_completion, entry, reveal = COMPLETION_FAILURES[case]
    for name, value in at_construction.items():
        monkeypatch.setattr(tivok.lazy, name, value)
    built = build(fallback and fallback())
    for name, value in at_completion.items():
        monkeypatch.setattr(tivok.lazy, name, value)
    if reveal:
        built.on_finished()
        failing = timer.calls[0][0][1]
    else:
        failing = built.on_finished
    with pytest.raises((Refused, TypeError)) as info:
        failing()
    assert entries(info.value) == [entry]
    if entry[1] >= 112:
        assert built.placeholder.isHidden()  # what ran before the failure stays done
    assert built.real_container.isHidden()


class KeepingLabel(QLabel):
    pass


def records():
    return sum(1 for o in gc.get_objects() if type(o).__name__ == "closure_record")


def test_cycle_through_the_record_is_collected(qapp, monkeypatch):
    monkeypatch.setattr(tivok.lazy, "RenderContext", ObservedContext)
    gc.collect()
    before = records()
    fallback = KeepingLabel("Loading…")
    lazy = Lazy(Box(Label("a"), Label("b")), fallback)
    built = Built(lazy)
    # fallback -> on_finished -> record -> fallback
    fallback.keep = built.on_finished
    watched = [weakref.ref(fallback), weakref.ref(built.on_finished), weakref.ref(lazy)]
    assert records() == before + 1
    ObservedContext.made.clear()
    del built, fallback, lazy
    gc.collect()
    gc.collect()
    assert [ref() for ref in watched] == [None, None, None]
    assert records() == before


def test_real_tree_is_revealed_with_every_step_done(qtbot):
    pages = [
        Tab(*(Paper(Label(f"page {p} item {i}")) for i in range(12)), title=f"Page {p}")
        for p in range(3)
    ]
    root = Box(
        Section(Label("Heading"), title="Section"),
        Grid(*(Paper(Label(f"card {i}"), Label("detail")) for i in range(40)), columns=4),
        Tabs(*pages),
    )
    labels = 1 + 40 * 2 + 3 * 12
    total = estimate_steps(root)
    progress, finished = [], []
    fallback = QLabel("Loading…")

    def on_finished():
        layout = lazy.layout()
        (placeholder,) = [
            w
            for w in lazy.findChildren(QWidget, options=Qt.FindChildOption.FindDirectChildrenOnly)
            if layout.indexOf(w) == -1
        ]
        finished.append((placeholder.isHidden(), fallback.isHidden(), real_container.isHidden()))

    lazy = Lazy(root, fallback, lambda done, total: progress.append((done, total)), on_finished)
    qtbot.addWidget(lazy)
    lazy.show()
    real_container = lazy.layout().itemAt(1).widget()
    assert real_container.isHidden() and fallback.isVisible()
    assert progress == [] and finished == []

    qtbot.waitUntil(real_container.isVisible, timeout=_waiting.DEADLINE_MS)
    assert finished == [(True, True, True)]  # on_finished ran first, the reveal came later
    # Progress comes at most once per turn: increasing counts, the last
    # (and only that one) complete.
    counts = [done for done, _ in progress]
    assert {reported for _, reported in progress} == {total}
    assert counts == sorted(set(counts)) and counts[-1] == total
    assert fallback.isHidden()
    found = real_container.findChildren(QLabel)
    texts = sorted(label.text() for label in found if label.objectName() != "sectionTitle")
    assert texts == sorted(
        ["Heading"]
        + [t for i in range(40) for t in (f"card {i}", "detail")]
        + [f"page {p} item {i}" for p in range(3) for i in range(12)]
    )
    assert len(found) == labels + 1  # the section's own title
    (tabs,) = real_container.findChildren(QTabWidget)
    assert [tabs.tabText(i) for i in range(tabs.count())] == ["Page 0", "Page 1", "Page 2"]
    _waiting.wait_past(150)
    assert len(finished) == 1
