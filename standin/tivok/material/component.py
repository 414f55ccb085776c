"""Component base classes and the incremental rendering machinery.

A component is a cheap, plain Python object describing a piece of UI.  No Qt
object exists until :meth:`Component.renderUi` is called.  Rendering happens in
*steps*: a layout container (one of the ten "counted" classes, all derived from
:class:`StepContainer`) creates its own widget immediately but renders each of
its children in a separate step queued on a :class:`RenderScheduler`.  The
scheduler runs steps for a bounded time per event-loop turn and reports every
completed step to the :class:`RenderContext`, which turns the reports into
``progressChanged`` (once per turn) and ``finished`` signals.

Step accounting
---------------
For a tree rooted at ``node`` the number of steps that run is::

    steps(node) = 0                                  if node is not a StepContainer
                                                     or has no children
                = len(node._children)
                  + sum(steps(c) for c in node._children if StepContainer)

Non-container children (leaf components, :class:`~tivok.material.collapse.Collapse`,
plain ``QWidget`` objects) cost exactly one step of their parent and render
everything below them synchronously inside that step, so their subtrees are
never counted.  To keep this exact, every component has two entry points:

* :meth:`Component.renderUi` -- the normal entry point.  Containers defer
  their children to the scheduler; every other component renders its whole
  subtree synchronously.
* :meth:`Component.renderSync` -- always synchronous, never touches the
  scheduler.  Non-container components use it for their children, so a
  container nested below a ``Collapse`` is rendered at once and adds no steps.
"""

from __future__ import annotations

import gc
from collections.abc import Callable, Hashable, Iterable
from functools import partial
from typing import TypeAlias

import shiboken6
from PySide6.QtCore import QElapsedTimer, QObject, QTimer, Signal
from PySide6.QtWidgets import QVBoxLayout, QWidget

from ._pacing import Claim, pacer

__all__ = ["Child", "Component", "StepContainer", "RenderContext", "RenderScheduler"]

#: What a component takes as a child.
Child: TypeAlias = "Component | QWidget"


def checked_columns(columns: int) -> int:
    """``columns`` of a multi-column container: a positive ``int`` (not a ``bool``)."""
    if isinstance(columns, bool) or not isinstance(columns, int):
        raise TypeError(f"columns must be an int, not {type(columns).__name__}")
    if columns < 1:
        raise ValueError(f"columns must be >= 1, got {columns}")
    return columns


def next_turn_timer(owner, slot):
    """A single-shot 0 ms timer of ``owner`` that runs ``slot`` on the next
    turn of the event loop each time it is started."""
    timer = QTimer(owner)
    timer.setSingleShot(True)
    timer.setInterval(0)
    timer.timeout.connect(slot)
    return timer


#: The most children whose layout a container measures while loading: Qt
#: takes some 5 to 10 us per child already measured, so this stays within a
#: few milliseconds.
PREPARE_LIMIT = 1000

#: The most children a container measures in that one call without having
#: measured them before: a label's text takes Qt some 50 us to measure, so a
#: bigger container measures each child that is not a container (those
#: measure themselves) in the child's own step.
MEASURED_TOGETHER = 16


def prepareWidget(widget):
    """Compute the size hints of ``widget``, what laying out its parent asks
    of it; Qt keeps them until something in the widget changes."""
    widget.sizeHint()
    widget.minimumSizeHint()


class Component:
    """Base class of all components.

    ``Component(*children)`` -- children are given positionally, in display
    order; there is no ``children=`` keyword.  Component options are always
    keyword-only arguments of the subclasses (``Grid(a, b, columns=3)``).  A
    child may be another component or a plain ``QWidget``; anything else is
    rejected with ``TypeError`` when it is rendered (construction does no
    checking so that building trees of 100,000+ nodes stays cheap).

    The children are stored in ``_children``: a plain list, empty when there
    are none.  The classes use ``__slots__`` and have no dynamic attribute
    hooks, so construction is a single list copy and ``_children`` is an
    ordinary slot attribute.

    A plain ``Component`` renders as a ``QWidget`` with a vertical layout and
    renders all of its children synchronously; it is not counted as a step
    container.  Subclasses customise rendering through three hooks:

    * :meth:`createWidget` -- build and return the component's own widget;
    * :meth:`childHost` -- the widget children are rendered into;
    * :meth:`attachChild` -- put a rendered child widget in place.
    """

    __slots__ = ("_children",)

    def __init__(self, *children: Child) -> None:
        self._children: list[Child] = list(children)

    def __repr__(self) -> str:
        return f"<{type(self).__name__} with {len(self._children)} children>"

    # -- hooks --------------------------------------------------------------

    def createWidget(self, parent: QWidget | None) -> QWidget:
        """Create this component's widget with ``parent`` as its parent."""
        widget = QWidget(parent)
        layout = QVBoxLayout(widget)
        layout.setContentsMargins(0, 0, 0, 0)
        return widget

    def childHost(self, widget: QWidget) -> QWidget:
        """Return the widget that children of ``widget`` are parented to."""
        return widget

    def attachChild(self, widget: QWidget, child_widget: QWidget, index: int) -> None:
        """Place ``child_widget`` (child number ``index``) into ``widget``."""
        self.childHost(widget).layout().addWidget(child_widget)

    # -- rendering ----------------------------------------------------------

    def renderUi(self, ctx: RenderContext | None, parent: QWidget | None = None) -> QWidget:
        """Render this component and return its widget (parented to ``parent``).

        A non-container component renders its whole subtree synchronously and
        enqueues nothing; ``ctx`` is only passed on to the children.
        """
        widget = self.createWidget(parent)
        for index, child in enumerate(self._children):
            self._placeChild(ctx, widget, child, index, True)
        return widget

    def renderSync(self, ctx: RenderContext | None, parent: QWidget | None = None) -> QWidget:
        """Render the whole subtree now, without using ``ctx.scheduler``.

        For non-container components this is the same as :meth:`renderUi`
        (overriding ``renderUi`` is therefore enough for a leaf component).
        ``ctx`` may be ``None`` when no component in the subtree needs it.
        """
        return self.renderUi(ctx, parent)

    def _placeChild(self, ctx, widget, child, index, sync):
        host = self.childHost(widget)
        if isinstance(child, Component):
            if sync:
                child_widget = child.renderSync(ctx, host)
            else:
                child_widget = child.renderUi(ctx, host)
        elif isinstance(child, QWidget):
            child.setParent(host)
            child_widget = child
        else:
            raise TypeError(
                f"{type(self).__name__} child {index} must be a Component or a "
                f"QWidget, not {type(child).__name__}"
            )
        self.attachChild(widget, child_widget, index)
        return child_widget


class StepContainer(Component):
    """Base of the layout containers whose children are rendered in steps.

    Exactly the ten container classes of this package derive from it:
    ``Container``, ``Scrollbar``, ``Box``, ``Stack``, ``Masonry``, ``Grid``,
    ``Section``, ``Paper``, ``Tabs`` and ``Tab``.  Deriving a new class from it
    (or from one of the ten) makes it a step container too, so its subtree is
    counted with the step rule of this module.

    :meth:`renderUi` creates the container's widget at once and queues one
    step per child on ``ctx.scheduler``, in child order, as a single lazy
    slice (the steps are made as the scheduler reaches them); the widget is
    returned before any child exists.  A step renders its child with the child's own
    ``renderUi`` (so a nested container queues its own steps, and any other
    component is rendered synchronously) or, for a plain ``QWidget``, reparents
    it, and then attaches the result; a child container with children of its
    own is attached once its whole subtree is built (unless this class's
    ``placesFinishedChildren`` is false), so that ``attachChild`` sees it
    finished.  A step whose container widget has been deleted in the
    meantime does nothing (it still counts as done).  Once its children are
    in place, a container that the reveal will show measures its layout
    while the page is still hidden (:meth:`prepareShow`), or, when that
    would take longer than a turn should (over ``PREPARE_LIMIT`` children
    below it), on the turn after the one that reported the last step;
    :meth:`childShown` tells which children show.
    """

    __slots__ = ()

    #: Whether a child container goes into this widget's layout only once
    #: its whole subtree is built (see :meth:`_step`).
    placesFinishedChildren = True

    def renderUi(self, ctx: RenderContext | None, parent: QWidget | None = None) -> QWidget:
        """Create the widget and queue one step per child; return the widget.

        Raises ``RuntimeError`` if there are children but ``ctx.scheduler`` is
        not set.  A container without children needs no scheduler.
        """
        return self._render(ctx, parent, None, True)

    def _render(self, ctx, parent, place, shown):
        # `place(widget)`, when given, runs once every child is in place;
        # `shown` says whether the widget shows when the page does.
        children = self._children
        scheduler = ctx.scheduler if children else None
        if children and scheduler is None:
            raise RuntimeError(f"{type(self).__name__}.renderUi needs ctx.scheduler to be set")
        widget = self.createWidget(parent)
        if children:
            count = len(children)
            scheduler.enqueue_steps(self._steps(ctx, scheduler, widget, count, place, shown), count)
        return widget

    def _steps(self, ctx, scheduler, widget, count, place, shown):
        # The first `count` children (those present at render time), one
        # step each, made only when the scheduler reaches them.  The steps
        # run depth first, so when the last one has been taken every child
        # and everything below it has been rendered.
        step = self._step
        child_shown = self.childShown
        measure_each = shown and count > MEASURED_TOGETHER
        skipped = None
        for index, child in zip(range(count), self._children):
            if skipped is None:
                skipped = scheduler.unprepared
            yield (
                type(child),
                partial(
                    step, ctx, widget, child, index, shown and child_shown(index), measure_each
                ),
            )
        if not shiboken6.isValid(widget):
            return
        # Measuring a layout is one uninterruptible Qt call over all its
        # items, and measuring a container measures every layout below it
        # that is not measured yet: a container with very many children, and
        # every container above it, is left to the pause after the last step
        # rather than stalling a turn.  A container the reveal does not show
        # (a page behind the current tab) is left to Qt, which measures it
        # when it is shown.
        if not shown or count > PREPARE_LIMIT or scheduler.unprepared != skipped:
            scheduler.unprepared += 1
            if shown:
                scheduler._left.append((self, widget))
        else:
            self.prepareShow(widget)
        if place is not None:
            place(widget)

    def childShown(self, index: int) -> bool:
        """Whether child ``index`` shows when this container's widget does:
        true except where the container shows one child at a time (the
        pages of :class:`~tivok.material.tabs.Tabs`)."""
        return True

    def prepareShow(self, widget: QWidget) -> None:
        """Do, while the page is still hidden, what showing ``widget`` would
        otherwise do all at once: polish it and the widgets below it, and
        compute the size hints of the layout that holds its children (Qt
        keeps both until something in the widget changes), so that the
        reveal only has to place the children.  Called once all children
        of a rendered container are in place, those of its child containers
        measured already, so each widget is measured once, inside one Qt
        call per container.  Activating the layout instead would also set
        every child's geometry for a size the page does not have yet: work
        the reveal redoes."""
        widget.ensurePolished()
        layout = self.childHost(widget).layout()
        if layout is not None:
            layout.sizeHint()

    def renderSync(self, ctx: RenderContext | None, parent: QWidget | None = None) -> QWidget:
        """Render the container and its whole subtree now (no steps)."""
        widget = self.createWidget(parent)
        for index, child in enumerate(self._children):
            self._placeChild(ctx, widget, child, index, True)
        return widget

    def _step(self, ctx, widget, child, index, shown, measure):
        if not shiboken6.isValid(widget):
            return
        if (
            isinstance(child, StepContainer)
            and child._children
            and type(child).renderUi is StepContainer.renderUi
        ):
            host = self.childHost(widget)
            if self.placesFinishedChildren:
                # A container with children goes into this widget's layout
                # only once its whole subtree is built, as a hand-written
                # program adds finished widgets: attachChild then measures
                # what will be shown (a Masonry column adds the real height
                # of the child), and a tree built this way shows faster than
                # one whose widgets were laid out empty and filled
                # afterwards.
                place = partial(self._placeLater, widget, index)
                child._render(ctx, host, place, shown)
            else:
                self.attachChild(widget, child._render(ctx, host, None, shown), index)
            return
        # Anything else (a leaf, a plain widget, a container rendering
        # itself its own way) is rendered and placed at once.
        placed = self._placeChild(ctx, widget, child, index, False)
        if measure:
            prepareWidget(placed)

    def _placeLater(self, widget, index, child_widget):
        if shiboken6.isValid(widget):
            self.attachChild(widget, child_widget, index)


#: Least time between two progress reports before the last: 30 a second
#: look smooth, and each one may repaint a progress bar.
PROGRESS_INTERVAL_MS = 33


class RenderContext(QObject):
    """Progress bookkeeping for one incremental render.

    ``RenderContext(parent=None)``.  The attribute ``scheduler`` starts as
    ``None``; the caller sets it to the :class:`RenderScheduler` that
    containers should queue their steps on.  The scheduler reports
    completed steps with :meth:`step_done` (at the end of each turn, with
    the number of steps the turn ran); the caller announces the
    expected number of steps with :meth:`set_total`.

    Signals, both emitted only from the event loop, through a zero-interval
    timer owned by the context, never synchronously from :meth:`set_total`
    or :meth:`step_done` (so nothing fires before the code that started the
    render has returned to the event loop):

    * ``progressChanged(done, total)`` -- the latest count, at most once per
      event-loop turn however many steps completed in that turn, at least
      ``PROGRESS_INTERVAL_MS`` (33 ms) after the previous report, and only
      when ``done`` changed since the last emission.  A render of ``total``
      steps (``total`` > 0) emits it exactly once with ``done == total``,
      right before ``finished``; the values in between are increasing but
      not every count is reported.  A total of 0 emits no progress.  Steps
      that complete before the total is known only count; the first report
      follows :meth:`set_total`.
    * ``finished()`` -- emitted exactly once, when ``done`` reaches
      ``total``, including for a total of 0, and always after the last
      ``progressChanged`` of that turn.

    Choices:

    * The total can be set once; a second :meth:`set_total` raises
      ``RuntimeError``.  It must be a non-negative ``int`` (``TypeError`` /
      ``ValueError`` otherwise).
    * If more steps complete than announced, ``done`` keeps counting and
      ``progressChanged`` reports the real ``done`` (greater than ``total``)
      so the mismatch stays visible; ``finished`` is not emitted again.
    """

    finished = Signal()
    progressChanged = Signal(int, int)

    def __init__(self, parent: QObject | None = None) -> None:
        super().__init__(parent)
        self.scheduler: RenderScheduler | None = None
        self._done = 0
        self._total = None
        self._finished = False
        self._reported = 0
        self._armed = False
        self._since_report = QElapsedTimer()
        self._notify = next_turn_timer(self, self._flush)

    @property
    def done(self) -> int:
        """Number of steps reported so far."""
        return self._done

    @property
    def total(self) -> int | None:
        """The announced number of steps, or ``None`` before :meth:`set_total`."""
        return self._total

    @property
    def is_finished(self) -> bool:
        """True once ``finished`` has been emitted."""
        return self._finished

    def set_total(self, total: int) -> None:
        """Announce the number of steps this render will take (once)."""
        if isinstance(total, bool) or not isinstance(total, int):
            raise TypeError(f"total must be an int, not {type(total).__name__}")
        if total < 0:
            raise ValueError(f"total must be >= 0, got {total}")
        if self._total is not None:
            raise RuntimeError(f"total was already set to {self._total}")
        self._total = total
        if self._done > 0 or total == 0:
            self._arm(0)

    def step_done(self, count: int = 1) -> None:
        """Record ``count`` completed steps (called by the scheduler)."""
        self._done = done = self._done + count
        total = self._total
        if total is not None and (not self._armed or done >= total):
            # The last step is reported on the next turn, whatever report
            # was waiting for its interval.
            self._arm(0)

    def _arm(self, delay):
        self._armed = True
        self._notify.start(delay)

    def _flush(self):
        self._armed = False
        done, total = self._done, self._total
        if done != self._reported:
            if done < total:
                # A progress bar that repaints every turn costs loading time
                # and shows nothing a reader can follow: reports in between
                # are spaced by PROGRESS_INTERVAL_MS.
                wait = PROGRESS_INTERVAL_MS - self._since_report.elapsed()
                if self._reported and wait > 0:
                    self._arm(wait)
                    return
            self._reported = done
            self._since_report.start()
            self.progressChanged.emit(done, total)
        if done >= total and not self._finished:
            self._finished = True
            self.finished.emit()


class _StepQueue:
    """The steps of a scheduler, in the order they run."""

    __slots__ = ("stack", "fresh", "held", "pending")

    def __init__(self):
        # Iterators of (kind, step) pairs; the last one runs next.  Slices
        # queued since the last step wait in `fresh`, in order, until the
        # next step is taken; `held` is a step taken but left to the next
        # turn.
        self.stack = []
        self.fresh = []
        self.held = None
        self.pending = 0

    def take(self, errors):
        """The next step, or None when none is left.  Advancing a slice also
        runs what it does after its last step (placing and measuring a
        finished container): what that raises goes to ``errors``, as a
        failing step's exception does, and the slice is done."""
        item = self.held
        if item is not None:
            self.held = None
            return item
        stack = self.stack
        fresh = self.fresh
        if fresh:
            stack.extend(reversed(fresh))
            fresh.clear()
        while stack:
            try:
                item = next(stack[-1], None)
            except Exception as exc:  # noqa: BLE001 - re-raised after the turn
                errors.append(exc)
                item = None
            if item is not None:
                return item
            stack.pop()
        return None

    def __bool__(self):
        # Steps pending, or slices whose ends have not run yet.
        return bool(self.pending or self.stack or self.fresh)


#: Time a scheduler turn may spend on steps by default: half a 60 Hz frame,
#: which leaves the other half to painting and input.
DEFAULT_BUDGET = 0.008


class RenderScheduler(QObject):
    """Runs queued render steps from the event loop, a time budget per turn.

    ``RenderScheduler(ctx, chunk_per_tick=30, parent=None, *, budget=0.008)``.
    ``chunk_per_tick`` must be a positive ``int`` (``TypeError`` for other
    types including ``bool``, ``ValueError`` for values below 1); ``budget``
    is a positive number of seconds or ``None``.

    :meth:`enqueue` and :meth:`enqueue_steps` only queue and arm a
    zero-interval single-shot timer owned by the scheduler; they never run
    anything.  Each time the timer fires, one turn runs steps, reports them
    with ``ctx.step_done(count)``, and the timer is re-armed while steps
    remain.  Destroying the scheduler destroys its timer, so no step runs
    afterwards.

    Pacing.  With a ``budget`` (the default) a turn runs steps until the
    budget is spent: before each step after the first it compares the time
    left with what a step of that kind (the type of the child it renders)
    has cost so far, and leaves a step it cannot afford to the next turn.
    The first step of a turn always runs, so every turn makes progress.  The
    cost of a kind is a moving average over about its last
    ``chunk_per_tick`` steps (an exponential average of span
    ``chunk_per_tick``), so a small value follows changes fast and a large
    one smooths out noise.  With ``budget=None`` a turn runs exactly
    ``chunk_per_tick`` steps (fewer at the end) and reads no clock.

    Order.  Steps run depth first: the steps a running step queues (the
    children of a container it has just rendered) run before the steps
    queued earlier, and steps queued together run in the order given.  A
    container is thus built completely, in child order, before its next
    sibling, which is the order a hand-written Qt program builds a widget
    tree in.  A container queues its children as one lazy slice
    (:meth:`enqueue_steps`), so rendering a container costs the same
    whether it has ten children or a hundred thousand.

    Garbage collection.  Only once the application has called
    ``tivok.material.pace_collection(True)``: while any scheduler has steps
    pending, CPython's automatic collection is held back and the schedulers
    run the young collections themselves between steps, when the
    application's thresholds say CPython would, each one small enough for a
    turn (generation 1 is collected early rather than let grow past half a
    budget) and never one that no longer fits in the turn.  The full
    collection, a pause of 100 ms and more over a page of 100,000
    components, is held back: when the last step is done the thresholds are
    given back, and a full collection owed by then runs on the next turn,
    after the context's ``finished`` and before a page shown some time
    after it (``Lazy`` waits 100 ms).  Every way out gives the thresholds
    back: the last turn ending normally or by an exception, a cancel, the
    scheduler's destruction, the event loop quitting.  A collector the
    application disabled, thresholds it sets meanwhile and a first threshold
    of 0 are respected; :mod:`tivok.material._pacing` has the details.
    Without that call the scheduler changes no setting of :mod:`gc` and
    runs no collection.

    Failing steps: a step that raises still counts as done, and the rest of
    the turn runs normally, so a broken child can neither hang the progress
    nor starve its siblings; so does a container whose ``attachChild``
    raises when its finished child container is placed.  After the turn (with the next turn already
    armed) the failure is raised out of the timer slot, where Qt/PySide's
    slot exception handling (``sys.excepthook``) reports it: a single failure
    is re-raised as is, several failures in one turn as an
    ``ExceptionGroup``.  Only ``Exception`` is caught; a ``BaseException``
    such as ``KeyboardInterrupt`` propagates immediately (its step is still
    counted and the remaining steps stay queued and armed).
    """

    def __init__(
        self,
        ctx: RenderContext,
        chunk_per_tick: int = 30,
        parent: QObject | None = None,
        *,
        budget: float | None = DEFAULT_BUDGET,
    ) -> None:
        if isinstance(chunk_per_tick, bool) or not isinstance(chunk_per_tick, int):
            raise TypeError(f"chunk_per_tick must be an int, not {type(chunk_per_tick).__name__}")
        if chunk_per_tick < 1:
            raise ValueError(f"chunk_per_tick must be >= 1, got {chunk_per_tick}")
        if budget is not None:
            if isinstance(budget, bool) or not isinstance(budget, (int, float)):
                raise TypeError(f"budget must be a number or None, not {type(budget).__name__}")
            if not budget > 0:
                raise ValueError(f"budget must be > 0, got {budget}")
        super().__init__(parent)
        self._ctx = ctx
        self._chunk = chunk_per_tick
        self._budget = budget
        self._weight = 2.0 / (chunk_per_tick + 1)
        self._costs = {}
        self._queue = _StepQueue()
        #: Containers left unmeasured while loading (see StepContainer).
        self.unprepared = 0
        # Those of them that the reveal shows, in the order they were
        # finished (each after the containers below it).
        self._left = []
        self._clock = QElapsedTimer()
        self._clock.start()
        self._timer = next_turn_timer(self, self._run_turn)
        self._after_last = next_turn_timer(self, self._prepare_left)
        # The garbage collector's pacing lasts while steps are pending; a
        # scheduler destroyed before its last step gives its share back.
        self._claim = Claim()
        self.destroyed.connect(partial(pacer.release, self._claim))

    @property
    def ctx(self) -> RenderContext:
        """The :class:`RenderContext` completed steps are reported to."""
        return self._ctx

    @property
    def chunk_per_tick(self) -> int:
        """Span of the step-cost average; steps per turn when ``budget`` is None."""
        return self._chunk

    @property
    def budget(self) -> float | None:
        """Seconds of steps per turn, or ``None`` for a fixed count per turn."""
        return self._budget

    @property
    def pending(self) -> int:
        """Number of queued steps that have not run yet."""
        return self._queue.pending

    def estimated_cost(self, kind: Hashable) -> float | None:
        """What a step of ``kind`` has cost on average so far (seconds), or None."""
        return self._costs.get(kind)

    def enqueue(self, step: Callable[[], object]) -> None:
        """Queue the zero-argument callable ``step`` to run from the event loop."""
        if not callable(step):
            raise TypeError(f"step must be callable, not {type(step).__name__}")
        self.enqueue_steps(((None, step),), 1)

    def enqueue_steps(
        self, steps: Iterable[tuple[Hashable, Callable[[], object]]], count: int
    ) -> None:
        """Queue ``count`` steps given lazily by ``steps``, an iterable of
        ``(kind, step)`` pairs; ``kind`` (any hashable) groups steps of
        similar cost, ``step`` is a zero-argument callable.  The iterable is
        advanced only as the steps are run; what it does after its last pair
        runs when the scheduler looks for the next step."""
        if count <= 0:
            return
        queue = self._queue
        queue.fresh.append(iter(steps))
        queue.pending += count
        pacer.claim(self._claim)
        if not self._timer.isActive():
            self._timer.start()

    def cancel(self) -> int:
        """Drop all queued steps (they are not reported) and return how many."""
        queue = self._queue
        dropped = queue.pending
        # Cleared in place: a step may cancel while its turn runs.
        queue.stack.clear()
        queue.fresh.clear()
        queue.held = None
        queue.pending = 0
        self._timer.stop()
        self._left.clear()
        self._after_last.stop()
        pacer.release(self._claim)
        return dropped

    def _prepare_left(self):
        # On the turn after the one that reported the last step, so after
        # the context's `finished`: in the pause before a page is shown
        # (Lazy waits 100 ms), not inside a turn or inside the reveal.
        if self._queue:
            return  # steps queued since: the end of those runs it
        left, self._left = self._left, []
        for container, widget in left:
            if shiboken6.isValid(widget):
                container.prepareShow(widget)

    def _run_turn(self):
        # The loop runs for every step: what it touches lives in locals and
        # in the plain queue object, since every attribute of a QObject
        # subclass goes through the binding's slower lookup.
        queue = self._queue
        ctx = self._ctx
        costs = self._costs
        weight = self._weight
        # Qt's monotonic clock: the stand-in leaves the time module to its
        # user, who may have replaced it in sys.modules.  One reading per
        # step: the end of a step is the start of the next, so what the
        # scheduler itself spends between steps counts against the budget.
        clock = self._clock.nsecsElapsed
        budget = self._budget
        timed = budget is not None
        limit = -1 if timed else self._chunk
        collection_budget = budget or DEFAULT_BUDGET
        # Below the first threshold no young collection is due: the pacer
        # is asked only above it.
        gc_count = gc.get_count
        young_threshold = pacer.young_threshold()
        errors = []
        ran = 0
        collected = False
        now = clock() if timed else 0
        deadline = now + (budget * 1e9 if timed else 0)
        try:
            while ran != limit:
                item = queue.take(errors)
                if item is None:
                    break
                kind, step = item
                # A young collection CPython would run now runs here, between
                # steps, unless it may no longer fit in this turn: its cost is
                # an estimate from earlier collections, so once the turn has
                # done something it must fit twice over.  The first thing a
                # turn does always runs, a collection or a step, so every
                # turn makes progress (a collection empties generation 0).
                collection = None
                if young_threshold is not None and gc_count()[0] > young_threshold:
                    collection = pacer.due(collection_budget)
                started_something = timed and (ran or collected)
                if collection is not None and not (
                    started_something and now + 2 * collection * 1e9 > deadline
                ):
                    pacer.collect(collection_budget)
                    collection = None
                    collected = True
                    if timed:
                        now = clock()
                        started_something = True
                if started_something and (
                    collection is not None or now + costs.get(kind, 0.0) * 1e9 > deadline
                ):
                    queue.held = item
                    break
                queue.pending -= 1
                started = now
                ran += 1
                try:
                    step()
                except Exception as exc:  # noqa: BLE001 - re-raised below
                    errors.append(exc)
                if timed:
                    now = clock()
                    cost = (now - started) * 1e-9
                    known = costs.get(kind)
                    costs[kind] = cost if known is None else known + weight * (cost - known)
            if not queue.pending:
                # What the slices do after their last step (placing and
                # measuring a finished container) must not wait for a turn
                # that is never armed.
                queue.take(errors)
        finally:
            # Counted here, once per turn, also when a step raised a
            # BaseException out of the loop.
            if ran:
                ctx.step_done(ran)
            if queue and shiboken6.isValid(self._timer):
                self._timer.start()
            elif not queue and self._left and shiboken6.isValid(self._after_last):
                self._after_last.start()
            # However the turn that ran the last step ended (a step or the
            # placing of a child may have raised), no later turn is due to
            # give the collector back.
            if not queue.pending:
                pacer.release(self._claim)
        if len(errors) == 1:
            raise errors[0]
        if errors:
            raise ExceptionGroup(f"{len(errors)} render steps failed", errors)
