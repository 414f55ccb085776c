"""Tests for the tivok.material components and their incremental rendering."""

import gc

import pytest
import shiboken6
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from PySide6.QtCore import QEventLoop, QTimer
from PySide6.QtWidgets import (
    QApplication,
    QFrame,
    QLabel,
    QScrollArea,
    QTabWidget,
    QToolButton,
    QWidget,
)

import tivok.material as material
from tivok.material.box import Box
from tivok.material.collapse import Collapse
from tivok.material.component import (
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
    """Counts the steps that actually run."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.ran = 0

    def enqueue(self, step):
        def counted():
            self.ran += 1
            step()

        super().enqueue(counted)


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
    def make(chunk_per_tick=30, parent=host):
        ctx = RenderContext()
        ctx.scheduler = CountingScheduler(ctx, chunk_per_tick=chunk_per_tick, parent=parent)
        return ctx, ctx.scheduler

    return make


def render_all(qtbot, ctx, root, parent, total=None):
    """Render ``root``, announce the total and wait until everything ran."""
    recorder = Recorder(ctx)
    widget = root.renderUi(ctx, parent=parent)
    with qtbot.waitSignal(ctx.finished):
        ctx.set_total(reference_steps(root) if total is None else total)
    qtbot.waitUntil(lambda: ctx.scheduler.pending == 0)
    spin()
    return widget, recorder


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
    pytest.param(
        lambda: Grid(*[Label(str(i)) for i in range(75)], columns=5), 75, id="wide-grid"
    ),
]


@pytest.mark.parametrize(("build", "expected"), TREES)
def test_steps_that_run_match_the_count(qtbot, host, make_render, build, expected):
    root = build()
    assert reference_steps(root) == expected
    ctx, sched = make_render(chunk_per_tick=7)

    widget, recorder = render_all(qtbot, ctx, root, host)

    assert sched.ran == ctx.done == expected
    assert recorder.progress == [(i, expected) for i in range(1, expected + 1)]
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
    with qtbot.waitSignal(ctx.finished):
        pass
    assert sched.ran == 10 and widget.layout().count() == 4


@pytest.mark.parametrize("chunk", [1, 7, 30, 200])
def test_at_most_chunk_per_tick_steps_per_turn(qtbot, host, make_render, chunk):
    # 20 stacks of two: 60 steps, 40 of them queued by running steps.
    root = Box(*[Stack(QWidget(), QWidget()) for _ in range(20)])
    total = reference_steps(root)
    ctx, sched = make_render(chunk_per_tick=chunk)

    # An independent 0 ms heartbeat ticks once per event-loop turn; steps
    # that see the same heartbeat value ran in the same turn.
    beats = [0]
    heartbeat = QTimer()
    heartbeat.setInterval(0)
    heartbeat.timeout.connect(lambda: beats.__setitem__(0, beats[0] + 1))
    seen = []
    ctx.progressChanged.connect(lambda done, _total: seen.append(beats[0]))

    root.renderUi(ctx, parent=host)
    heartbeat.start()
    with qtbot.waitSignal(ctx.finished):
        ctx.set_total(total)
    heartbeat.stop()

    per_turn = [seen.count(value) for value in sorted(set(seen))]
    full, rest = divmod(total, chunk)
    assert per_turn == [chunk] * full + ([rest] if rest else [])


@pytest.mark.parametrize(
    ("actions", "synchronous", "final"),
    [
        pytest.param(["total 0"], [], ["finished"], id="total-zero"),
        pytest.param(
            ["total 2", "step", "step"],
            [(1, 2), (2, 2)],
            [(1, 2), (2, 2), "finished"],
            id="steps-after-total",
        ),
        pytest.param(
            ["step", "step", "total 2"], [], [(2, 2), "finished"], id="steps-before-total"
        ),
        pytest.param(
            ["step", "total 3", "step", "step"],
            [(2, 3), (3, 3)],
            [(2, 3), (3, 3), "finished"],
            id="catch-up-superseded",
        ),
        pytest.param(
            ["step", "step", "step", "total 2"],
            [],
            [(3, 2), "finished"],
            id="overshoot-before-total",
        ),
        pytest.param(
            ["total 1", "step", "step"],
            [(1, 1), (2, 1)],
            [(1, 1), (2, 1), "finished"],
            id="overshoot-after-total",
        ),
    ],
)
def test_finished_once_and_only_from_the_event_loop(qtbot, actions, synchronous, final):
    ctx = RenderContext()
    recorder = Recorder(ctx)
    for action in actions:
        if action == "step":
            ctx.step_done()
        else:
            ctx.set_total(int(action.split()[1]))

    assert recorder.events == synchronous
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

    qtbot.waitUntil(lambda: sched.pending == 0)
    spin()
    assert ctx.done == 10 and recorder.events == []

    with qtbot.waitSignal(ctx.finished):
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
    [(0, ValueError), (-3, ValueError), (2.0, TypeError), (True, TypeError),
     ("30", TypeError), (None, TypeError)],
)
def test_chunk_per_tick_must_be_a_positive_int(value, error):
    with pytest.raises(error, match="chunk_per_tick"):
        RenderScheduler(RenderContext(), chunk_per_tick=value)


@pytest.mark.parametrize(
    ("chunk", "raised"),
    [
        pytest.param(1, [RuntimeError, TypeError], id="one-per-turn"),
        pytest.param(3, [RuntimeError, TypeError], id="failures-in-separate-chunks"),
        pytest.param(30, [(RuntimeError, TypeError)], id="failures-in-one-chunk"),
    ],
)
def test_failing_steps_count_as_done_and_are_reported(
    qtbot, host, make_render, chunk, raised
):
    sibling = QWidget()
    root = Box(sibling, Broken(), Label("after"), object(), Stack(QWidget()))
    ctx, sched = make_render(chunk_per_tick=chunk)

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
        with qtbot.waitSignal(ctx.finished):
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
def test_masonry_fills_the_shortest_column(qtbot, host, make_render, heights, columns, expected):
    children = []
    for height in heights:
        child = QWidget()
        child.setFixedHeight(height)
        children.append(child)
    ctx, _ = make_render(chunk_per_tick=1)
    widget, _ = render_all(qtbot, ctx, Masonry(*children, columns=columns), host)

    placed = [
        [children.index(column.itemAt(i).widget()) for i in range(column.count() - 1)]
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
