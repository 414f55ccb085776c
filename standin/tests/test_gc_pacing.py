"""The garbage collector while render steps are pending.

Pacing is the application's choice: off (the default), loading a page
changes no collector setting and runs no collection of the stand-in's own;
on, the full collections wait for the end of the load, the young ones go on
between steps, and every way a load can end gives the application's
settings back as they were (or as the application changed them).

A test that acts while a page loads lets one of the page's own steps say
when: that step stops the event loop, so the steps still pending do not
depend on how many fit in some wait on this machine."""

import gc
from functools import partial

import pytest
import shiboken6
from PySide6.QtCore import QEventLoop, QTimer
from PySide6.QtWidgets import QApplication, QWidget

import tivok.material as material
from tivok.material import Box, Component, RenderContext, RenderScheduler, Stack
from tivok.material._pacing import pacer

THRESHOLDS = (1000, 2, 2)
STEPS = 200
#: Generous: the machine running the suite may be busy.
TIMEOUT_MS = 60_000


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


def settings():
    return gc.isenabled(), gc.get_threshold()


@pytest.fixture
def application_settings():
    """Test thresholds with the collector enabled, the application's own
    settings (and pacing off) restored afterwards."""
    assert not pacer.holding
    before = settings()
    was_on = material.pace_collection(False)
    gc.enable()
    gc.set_threshold(*THRESHOLDS)
    gc.collect()
    yield
    material.pace_collection(was_on)
    gc.set_threshold(*before[1])
    (gc.enable if before[0] else gc.disable)()
    assert not pacer.holding


@pytest.fixture
def collector(application_settings):
    """Pacing on; the collections that ran, as (generation, objects
    collected, note)."""
    material.pace_collection(True)
    runs = []
    note = {"now": None}

    def record(phase, info):
        if phase == "stop":
            runs.append((info["generation"], info["collected"], note["now"]))

    gc.callbacks.append(record)
    yield runs, note
    gc.callbacks.remove(record)


def page(keep, actions=()):
    actions = dict(actions)
    return Box(*(Hoard(keep, actions.get(index)) for index in range(STEPS)))


def zero_timer(slot):
    """A single-shot 0 ms timer object: those fire in the order they were
    started (a 0 ms ``QTimer.singleShot`` is a posted event instead)."""
    timer = QTimer()
    timer.setSingleShot(True)
    timer.setInterval(0)
    timer.timeout.connect(slot)
    return timer


def load(qtbot, root, parent, note, on_finished=None, **scheduler):
    """Loads ``root`` and runs the event loop until the turn after its
    ``finished``: collections are noted "loading" until ``finished``, then
    "gap" (where ``Lazy`` waits 100 ms before it shows the page) until a
    zero timer started by ``finished`` has fired."""
    ctx = RenderContext()
    ctx.scheduler = RenderScheduler(ctx, parent=parent, **scheduler)
    after = zero_timer(lambda: note.update(now=None))

    def finished():
        note["now"] = "gap"
        if on_finished is not None:
            on_finished()
        after.start()

    ctx.finished.connect(finished)
    note["now"] = "loading"
    root.renderUi(ctx, parent=parent)
    ctx.set_total(STEPS)
    qtbot.waitUntil(lambda: ctx.is_finished and not after.isActive(), timeout=TIMEOUT_MS)
    assert note["now"] is None
    return ctx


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
    assert settings() == (True, THRESHOLDS)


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
        # The pacer's own first threshold is not 0, so the application's 0
        # is told from it.
        (None, set_thresholds(0), True, (0, 2, 2), "after the change"),
        (set_thresholds(0, 2, 2), None, True, (0, 2, 2), "from the start"),
    ],
    ids=[
        "untouched",
        "disabled before",
        "disabled meanwhile",
        "enabled meanwhile",
        "thresholds set meanwhile",
        "automatic collection turned off meanwhile",
        "automatic collection off",
    ],
)
def test_the_applications_collector_settings_are_kept(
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
    assert settings() == (enabled, thresholds)
    # No collection runs on behalf of an application that turned collection off.
    silent = {
        "from the start": {"loading", "after the change", "gap"},
        "after the change": {"after the change", "gap"},
    }
    assert [run for run in runs if run[2] in silent.get(quiet, ())] == []


def test_several_schedulers_share_the_pacing(qtbot, collector):
    host = QWidget()
    qtbot.addWidget(host)
    keep = []
    contexts = []
    for _ in range(2):
        ctx = RenderContext()
        ctx.scheduler = RenderScheduler(ctx, parent=host)
        contexts.append(ctx)
    short_ctx, long_ctx = contexts
    seen = []
    long_page = Box(
        *(
            Hoard(keep, lambda: seen.append((short_ctx.scheduler.pending, pacer.holding)))
            for _ in range(STEPS)
        )
    )
    # The short page's last step starts the long load: the short one ends
    # while the long one has all its steps pending.
    short_page = Box(
        Hoard(keep), Hoard(keep), Hoard(keep, lambda: long_page.renderUi(long_ctx, host))
    )
    short_page.renderUi(short_ctx, parent=host)
    short_ctx.set_total(3)
    long_ctx.set_total(STEPS)
    qtbot.waitUntil(lambda: long_ctx.is_finished, timeout=TIMEOUT_MS)
    assert short_ctx.is_finished
    # Every step of the long load ran after the short one had ended, and
    # the collector was still held back.
    assert seen == [(0, True)] * STEPS
    assert not pacer.holding and gc.get_threshold() == THRESHOLDS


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
    host = QWidget()
    qtbot.addWidget(host)
    try:
        load(qtbot, root, host, note, budget=1e-9)
    finally:
        gc.callbacks.remove(record)
    turns = " ".join(events).split("turn")[1:]
    assert "collect" in events and events.count("step") == STEPS
    assert [turn for turn in turns[:-1] if turn.split() not in ([], ["collect"], ["step"])] == []
    assert turns[-1].split() == ["step"]


@pytest.mark.parametrize("meanwhile", [None, gc.collect], ids=["owed", "collected meanwhile"])
def test_the_owed_full_collection_runs_after_finished(qtbot, collector, meanwhile):
    # Once, on the turn after finished, where Lazy waits 100 ms before it
    # shows the page; not again when the application collected meanwhile.
    runs, note = collector
    host = QWidget()
    qtbot.addWidget(host)
    load(qtbot, page([]), host, note, on_finished=meanwhile)
    assert [now for generation, _, now in runs if generation == 2] == ["gap"]


@pytest.mark.parametrize("then", ["pacing turned off", "loading starts anew"])
def test_the_owed_full_collection_is_dropped(qtbot, collector, then):
    runs, note = collector
    host = QWidget()
    qtbot.addWidget(host)
    again = RenderContext()
    again.scheduler = RenderScheduler(again, parent=host)

    def on_finished():
        if then == "pacing turned off":
            material.pace_collection(False)
        else:
            # The owed collection would stall this load: its end owes it again.
            page([]).renderUi(again, parent=host)
            again.set_total(STEPS)

    load(qtbot, page([]), host, note, on_finished)
    if then == "loading starts anew":
        qtbot.waitUntil(lambda: again.is_finished, timeout=TIMEOUT_MS)
    assert [run for run in runs if run[0] == 2 and run[2] == "gap"] == []
    assert not pacer.holding and settings() == (True, THRESHOLDS)


# -- every way out ----------------------------------------------------------

GC_CHANGES = ("set_threshold", "enable", "disable", "collect", "freeze", "unfreeze")


@pytest.fixture
def gc_changes(application_settings, monkeypatch):
    """The calls of gc functions that change a setting or collect, made
    while the test runs (after the application's settings are made)."""
    calls = []
    for name in GC_CHANGES:
        original = getattr(gc, name)

        def recorded(*args, _name=name, _original=original):
            calls.append((_name, args))
            return _original(*args)

        monkeypatch.setattr(gc, name, recorded)
    return calls


class PlacingFails(Box):
    """A box whose ``attachChild`` raises for a finished child container:
    the placing runs when the child's last step has been taken."""

    __slots__ = ()

    def attachChild(self, widget, child_widget, index):
        if child_widget.layout() is not None and child_widget.layout().count():
            raise RuntimeError("cannot place the finished child")
        super().attachChild(widget, child_widget, index)


def raising(exception):
    def action():
        raise exception

    return action


#: The step of a Load that quits the event loop `Load.run` runs.
STOP = STEPS // 2


class Load:
    """A page of ``STEPS`` steps, ten a turn, loading under a scheduler
    whose parent is ``owner``; records whether pacing held while it ran.
    Its step ``STOP`` quits ``loop``, so a test acts at that moment."""

    def __init__(self, qtbot, build=page, actions=()):
        self.qtbot = qtbot
        self.host = QWidget()
        qtbot.addWidget(self.host)
        self.owner = QWidget()
        self.held = []
        self.loop = QEventLoop()
        actions = {
            0: lambda: self.held.append(pacer.holding),
            STOP: self.loop.quit,
            **dict(actions),
        }
        self.root = build([], actions)
        self.ctx = RenderContext()
        self.ctx.scheduler = RenderScheduler(self.ctx, 10, parent=self.owner, budget=None)
        self.root.renderUi(self.ctx, parent=self.host)
        self.ctx.set_total(STEPS)

    def until(self, condition):
        self.qtbot.waitUntil(condition, timeout=TIMEOUT_MS)

    def run(self):
        """Runs the event loop until ``self.loop.quit()`` (or a deadline)."""
        deadline = QTimer()
        deadline.setSingleShot(True)
        deadline.timeout.connect(self.loop.quit)
        deadline.start(TIMEOUT_MS)
        self.loop.exec()
        deadline.stop()

    def stopped(self):
        """Runs the event loop until step ``STOP`` quits it: the loop ends
        with the turn of that step, so the later turns' steps are pending."""
        self.run()
        assert STOP < self.ctx.done < STEPS
        assert self.ctx.scheduler.pending == STEPS - self.ctx.done


def end_normally(load):
    load.until(lambda: load.ctx.is_finished)


def end_by_cancel(load):
    load.stopped()
    load.ctx.scheduler.cancel()


def end_by_deleting_the_scheduler(load):
    load.stopped()
    shiboken6.delete(load.ctx.scheduler)


def end_by_deleting_the_widget(load):
    load.stopped()
    shiboken6.delete(load.owner)


def end_by_deleting_the_widget_later(load):
    load.stopped()
    load.owner.destroyed.connect(load.loop.quit)
    load.owner.deleteLater()
    # An event loop deletes it first thing, before the load could end.
    load.run()
    assert not shiboken6.isValid(load.owner) and load.ctx.done < STEPS


def end_by_turning_pacing_off(load):
    load.stopped()
    material.pace_collection(False)
    load.until(lambda: load.ctx.is_finished)


def end_after(exception, where):
    def end(qtbot, load_page):
        if where == "placing":
            # The Stack's last step is the page's last: placing it into its
            # parent comes right after, when the scheduler looks for the
            # next.  The Stack is rendered a turn earlier than that (ten
            # steps a turn), so no step of the last turn arms another.
            def build(keep, actions):
                inner = Stack(*(Hoard(keep) for _ in range(15)))
                leaves = (Hoard(keep, actions.get(index)) for index in range(STEPS - 16))
                return PlacingFails(*leaves, inner)

            load = load_page(qtbot, build)
        else:
            load = load_page(qtbot, actions={STEPS - 1: raising(exception)})
        with qtbot.capture_exceptions() as caught:
            load.until(lambda: load.ctx.done == STEPS)
            # What the last turn raises reaches the event loop after it.
            load.until(lambda: bool(caught))
        assert [type(value) for _, value, _ in caught] == [exception]
        return load

    return end


WAYS_OUT = {
    "normal end": end_normally,
    "cancel": end_by_cancel,
    "scheduler deleted": end_by_deleting_the_scheduler,
    "widget deleted": end_by_deleting_the_widget,
    "widget deleted later": end_by_deleting_the_widget_later,
    "pacing turned off": end_by_turning_pacing_off,
}
FAILING_LAST_TURNS = {
    "last step raises": end_after(RuntimeError, "step"),
    "placing a finished child raises": end_after(RuntimeError, "placing"),
    "KeyboardInterrupt in the last step": end_after(KeyboardInterrupt, "step"),
}


@pytest.mark.parametrize("paced", [True, False], ids=["paced", "not paced"])
@pytest.mark.parametrize("end", [*WAYS_OUT, *FAILING_LAST_TURNS])
def test_every_way_out_gives_the_applications_settings_back(qtbot, gc_changes, paced, end):
    material.pace_collection(paced)
    if end in WAYS_OUT:
        load = Load(qtbot)
        WAYS_OUT[end](load)
    else:
        load = FAILING_LAST_TURNS[end](qtbot, Load)
    assert load.held == [paced]
    assert not pacer.holding
    assert settings() == (True, THRESHOLDS)
    if not paced:
        assert gc_changes == []


@pytest.mark.parametrize("paced", [True, False], ids=["paced", "not paced"])
def test_quitting_the_application_while_a_page_loads_gives_the_settings_back(
    qtbot, qapp, gc_changes, paced
):
    material.pace_collection(paced)
    load = Load(qtbot, actions={STOP: QApplication.quit})
    # The event loop runs until the step above quits it.
    QTimer.singleShot(0, partial(setattr, load, "looping", True))
    qapp.exec()
    assert getattr(load, "looping", False) and load.ctx.scheduler.pending
    assert load.held == [paced]
    assert settings() == (True, THRESHOLDS)
    # The page goes on loading if the event loop runs again, no longer paced.
    load.until(lambda: load.ctx.is_finished)
    assert settings() == (True, THRESHOLDS)
    if not paced:
        assert gc_changes == []


def test_pace_collection_takes_a_bool(application_settings):
    with pytest.raises(TypeError, match="takes a bool, not int"):
        material.pace_collection(1)
    assert material.pace_collection(True) is False
    assert material.pace_collection(True) is True
    assert material.pace_collection(False) is True


def test_pacing_turned_on_while_a_page_loads_starts_at_once(qtbot, application_settings):
    load = Load(qtbot)
    load.stopped()
    assert not pacer.holding
    material.pace_collection(True)
    assert pacer.holding and gc.get_threshold()[1:] == THRESHOLDS[1:]
    assert gc.get_threshold() != THRESHOLDS
    load.until(lambda: load.ctx.is_finished)
    assert not pacer.holding and settings() == (True, THRESHOLDS)
