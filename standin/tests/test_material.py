"""Tests for the tivok.material components and their incremental rendering."""

import gc
import sys
import threading
import time
from functools import partial

import pytest
import shiboken6
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from PySide6.QtCore import QEventLoop, QSize, Qt, QTimer
from PySide6.QtWidgets import (
    QApplication,
    QFrame,
    QLabel,
    QScrollArea,
    QTabWidget,
    QToolButton,
    QVBoxLayout,
    QWidget,
)

import tivok.material as material
import tivok.material.component as component_module
from tivok.material.box import Box
from tivok.material.collapse import Collapse
from tivok.material.component import (
    DEFAULT_BUDGET,
    Component,
    RenderContext,
    RenderScheduler,
    StepContainer,
)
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

# How long a test waits for a load to end: far beyond any normal run, so
# that a busy machine only makes the wait longer, never the test fail.
TIMEOUT_MS = 60_000

COUNTED = (Container, Scrollbar, Box, Stack, Masonry, Grid, Section, Paper, Tabs, Tab)


def reference_steps(node):
    """The step count the extension computes, written out independently."""
    if not isinstance(node, COUNTED) or not node._children:
        return 0
    return len(node._children) + sum(
        reference_steps(child) for child in node._children if isinstance(child, COUNTED)
    )


def spin(turns=5):
    """Let the event loop run for ``turns`` turns (a chain of zero timers)."""
    loop = QEventLoop()

    def hop(left):
        if left == 0:
            loop.quit()
        else:
            QTimer.singleShot(0, lambda: hop(left - 1))

    QTimer.singleShot(0, lambda: hop(turns))
    loop.exec()


class CountingScheduler(RenderScheduler):
    """Counts the steps that actually run; ``on_step`` (if set) is called
    before each of them."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.ran = 0
        self.on_step = None

    def enqueue_steps(self, steps, count):
        def counted(step):
            if self.on_step is not None:
                self.on_step()
            self.ran += 1
            step()

        super().enqueue_steps(((kind, partial(counted, step)) for kind, step in steps), count)


class Recorder:
    """Records the signals of a RenderContext in emission order."""

    def __init__(self, ctx):
        self.events = []
        ctx.progressChanged.connect(lambda done, total: self.events.append((done, total)))
        ctx.finished.connect(lambda: self.events.append("finished"))

    @property
    def progress(self):
        return [event for event in self.events if event != "finished"]

    @property
    def finished_count(self):
        return self.events.count("finished")


class Broken(Component):
    __slots__ = ()

    def renderUi(self, ctx, parent=None):
        raise RuntimeError("broken child")


@pytest.fixture
def host(qtbot):
    widget = QWidget()
    qtbot.addWidget(widget)
    return widget


@pytest.fixture
def make_render(host):
    def make(chunk_per_tick=30, parent=host, budget=DEFAULT_BUDGET):
        ctx = RenderContext()
        ctx.scheduler = CountingScheduler(
            ctx, chunk_per_tick=chunk_per_tick, parent=parent, budget=budget
        )
        return ctx, ctx.scheduler

    return make


def render_all(qtbot, ctx, root, parent, total=None):
    """Render ``root``, announce the total and wait until everything ran."""
    recorder = Recorder(ctx)
    widget = root.renderUi(ctx, parent=parent)
    with qtbot.waitSignal(ctx.finished, timeout=TIMEOUT_MS):
        ctx.set_total(reference_steps(root) if total is None else total)
    qtbot.waitUntil(lambda: ctx.scheduler.pending == 0, timeout=TIMEOUT_MS)
    spin()
    return widget, recorder


def assert_final_progress(progress, total):
    """Reports of one render: increasing counts against ``total``, the last
    one (and only that one) with ``done == total``; none for no steps."""
    if total == 0:
        assert progress == []
        return
    counts = [done for done, _ in progress]
    assert {reported for _, reported in progress} == {total}
    assert counts == sorted(set(counts)) and counts[-1] == total


def plain_widgets(node):
    """All plain QWidget objects placed anywhere in a component tree."""
    if isinstance(node, QWidget):
        return [node]
    if isinstance(node, Component):
        return [w for child in node._children for w in plain_widgets(child)]
    return []


def label_texts(node):
    """Texts of every QLabel the tree should render (labels, section titles)."""
    if isinstance(node, Label):
        return [node.text]
    if not isinstance(node, Component):
        return []
    own = [node.title] if isinstance(node, Section) and node.title is not None else []
    return own + [text for child in node._children for text in label_texts(child)]


# -- trees ------------------------------------------------------------------


def worked_example():
    return Box(
        Stack(QWidget(), QWidget()),
        QWidget(),
        Grid(),
        Paper(Tabs(Tab(QWidget()), Tab())),
    )


def every_kind():
    return Container(
        Scrollbar(
            Section(Label("s"), title="S"),
            Masonry(QWidget(), QWidget(), QWidget()),
        ),
        Paper(Tabs(Tab(Label("a"), title="A"), Tab(title="B"), Label("loose page"))),
        Grid(Box(), Stack(QWidget()), columns=2),
    )


def chain(depth):
    node = Box()
    for _ in range(depth - 1):
        node = Box(node)
    return node


TREES = [
    pytest.param(worked_example, 10, id="worked-example"),
    pytest.param(every_kind, 17, id="every-kind"),
    pytest.param(lambda: Box(), 0, id="empty-container"),
    pytest.param(lambda: Label("alone"), 0, id="leaf-root"),
    pytest.param(
        lambda: Component(Box(QWidget()), Stack(Label("x"), QWidget())),
        0,
        id="non-counted-root",
    ),
    pytest.param(
        lambda: Box(Collapse(Stack(QWidget(), Grid(QWidget(), Label("deep")))), Label("a")),
        2,
        id="collapse-is-one-step",
    ),
    pytest.param(lambda: chain(40), 39, id="deep-chain"),
    pytest.param(lambda: Grid(*[Label(str(i)) for i in range(75)], columns=5), 75, id="wide-grid"),
]


@pytest.mark.parametrize(("build", "expected"), TREES)
def test_steps_that_run_match_the_count(qtbot, host, make_render, build, expected):
    root = build()
    assert reference_steps(root) == expected
    ctx, sched = make_render(chunk_per_tick=7)

    widget, recorder = render_all(qtbot, ctx, root, host)

    assert sched.ran == ctx.done == expected
    assert_final_progress(recorder.progress, expected)
    assert recorder.events[-1] == "finished" and recorder.finished_count == 1
    assert widget.parent() is host
    for placed in plain_widgets(root):
        assert widget.isAncestorOf(placed)
    rendered = [label.text() for label in widget.findChildren(QLabel)]
    if isinstance(widget, QLabel):
        rendered.append(widget.text())
    assert sorted(rendered) == sorted(label_texts(root))


KINDS = ["box", "stack", "grid", "tabs", "tab", "paper", "collapse", "component"]
leaf = st.sampled_from(["widget", "label"])
tree_shape = st.recursive(
    leaf,
    lambda inner: st.tuples(st.sampled_from(KINDS), st.lists(inner, max_size=4)),
    max_leaves=25,
)


def build_shape(shape):
    if shape == "widget":
        return QWidget()
    if shape == "label":
        return Label("x")
    kind, children = shape
    built = [build_shape(child) for child in children]
    return {
        "box": Box,
        "stack": Stack,
        "grid": lambda *c: Grid(*c, columns=3),
        "tabs": Tabs,
        "tab": Tab,
        "paper": Paper,
        "collapse": Collapse,
        "component": Component,
    }[kind](*built)


@settings(
    max_examples=40,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)
@given(
    shape=st.tuples(st.sampled_from(KINDS), st.lists(tree_shape, max_size=4)),
    chunk=st.integers(1, 5),
)
def test_random_trees_run_exactly_the_counted_steps(qtbot, shape, chunk):
    root = build_shape(shape)
    host = QWidget()
    ctx = RenderContext()
    ctx.scheduler = sched = CountingScheduler(ctx, chunk_per_tick=chunk, parent=host)
    expected = reference_steps(root)

    widget, recorder = render_all(qtbot, ctx, root, host)

    assert sched.ran == ctx.done == expected
    assert recorder.finished_count == 1
    for placed in plain_widgets(root):
        assert widget.isAncestorOf(placed)


# -- scheduling ---------------------------------------------------------------


def test_nothing_runs_before_the_event_loop(qtbot, host, make_render):
    ctx, sched = make_render()
    recorder = Recorder(ctx)
    root = worked_example()

    widget = root.renderUi(ctx, parent=host)
    ctx.set_total(10)

    assert sched.ran == 0 and ctx.done == 0 and recorder.events == []
    assert sched.pending == 4  # only the root's own children are queued
    assert widget.layout().count() == 0
    with qtbot.waitSignal(ctx.finished, timeout=TIMEOUT_MS):
        pass
    assert sched.ran == 10 and widget.layout().count() == 4


class Heartbeat:
    """An independent 0 ms timer that ticks once per event-loop turn: things
    that see the same ``beat`` happened in the same turn."""

    def __init__(self):
        self.beat = 0
        self.timer = QTimer()
        self.timer.setInterval(0)
        self.timer.timeout.connect(self.tick)

    def tick(self):
        self.beat += 1

    @staticmethod
    def per_turn(beats):
        return [beats.count(value) for value in sorted(set(beats))]


def run_with_heartbeat(qtbot, ctx, sched, root, host, total, slow=None):
    """Renders ``root``; returns the heartbeat seen by every step, the
    progress reports (beat, done, total, steps run by then) and the beat of
    ``finished``."""
    heartbeat = Heartbeat()
    steps, progress, finished = [], [], []

    def on_step():
        steps.append(heartbeat.beat)
        if slow is not None:
            slow(len(steps))

    sched.on_step = on_step
    ctx.progressChanged.connect(
        lambda done, reported: progress.append((heartbeat.beat, done, reported, len(steps)))
    )
    ctx.finished.connect(lambda: finished.append(heartbeat.beat))
    root.renderUi(ctx, parent=host)
    heartbeat.timer.start()
    with qtbot.waitSignal(ctx.finished, timeout=TIMEOUT_MS):
        ctx.set_total(total)
    heartbeat.timer.stop()
    return steps, progress, finished


def stacks(count):
    # `count` stacks of two: 3 * count steps, 2 * count of them queued by
    # running steps.
    return Box(*[Stack(QWidget(), QWidget()) for _ in range(count)])


@pytest.mark.parametrize("chunk", [1, 7, 30, 200])
def test_without_budget_chunk_per_tick_steps_per_turn(qtbot, host, make_render, chunk):
    root = stacks(20)
    total = reference_steps(root)
    ctx, sched = make_render(chunk_per_tick=chunk, budget=None)

    steps, _, _ = run_with_heartbeat(qtbot, ctx, sched, root, host, total)

    full, rest = divmod(total, chunk)
    assert Heartbeat.per_turn(steps) == [chunk] * full + ([rest] if rest else [])


def busy(seconds):
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        pass


class StepClock:
    """Stands in for a scheduler's clock: its time moves only when a step
    says what it cost, so what fits in a turn does not depend on how fast
    the machine runs the steps."""

    def __init__(self, sched):
        self.now = 0
        sched._clock = self

    def nsecsElapsed(self):
        return self.now

    def spend(self, seconds):
        self.now += round(seconds * 1e9)


@pytest.mark.alone
@pytest.mark.parametrize(
    ("cost", "budget", "most_per_turn"),
    [
        # Steps of 1 ms against 5 ms: at most five fit, and never more.
        pytest.param(0.001, 0.005, 5, id="cheap-steps"),
        # Steps dearer than the whole budget: one per turn.
        pytest.param(0.004, 0.003, 1, id="steps-over-budget"),
    ],
)
def test_budget_bounds_the_steps_of_a_turn(qtbot, host, make_render, cost, budget, most_per_turn):
    # The counts are what the budget allows at least as much as what the
    # steps cost: a slower machine only runs fewer steps per turn.
    root = Box(*[QWidget() for _ in range(40)])
    ctx, sched = make_render(chunk_per_tick=4, budget=budget)

    steps, _, _ = run_with_heartbeat(qtbot, ctx, sched, root, host, 40, slow=lambda n: busy(cost))

    per_turn = Heartbeat.per_turn(steps)
    assert sum(per_turn) == 40
    assert max(per_turn) <= most_per_turn
    assert len(per_turn) >= 40 // most_per_turn


def test_budget_fills_the_turn_with_cheap_steps(qtbot, host, make_render):
    # 1,000 steps of 1 us against 8 ms: the first turn takes them all (30 at
    # a time, the chunk, would be 34 turns).
    root = Box(*[Label("x") for _ in range(1000)])
    ctx, sched = make_render(chunk_per_tick=30)
    clock = StepClock(sched)

    steps, progress, _ = run_with_heartbeat(
        qtbot, ctx, sched, root, host, 1000, slow=lambda n: clock.spend(1e-6)
    )

    assert Heartbeat.per_turn(steps) == [1000]
    assert [(done, total) for _, done, total, _ in progress] == [(1000, 1000)]


def test_a_step_known_to_be_slow_waits_for_the_next_turn(qtbot, host, make_render):
    # Labels of 0.5 ms, then widgets of 6 ms each against an 8 ms budget.
    # Once the scheduler has seen one, it does not start a second one in the
    # same turn, nor one after cheap steps have used up part of the budget.
    class Heavy(Component):
        __slots__ = ()

        def renderUi(self, ctx, parent=None):
            clock.spend(0.006)
            return QWidget(parent)

    root = Box(*[Label("x") for _ in range(5)], *[Heavy() for _ in range(6)])
    ctx, sched = make_render(chunk_per_tick=2, budget=0.008)
    clock = StepClock(sched)

    steps, _, _ = run_with_heartbeat(
        qtbot, ctx, sched, root, host, 11, slow=lambda n: n <= 5 and clock.spend(0.0005)
    )

    # The labels and the first widget share the first turn (2.5 + 6 ms
    # would pass 8 ms, but the widget's cost is not known before it runs).
    assert Heartbeat.per_turn(steps) == [6, 1, 1, 1, 1, 1]
    assert sched.estimated_cost(Heavy) == pytest.approx(0.006)
    assert sched.estimated_cost(Label) == pytest.approx(0.0005)


def test_steps_run_depth_first_in_child_order(qtbot, host, make_render):
    order = []

    class Probe(Component):
        __slots__ = ("_name",)

        def __init__(self, name):
            self._children = []
            self._name = name

        def renderUi(self, ctx, parent=None):
            order.append(self._name)
            return QWidget(parent)

    root = Box(
        Stack(Probe("a1"), Box(Probe("a2.1"), Probe("a2.2")), Probe("a3")),
        Probe("b"),
        Grid(Probe("c1"), Probe("c2")),
    )
    ctx, sched = make_render(chunk_per_tick=1, budget=None)
    render_all(qtbot, ctx, root, host)
    assert order == ["a1", "a2.1", "a2.2", "a3", "b", "c1", "c2"]


@pytest.mark.parametrize("budget", [None, 0.0005, DEFAULT_BUDGET])
def test_progress_once_per_turn_and_once_complete(qtbot, host, make_render, budget):
    root = stacks(60)
    total = reference_steps(root)
    ctx, sched = make_render(chunk_per_tick=7, budget=budget)

    steps, progress, finished = run_with_heartbeat(
        qtbot, ctx, sched, root, host, total, slow=lambda n: busy(0.0001)
    )

    beats = [beat for beat, *_ in progress]
    assert len(beats) == len(set(beats)), "two reports in one turn"
    assert_final_progress([(done, reported) for _, done, reported, _ in progress], total)
    # A report carries the latest count, not the one of the turn that armed it.
    assert all(done == ran for _, done, _, ran in progress)
    assert len(progress) > 1
    assert finished == [progress[-1][0]]


@pytest.mark.parametrize(("interval", "reports"), [(0, "every turn"), (60_000, "first and last")])
def test_progress_reports_are_spaced_but_the_last_is_not_held(
    qtbot, host, make_render, monkeypatch, interval, reports
):
    monkeypatch.setattr(component_module, "PROGRESS_INTERVAL_MS", interval)
    root = stacks(60)
    total = reference_steps(root)
    ctx, sched = make_render(chunk_per_tick=7, budget=None)

    # The render must finish within the heartbeat's wait however long the
    # interval: the report of the last step is never postponed.
    steps, progress, finished = run_with_heartbeat(qtbot, ctx, sched, root, host, total)

    assert_final_progress([(done, reported) for _, done, reported, _ in progress], total)
    if reports == "first and last":
        assert [done for _, done, _, _ in progress] == [7, total]
    else:
        assert len(progress) == -(-total // 7)


@pytest.mark.parametrize(
    ("actions", "final"),
    [
        pytest.param(["total 0"], ["finished"], id="total-zero"),
        pytest.param(["total 2", "step", "step"], [(2, 2), "finished"], id="steps-after-total"),
        pytest.param(["step", "step", "total 2"], [(2, 2), "finished"], id="steps-before-total"),
        pytest.param(
            ["step", "total 3", "step", "step"],
            [(3, 3), "finished"],
            id="steps-on-both-sides-of-total",
        ),
        pytest.param(
            ["step", "step", "step", "total 2"],
            [(3, 2), "finished"],
            id="overshoot-before-total",
        ),
        pytest.param(["total 1", "step", "step"], [(2, 1), "finished"], id="overshoot-after-total"),
    ],
)
def test_finished_once_and_only_from_the_event_loop(qtbot, actions, final):
    ctx = RenderContext()
    recorder = Recorder(ctx)
    for action in actions:
        if action == "step":
            ctx.step_done()
        else:
            ctx.set_total(int(action.split()[1]))

    assert recorder.events == []
    assert not ctx.is_finished
    spin()
    assert recorder.events == final
    assert ctx.is_finished

    ctx.step_done()
    spin()
    assert recorder.finished_count == 1
    assert recorder.events[-1] == (ctx.done, ctx.total)


def test_finished_is_held_until_the_total_arrives(qtbot, host, make_render):
    ctx, sched = make_render(chunk_per_tick=3)
    recorder = Recorder(ctx)
    root = worked_example()
    root.renderUi(ctx, parent=host)

    qtbot.waitUntil(lambda: sched.pending == 0, timeout=TIMEOUT_MS)
    spin()
    assert ctx.done == 10 and recorder.events == []

    with qtbot.waitSignal(ctx.finished, timeout=TIMEOUT_MS):
        ctx.set_total(10)
    assert recorder.events == [(10, 10), "finished"]


@pytest.mark.parametrize(
    ("value", "error"),
    [(-1, ValueError), (1.0, TypeError), (True, TypeError), ("3", TypeError), (None, TypeError)],
)
def test_set_total_rejects_bad_values(value, error):
    ctx = RenderContext()
    with pytest.raises(error):
        ctx.set_total(value)
    assert ctx.total is None


def test_set_total_twice_is_an_error(qtbot):
    ctx = RenderContext()
    ctx.set_total(3)
    with pytest.raises(RuntimeError, match="already"):
        ctx.set_total(3)
    assert ctx.total == 3


@pytest.mark.parametrize(
    ("value", "error"),
    [
        (0, ValueError),
        (-3, ValueError),
        (2.0, TypeError),
        (True, TypeError),
        ("30", TypeError),
        (None, TypeError),
    ],
)
def test_chunk_per_tick_must_be_a_positive_int(value, error):
    with pytest.raises(error, match="chunk_per_tick"):
        RenderScheduler(RenderContext(), chunk_per_tick=value)


@pytest.mark.parametrize(
    ("value", "error"),
    [
        (0, ValueError),
        (-0.5, ValueError),
        (float("nan"), ValueError),
        (True, TypeError),
        ("8", TypeError),
    ],
)
def test_budget_must_be_positive_seconds_or_none(value, error):
    with pytest.raises(error, match="budget"):
        RenderScheduler(RenderContext(), budget=value)


@pytest.mark.parametrize(
    ("chunk", "raised"),
    [
        pytest.param(1, [RuntimeError, TypeError], id="one-per-turn"),
        pytest.param(3, [RuntimeError, TypeError], id="failures-in-separate-chunks"),
        pytest.param(30, [(RuntimeError, TypeError)], id="failures-in-one-chunk"),
    ],
)
def test_failing_steps_count_as_done_and_are_reported(qtbot, host, make_render, chunk, raised):
    sibling = QWidget()
    root = Box(sibling, Broken(), Label("after"), object(), Stack(QWidget()))
    ctx, sched = make_render(chunk_per_tick=chunk, budget=None)

    with qtbot.capture_exceptions() as exceptions:
        widget, recorder = render_all(qtbot, ctx, root, host)

    assert sched.ran == ctx.done == 6 and recorder.finished_count == 1
    assert recorder.progress[-1] == (6, 6)
    reported = []
    for _type, value, _tb in exceptions:
        if isinstance(value, ExceptionGroup):
            reported.append(tuple(type(e) for e in value.exceptions))
        else:
            reported.append(type(value))
    assert reported == raised
    # The healthy siblings were rendered regardless.
    assert widget.isAncestorOf(sibling)
    assert [label.text() for label in widget.findChildren(QLabel)] == ["after"]
    assert widget.layout().count() == 3


class Interrupted(Component):
    __slots__ = ()

    def renderUi(self, ctx, parent=None):
        raise KeyboardInterrupt


class RefusesFinished(Box):
    """Its ``attachChild`` raises for a child container with children."""

    __slots__ = ()

    def attachChild(self, widget, child_widget, index):
        if isinstance(child_widget.layout(), QVBoxLayout) and child_widget.layout().count():
            raise RuntimeError("refused")
        super().attachChild(widget, child_widget, index)


@pytest.mark.parametrize("chunk", [1, 30])
def test_an_interrupted_last_step_leaves_the_placing_to_the_next_turn(
    qtbot, host, make_render, chunk
):
    # KeyboardInterrupt leaves the turn at once, before the finished Stack
    # is placed into the Box; the next turn places it.
    ctx, sched = make_render(chunk_per_tick=chunk, budget=None)
    inner = Stack(QWidget(), Interrupted())
    with qtbot.capture_exceptions() as exceptions:
        widget, recorder = render_all(qtbot, ctx, Box(QWidget(), inner), host)
        qtbot.waitUntil(lambda: widget.layout().count() == 2, timeout=TIMEOUT_MS)
    assert [type(value) for _, value, _ in exceptions] == [KeyboardInterrupt]
    assert sched.ran == ctx.done == 4 and recorder.finished_count == 1


@pytest.mark.parametrize(
    ("chunk", "raised"),
    [
        pytest.param(1, [RuntimeError, RuntimeError], id="failures-in-separate-turns"),
        pytest.param(30, [(RuntimeError, RuntimeError)], id="failures-in-one-turn"),
    ],
)
def test_placing_a_finished_child_that_fails_is_reported_after_the_turn(
    qtbot, host, make_render, chunk, raised
):
    ctx, sched = make_render(chunk_per_tick=chunk, budget=None)
    sibling = QWidget()
    root = RefusesFinished(Stack(QWidget()), sibling, Stack(QWidget()))
    with qtbot.capture_exceptions() as exceptions:
        widget, recorder = render_all(qtbot, ctx, root, host)
    reported = [
        tuple(map(type, value.exceptions)) if isinstance(value, ExceptionGroup) else type(value)
        for _, value, _ in exceptions
    ]
    assert reported == raised
    assert sched.ran == ctx.done == 5 and recorder.finished_count == 1
    assert widget.layout().count() == 1 and widget.isAncestorOf(sibling)


def test_destroyed_scheduler_runs_nothing(qtbot):
    owner = QWidget()
    ctx = RenderContext()
    ctx.scheduler = sched = CountingScheduler(ctx, parent=owner)
    frame = QWidget()
    qtbot.addWidget(frame)
    Box(QWidget(), Label("x")).renderUi(ctx, parent=frame)
    ctx.set_total(2)

    shiboken6.delete(owner)
    spin()
    assert sched.ran == 0 and ctx.done == 0 and not ctx.is_finished


def test_step_into_deleted_widget_is_skipped(qtbot, host, make_render):
    ctx, sched = make_render()
    root = Box(Stack(QWidget()), QWidget())
    widget = root.renderUi(ctx, parent=host)
    shiboken6.delete(widget)

    with qtbot.capture_exceptions() as exceptions:
        with qtbot.waitSignal(ctx.finished, timeout=TIMEOUT_MS):
            ctx.set_total(2)
        spin()
    assert exceptions == []
    # The Stack was never rendered, so its own step was never queued.
    assert sched.ran == ctx.done == 2


def test_cancel_drops_queued_steps(qtbot, host, make_render):
    ctx, sched = make_render()
    Box(QWidget(), QWidget(), QWidget()).renderUi(ctx, parent=host)
    assert sched.cancel() == 3
    spin()
    assert sched.ran == 0 and sched.pending == 0


@pytest.mark.parametrize(
    ("build", "needs_scheduler"),
    [
        (lambda: Box(QWidget()), True),
        (lambda: Box(), False),
        (lambda: Collapse(Box(QWidget())), False),
        (lambda: Component(Grid(QWidget(), QWidget())), False),
    ],
)
def test_scheduler_is_needed_only_for_deferred_children(host, build, needs_scheduler):
    ctx = RenderContext()
    root = build()
    if needs_scheduler:
        with pytest.raises(RuntimeError, match="scheduler"):
            root.renderUi(ctx, parent=host)
    else:
        widget = root.renderUi(ctx, parent=host)
        for placed in plain_widgets(root):
            assert widget.isAncestorOf(placed)


# -- component classes -------------------------------------------------------


ALL_CLASSES = COUNTED + (Component, Collapse)


@pytest.mark.parametrize("cls", ALL_CLASSES, ids=lambda c: c.__name__)
def test_components_are_cheap_plain_objects(qapp, cls):
    # Keep garbage from earlier tests from deleting widgets mid-count.
    gc.collect()
    gc.disable()
    try:
        widgets_before = len(QApplication.allWidgets())
        empty = cls()
        a, b = Label("a"), object()
        full = cls(a, b)
        widgets_after = len(QApplication.allWidgets())
    finally:
        gc.enable()

    assert type(cls) is type
    assert not hasattr(empty, "__dict__")
    assert empty._children == [] and not empty._children
    assert list(full._children) == [a, b]
    assert widgets_after == widgets_before


def test_exactly_the_ten_containers_render_in_steps():
    names = material.__all__
    classes = [getattr(material, name) for name in names]
    components = [c for c in classes if isinstance(c, type) and issubclass(c, Component)]
    stepped = {c for c in components if issubclass(c, StepContainer)}
    assert stepped - {StepContainer} == set(COUNTED)
    for other in (Component, Collapse, Label):
        assert not issubclass(other, COUNTED)


@pytest.mark.parametrize("columns", [1, 3, 4])
def test_grid_places_children_row_by_row(qtbot, host, make_render, columns):
    children = [Label(str(i)) for i in range(7)]
    ctx, _ = make_render(chunk_per_tick=2)
    widget, _ = render_all(qtbot, ctx, Grid(*children, columns=columns), host)

    layout = widget.layout()
    positions = {}
    for index in range(layout.count()):
        row, column, _, _ = layout.getItemPosition(index)
        positions[layout.itemAt(index).widget().text()] = (row, column)
    assert positions == {str(i): divmod(i, columns) for i in range(7)}


@pytest.mark.parametrize(("columns", "bad"), [(0, ValueError), (2.5, TypeError)])
@pytest.mark.parametrize("cls", [Grid, Masonry])
def test_column_count_is_validated(cls, columns, bad):
    with pytest.raises(bad, match="columns"):
        cls(columns=columns)


def test_tabs_pages_and_labels(qtbot, host, make_render):
    first = QWidget()
    root = Tabs(Tab(first, title="First"), Label("loose"), Tab(), current=1)
    ctx, _ = make_render()
    widget, _ = render_all(qtbot, ctx, root, host)

    assert isinstance(widget, QTabWidget)
    assert [widget.tabText(i) for i in range(widget.count())] == ["First", "Tab 2", "Tab 3"]
    assert widget.widget(0).isAncestorOf(first)
    assert widget.widget(1).text() == "loose"
    assert widget.currentIndex() == 1


@pytest.mark.parametrize(
    ("heights", "columns", "expected"),
    [
        # Each child goes to the currently shortest column.
        ([100, 20, 20, 20, 200, 10], 2, [[0, 5], [1, 2, 3, 4]]),
        # Equal heights: ties go left, which fills the columns in turn.
        ([20] * 6, 3, [[0, 3], [1, 4], [2, 5]]),
    ],
)
@pytest.mark.parametrize(
    "brick",
    [
        pytest.param(lambda widget: widget, id="widgets"),
        # A container child is measured once its own children are in it.
        pytest.param(lambda widget: Box(widget), id="containers"),
        pytest.param(lambda widget: Stack(Box(widget)), id="nested-containers"),
    ],
)
def test_masonry_fills_the_shortest_column(
    qtbot, host, make_render, heights, columns, expected, brick
):
    children = []
    for height in heights:
        child = QWidget()
        child.setFixedHeight(height)
        children.append(child)
    ctx, _ = make_render(chunk_per_tick=1)
    root = Masonry(*(brick(child) for child in children), columns=columns)
    widget, _ = render_all(qtbot, ctx, root, host)

    def index(placed):
        return next(
            i for i, child in enumerate(children) if child is placed or placed.isAncestorOf(child)
        )

    placed = [
        [index(column.itemAt(i).widget()) for i in range(column.count() - 1)]
        for column in Masonry.columnLayouts(widget)
    ]
    assert placed == expected


@pytest.mark.parametrize("title", ["Intro", None])
def test_section_title(qtbot, host, make_render, title):
    ctx, _ = make_render()
    widget, _ = render_all(qtbot, ctx, Section(Label("body"), title=title), host)

    heading = widget.findChild(QLabel, "sectionTitle")
    texts = [widget.layout().itemAt(i).widget().text() for i in range(widget.layout().count())]
    if title is None:
        assert heading is None and texts == ["body"]
    else:
        assert heading.text() == title and heading.font().bold()
        assert texts == [title, "body"]


def test_scrollbar_puts_children_in_its_scroll_area(qtbot, host, make_render):
    inner = QWidget()
    ctx, _ = make_render()
    widget, _ = render_all(qtbot, ctx, Scrollbar(inner, Label("x")), host)

    assert isinstance(widget, QScrollArea)
    assert inner.parent() is widget.widget()
    assert widget.widget().layout().count() == 2


def test_paper_is_a_framed_panel(qtbot, host, make_render):
    ctx, _ = make_render()
    widget, _ = render_all(qtbot, ctx, Paper(Label("x")), host)
    assert widget.frameShape() == QFrame.Shape.StyledPanel
    assert widget.layout().count() == 1


@pytest.mark.parametrize("expanded", [False, True])
def test_collapse_renders_its_subtree_at_once_and_toggles(host, expanded):
    deep = QWidget()
    root = Collapse(Stack(Grid(deep)), title="More", expanded=expanded)
    widget = root.renderUi(RenderContext(), parent=host)
    host.show()

    toggle = widget.findChild(QToolButton, "collapseToggle")
    content = widget.findChild(QWidget, "collapseContent")
    assert content.isAncestorOf(deep)
    assert toggle.text() == "More" and content.isVisible() == expanded
    toggle.click()
    assert content.isVisible() == (not expanded)


# -- growth -------------------------------------------------------------------


class CountedWidget(QWidget):
    """A child that counts what Qt asks of it: a layout that looks at every
    child each time one is added calls these once per child and addition."""

    calls = 0

    def sizeHint(self):
        CountedWidget.calls += 1
        return QSize(40, 20)

    def minimumSizeHint(self):
        CountedWidget.calls += 1
        return QSize(10, 10)

    def hasHeightForWidth(self):
        CountedWidget.calls += 1
        return False


def operations(qtbot, host, build, children):
    """Python calls, calls into Qt and Qt's calls back into the children made
    while ``build`` renders ``children`` widgets, event loop included."""
    kids = [CountedWidget() for _ in range(children)]
    root = build(kids)
    ctx = RenderContext()
    ctx.scheduler = RenderScheduler(ctx, chunk_per_tick=25, parent=host, budget=None)
    calls = [0]

    def profile(frame, event, arg):
        if event in ("call", "c_call"):
            calls[0] += 1

    CountedWidget.calls = 0
    sys.setprofile(profile)
    threading.setprofile(profile)
    try:
        root.renderUi(ctx, parent=host)
        with qtbot.waitSignal(ctx.finished, timeout=TIMEOUT_MS):
            ctx.set_total(reference_steps(root))
        spin()
    finally:
        sys.setprofile(None)
        threading.setprofile(None)
    for kid in kids:
        assert host.isAncestorOf(kid)
    return calls[0] + CountedWidget.calls


CONTAINERS = {
    "Container": lambda kids: Container(*kids),
    "Scrollbar": lambda kids: Scrollbar(*kids),
    "Box": lambda kids: Box(*kids),
    "Stack": lambda kids: Stack(*kids),
    "Masonry": lambda kids: Masonry(*kids, columns=3),
    "Grid": lambda kids: Grid(*kids, columns=4),
    "Section": lambda kids: Section(*kids, title="T"),
    "Paper": lambda kids: Paper(*kids),
    "Tabs": lambda kids: Tabs(*kids),
    "Tab": lambda kids: Tab(*kids),
    "Collapse": lambda kids: Box(Collapse(*kids)),
    "Component": lambda kids: Box(Component(*kids)),
    "nested": lambda kids: Box(*(Paper(Stack(kid)) for kid in kids)),
}


@pytest.mark.parametrize("build", CONTAINERS.values(), ids=CONTAINERS.keys())
def test_work_grows_linearly_with_the_children(qtbot, host, build):
    small, large = 300, 1200
    per_child_small = operations(qtbot, host, build, small) / small
    per_child_large = operations(qtbot, host, build, large) / large
    # Linear work costs the same per child at both sizes (a fixed part
    # makes the large page cheaper per child); quadratic work would cost
    # four times as much.
    assert per_child_large <= 1.15 * per_child_small


class HintCountingWidget(CountedWidget):
    """Counts the size-hint queries it gets itself."""

    def __init__(self):
        super().__init__()
        self.hints = 0

    def sizeHint(self):
        self.hints += 1
        return super().sizeHint()


def test_loading_prepares_what_the_reveal_shows(qtbot, host):
    shown = [HintCountingWidget() for _ in range(7)]
    hidden = [HintCountingWidget() for _ in range(3)]
    root = Box(
        Grid(*shown[:4], columns=2),
        Tabs(Tab(shown[4], Masonry(shown[5])), Tab(*hidden[:2])),
        Collapse(hidden[2]),
        Stack(Paper(shown[6])),
    )
    # As in a Lazy widget: the page renders into a hidden frame of a shown widget.
    frame = QFrame(host)
    QVBoxLayout(frame)
    frame.setVisible(False)
    host.show()
    ctx = RenderContext()
    ctx.scheduler = RenderScheduler(ctx, parent=host)
    frame.layout().addWidget(root.renderUi(ctx, parent=frame))
    with qtbot.waitSignal(ctx.finished, timeout=TIMEOUT_MS):
        ctx.set_total(reference_steps(root))

    polished = Qt.WidgetAttribute.WA_WState_Polished
    assert all(widget.testAttribute(polished) for widget in shown)
    # What stays hidden at the reveal (a page behind the current tab, the
    # body of a closed Collapse) is left for Qt to measure when it shows.
    assert [widget.hints for widget in hidden] == [0] * len(hidden)
    for widget in shown:
        widget.hints = 0
    frame.setVisible(True)
    spin()
    assert all(widget.isVisible() for widget in shown)
    # Their containers asked for their size hints while loading; the reveal
    # finds them ready.
    assert [widget.hints for widget in shown] == [0] * len(shown)


@pytest.mark.parametrize(("current", "measured"), [(0, [1, 0]), (1, [0, 1]), (7, [1, 0])])
def test_only_the_current_page_of_tabs_is_measured_while_loading(qtbot, host, current, measured):
    pages = [HintCountingWidget() for _ in range(2)]
    root = Tabs(Tab(pages[0]), Tab(pages[1]), current=current)
    ctx = RenderContext()
    ctx.scheduler = RenderScheduler(ctx, parent=host)
    widget = root.renderUi(ctx, parent=host)
    with qtbot.waitSignal(ctx.finished, timeout=TIMEOUT_MS):
        ctx.set_total(reference_steps(root))
    assert widget.currentIndex() == measured.index(1)
    assert [page.hints for page in pages] == measured


@pytest.mark.parametrize(
    ("together", "small_hints", "big_hints"), [(16, [1, 1], [0] * 5), (1, [2, 2], [1] * 5)]
)
def test_a_container_too_big_to_measure_in_one_turn_is_left_to_the_pause_after_loading(
    qtbot, host, monkeypatch, together, small_hints, big_hints
):
    monkeypatch.setattr(component_module, "PREPARE_LIMIT", 3)
    # Above MEASURED_TOGETHER children, each is measured in its own step
    # before the layout asks again.
    monkeypatch.setattr(component_module, "MEASURED_TOGETHER", together)
    small = [HintCountingWidget() for _ in range(2)]
    big = [HintCountingWidget() for _ in range(5)]
    # Measuring the Box would measure the Grid below it: both wait.
    root = Box(Stack(*small), Grid(*big))
    ctx = RenderContext()
    ctx.scheduler = RenderScheduler(ctx, parent=host)
    root.renderUi(ctx, parent=host)
    hints = []

    def note_hints():
        hints.append(([widget.hints for widget in small], [widget.hints for widget in big]))

    # A zero timer started at finished fires after the turns that follow it.
    after = QTimer()
    after.setSingleShot(True)
    after.setInterval(0)
    after.timeout.connect(note_hints)
    ctx.finished.connect(note_hints)
    ctx.finished.connect(after.start)
    ctx.set_total(reference_steps(root))
    qtbot.waitUntil(lambda: len(hints) == 2, timeout=TIMEOUT_MS)

    # Nobody measured the Grid's children at its end; the turn after
    # finished measures the Grid, then the Box (whose Stack is measured).
    assert hints[0] == (small_hints, big_hints)
    assert hints[1] == (small_hints, [count + 1 for count in big_hints])
    assert ctx.scheduler.unprepared == 2
