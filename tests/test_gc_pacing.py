"""The garbage collector while render steps are pending: the full collections
wait for the reveal, the young ones go on between steps, and the user's
collector settings come back as they were (or as the user changed them)."""

import gc

import pytest
import shiboken6
from PySide6.QtWidgets import QWidget

import _waiting
from tivok.material import Box, Component, RenderContext, RenderScheduler
from tivok.material._pacing import pacer

THRESHOLDS = (1000, 2, 2)
STEPS = 200


class Hoard(Component):
    """A leaf whose rendering keeps 500 new objects alive (so the old
    generation grows as a big page makes it grow), leaves a few reference
    cycles behind as garbage, and first calls ``action`` (if any)."""

    __slots__ = ("_keep", "_action")

    def __init__(self, keep, action=None):
        self._children = []
        self._keep = keep
        self._action = action

    def renderUi(self, ctx, parent=None):
        if self._action is not None:
            self._action()
        self._keep.extend([[] for _ in range(500)])
        for _ in range(5):
            cycle = []
            cycle.append(cycle)
        return QWidget(parent)


@pytest.fixture
def collector():
    """Test thresholds, restored with the enabled state afterwards; the
    collections that ran, as (generation, objects collected, note)."""
    assert not pacer.holding
    enabled, thresholds = gc.isenabled(), gc.get_threshold()
    gc.enable()
    gc.set_threshold(*THRESHOLDS)
    gc.collect()
    runs = []
    note = {"now": None}

    def record(phase, info):
        if phase == "stop":
            runs.append((info["generation"], info["collected"], note["now"]))

    gc.callbacks.append(record)
    yield runs, note
    gc.callbacks.remove(record)
    gc.set_threshold(*thresholds)
    (gc.enable if enabled else gc.disable)()
    assert not pacer.holding


def page(keep, actions=()):
    actions = dict(actions)
    return Box(*(Hoard(keep, actions.get(index)) for index in range(STEPS)))


def load(qtbot, root, parent, note):
    ctx = RenderContext()
    ctx.scheduler = RenderScheduler(ctx, parent=parent)
    note["now"] = "loading"
    widget = root.renderUi(ctx, parent=parent)
    with qtbot.waitSignal(ctx.finished, timeout=_waiting.DEADLINE_MS):
        ctx.set_total(STEPS)
    note["now"] = None
    return widget


@pytest.mark.parametrize("how", ["steps", "one go"])
def test_full_collections_wait_while_young_ones_go_on(qtbot, collector, how):
    runs, note = collector
    host = QWidget()
    qtbot.addWidget(host)
    keep = []
    if how == "steps":
        load(qtbot, page(keep), host, note)
    else:
        # The same work rendered at once: CPython's full collection is due
        # in it, so the paced run above is not trivially free of one.
        note["now"] = "loading"
        page(keep).renderSync(None, host)
        note["now"] = None
    during = [(generation, collected) for generation, collected, now in runs if now == "loading"]
    full = [generation for generation, _ in during if generation == 2]
    assert bool(full) == (how == "one go")
    # Young garbage is still collected while loading, in both generations.
    assert {generation for generation, _ in during} >= {0, 1}
    assert sum(collected for _, collected in during) >= STEPS * 5 * 0.9
    assert gc.isenabled() and gc.get_threshold() == THRESHOLDS


def set_thresholds(*values):
    return lambda: gc.set_threshold(*values)


@pytest.mark.parametrize(
    "before, meanwhile, enabled, thresholds, quiet",
    [
        (None, None, True, THRESHOLDS, None),
        (gc.disable, None, False, THRESHOLDS, "from the start"),
        (None, gc.disable, False, THRESHOLDS, "after the change"),
        (gc.disable, gc.enable, True, THRESHOLDS, None),
        (None, set_thresholds(700, 5, 5), True, (700, 5, 5), None),
        (set_thresholds(0, 2, 2), None, True, (0, 2, 2), "from the start"),
    ],
    ids=["untouched", "disabled before", "disabled meanwhile", "enabled meanwhile",
         "thresholds set meanwhile", "automatic collection off"],
)
def test_the_users_collector_settings_are_kept(
    qtbot, collector, before, meanwhile, enabled, thresholds, quiet
):
    runs, note = collector
    host = QWidget()
    qtbot.addWidget(host)
    if before is not None:
        before()
    actions = {}
    if meanwhile is not None:
        def change():
            meanwhile()
            note["now"] = "after the change"

        actions[STEPS // 2] = change
    load(qtbot, page([], actions), host, note)
    assert (gc.isenabled(), gc.get_threshold()) == (enabled, thresholds)
    # No collection runs on behalf of a user who turned collection off.
    silent = {"from the start": {"loading", "after the change"}, "after the change": {"after the change"}}
    assert [run for run in runs if run[2] in silent.get(quiet, ())] == []


def test_several_schedulers_share_the_pacing(qtbot, collector):
    runs, note = collector
    host = QWidget()
    qtbot.addWidget(host)
    keep = []
    short_ctx = RenderContext()
    short_ctx.scheduler = RenderScheduler(short_ctx, parent=host)
    Box(*(Hoard(keep) for _ in range(3))).renderUi(short_ctx, parent=host)
    short_ctx.set_total(3)
    seen = []
    long_page = Box(*(Hoard(keep, lambda: seen.append((short_ctx.is_finished, pacer.holding)))
                      for _ in range(STEPS)))
    load(qtbot, long_page, host, note)
    assert short_ctx.is_finished
    assert (True, True) in seen and all(holding for _, holding in seen)
    assert not pacer.holding and gc.get_threshold() == THRESHOLDS


@pytest.mark.parametrize("meanwhile", [None, gc.collect])
def test_the_owed_full_collection_runs_in_the_show(qtbot, collector, meanwhile):
    runs, note = collector
    frame = QWidget()
    qtbot.addWidget(frame)
    keep = []
    load(qtbot, page(keep), frame, note)
    assert [run for run in runs if run[0] == 2] == []
    if meanwhile is not None:
        meanwhile()
    before = len(runs)
    note["now"] = "showing"
    frame.show()
    note["now"] = None
    in_show = [generation for generation, _, now in runs[before:] if now == "showing"]
    # Once, inside the show; not when a full collection ran since the load.
    assert in_show == ([2] if meanwhile is None else [])
    frame.hide()
    again = len(runs)
    note["now"] = "showing"
    frame.show()
    note["now"] = None
    assert [run for run in runs[again:] if run[0] == 2] == []


@pytest.mark.parametrize("end", ["cancel", "destroy"])
def test_a_scheduler_that_stops_early_gives_the_collector_back(qtbot, collector, end):
    owner = QWidget()
    host = QWidget()
    qtbot.addWidget(host)
    ctx = RenderContext()
    # Ten steps a turn, so that the page is still loading after the first.
    ctx.scheduler = RenderScheduler(ctx, 10, parent=owner, budget=None)
    keep = []
    page(keep).renderUi(ctx, parent=host)
    ctx.set_total(STEPS)
    qtbot.waitUntil(lambda: ctx.done > 0, timeout=_waiting.DEADLINE_MS)
    assert pacer.holding and ctx.scheduler.pending
    if end == "cancel":
        ctx.scheduler.cancel()
    else:
        shiboken6.delete(owner)
    assert not pacer.holding
    assert gc.isenabled() and gc.get_threshold() == THRESHOLDS


def test_a_turn_that_collected_runs_no_step_beyond_its_budget(qtbot, collector, monkeypatch):
    # With a budget no step fits, a turn does one thing: a young collection
    # (which also empties generation 0) or a single step, never a collection
    # between two steps or a step after a collection.
    runs, note = collector
    events = []
    original = RenderScheduler._run_turn

    def logged_turn(self):
        events.append("turn")
        original(self)

    def record(phase, info):
        if phase == "start" and note["now"] == "loading":
            events.append("collect")

    monkeypatch.setattr(RenderScheduler, "_run_turn", logged_turn)
    gc.callbacks.append(record)
    keep = []
    root = page(keep, {index: (lambda: events.append("step")) for index in range(STEPS)})
    try:
        host = QWidget()
        qtbot.addWidget(host)
        ctx = RenderContext()
        ctx.scheduler = RenderScheduler(ctx, parent=host, budget=1e-9)
        note["now"] = "loading"
        root.renderUi(ctx, parent=host)
        with qtbot.waitSignal(ctx.finished, timeout=_waiting.DEADLINE_MS):
            ctx.set_total(STEPS)
        note["now"] = None
    finally:
        gc.callbacks.remove(record)
    turns = " ".join(events).split("turn")[1:]
    assert "collect" in events and events.count("step") == STEPS
    assert [turn for turn in turns[:-1] if turn.split() not in ([], ["collect"], ["step"])] == []
    # The last turn hands the collector back, which may collect generation
    # 0 once more.
    assert turns[-1].split() in (["step"], ["step", "collect"])
