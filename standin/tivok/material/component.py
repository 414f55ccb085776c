"""Component base classes and the incremental rendering machinery.

A component is a cheap, plain Python object describing a piece of UI.  No Qt
object exists until :meth:`Component.renderUi` is called.  Rendering happens in
*steps*: a layout container (one of the ten "counted" classes, all derived from
:class:`StepContainer`) creates its own widget immediately but renders each of
its children in a separate step queued on a :class:`RenderScheduler`.  The
scheduler runs a bounded number of steps per event-loop turn and reports every
completed step to the :class:`RenderContext`, which turns the reports into
``progressChanged`` and ``finished`` signals.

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

from collections import deque
from functools import partial

import shiboken6
from PySide6.QtCore import QObject, QTimer, Signal
from PySide6.QtWidgets import QVBoxLayout, QWidget

__all__ = ["Component", "StepContainer", "RenderContext", "RenderScheduler"]


def checked_columns(columns):
    """``columns`` of a multi-column container: a positive ``int`` (not a ``bool``)."""
    if isinstance(columns, bool) or not isinstance(columns, int):
        raise TypeError(f"columns must be an int, not {type(columns).__name__}")
    if columns < 1:
        raise ValueError(f"columns must be >= 1, got {columns}")
    return columns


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

    def __init__(self, *children):
        self._children = list(children)

    def __repr__(self):
        return f"<{type(self).__name__} with {len(self._children)} children>"

    # -- hooks --------------------------------------------------------------

    def createWidget(self, parent):
        """Create this component's widget with ``parent`` as its parent."""
        widget = QWidget(parent)
        layout = QVBoxLayout(widget)
        layout.setContentsMargins(0, 0, 0, 0)
        return widget

    def childHost(self, widget):
        """Return the widget that children of ``widget`` are parented to."""
        return widget

    def attachChild(self, widget, child_widget, index):
        """Place ``child_widget`` (child number ``index``) into ``widget``."""
        self.childHost(widget).layout().addWidget(child_widget)

    # -- rendering ----------------------------------------------------------

    def renderUi(self, ctx, parent=None):
        """Render this component and return its widget (parented to ``parent``).

        A non-container component renders its whole subtree synchronously and
        enqueues nothing; ``ctx`` is only passed on to the children.
        """
        widget = self.createWidget(parent)
        for index, child in enumerate(self._children):
            self._placeChild(ctx, widget, child, index, True)
        return widget

    def renderSync(self, ctx, parent=None):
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

    :meth:`renderUi` creates the container's widget at once and enqueues one
    step per child on ``ctx.scheduler`` in child order; the widget is returned
    before any child exists.  A step renders its child with the child's own
    ``renderUi`` (so a nested container queues its own steps, and any other
    component is rendered synchronously) or, for a plain ``QWidget``, reparents
    it, and then attaches the result.  A step whose container widget has
    been deleted in the meantime does nothing (it still counts as done).
    """

    __slots__ = ()

    def renderUi(self, ctx, parent=None):
        """Create the widget and queue one step per child; return the widget.

        Raises ``RuntimeError`` if there are children but ``ctx.scheduler`` is
        not set.  A container without children needs no scheduler.
        """
        children = self._children
        scheduler = ctx.scheduler if children else None
        if children and scheduler is None:
            raise RuntimeError(
                f"{type(self).__name__}.renderUi needs ctx.scheduler to be set"
            )
        widget = self.createWidget(parent)
        step = self._step
        for index, child in enumerate(children):
            scheduler.enqueue(partial(step, ctx, widget, child, index))
        return widget

    def renderSync(self, ctx, parent=None):
        """Render the container and its whole subtree now (no steps)."""
        widget = self.createWidget(parent)
        for index, child in enumerate(self._children):
            self._placeChild(ctx, widget, child, index, True)
        return widget

    def _step(self, ctx, widget, child, index):
        if shiboken6.isValid(widget):
            self._placeChild(ctx, widget, child, index, False)


class RenderContext(QObject):
    """Progress bookkeeping for one incremental render.

    ``RenderContext(parent=None)``.  The attribute ``scheduler`` starts as
    ``None``; the caller sets it to the :class:`RenderScheduler` that
    containers should queue their steps on.  The scheduler calls
    :meth:`step_done` once per completed step; the caller announces the
    expected number of steps with :meth:`set_total`.

    Signals:

    * ``progressChanged(done, total)`` -- emitted after every completed step
      once the total is known.  If steps completed before :meth:`set_total`
      was called, one catch-up ``progressChanged(done, total)`` is emitted from
      the event loop after the total arrives (unless a newer step report has
      already superseded it).
    * ``finished()`` -- emitted exactly once, when ``done`` reaches ``total``,
      including for a total of 0.  It is always emitted from the event loop
      through a zero-interval timer owned by the context, never synchronously
      from :meth:`set_total` or :meth:`step_done`, so it cannot fire before
      the code that started the render has returned to the event loop.
      Steps that complete before the total is known only count; ``finished``
      waits for the total.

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

    def __init__(self, parent=None):
        super().__init__(parent)
        self.scheduler = None
        self._done = 0
        self._total = None
        self._finished = False
        self._catch_up = False
        self._notify = QTimer(self)
        self._notify.setSingleShot(True)
        self._notify.setInterval(0)
        self._notify.timeout.connect(self._flush)

    @property
    def done(self):
        """Number of steps reported so far."""
        return self._done

    @property
    def total(self):
        """The announced number of steps, or ``None`` before :meth:`set_total`."""
        return self._total

    @property
    def is_finished(self):
        """True once ``finished`` has been emitted."""
        return self._finished

    def set_total(self, total):
        """Announce the number of steps this render will take (once)."""
        if isinstance(total, bool) or not isinstance(total, int):
            raise TypeError(f"total must be an int, not {type(total).__name__}")
        if total < 0:
            raise ValueError(f"total must be >= 0, got {total}")
        if self._total is not None:
            raise RuntimeError(f"total was already set to {self._total}")
        self._total = total
        self._catch_up = self._done > 0
        if self._catch_up or self._done >= total:
            self._notify.start()

    def step_done(self):
        """Record one completed step (called by the scheduler)."""
        self._done += 1
        total = self._total
        if total is None:
            return
        self._catch_up = False
        self.progressChanged.emit(self._done, total)
        if self._done >= total and not self._finished:
            self._notify.start()

    def _flush(self):
        total = self._total
        if self._catch_up:
            self._catch_up = False
            self.progressChanged.emit(self._done, total)
        if self._done >= total and not self._finished:
            self._finished = True
            self.finished.emit()


class RenderScheduler(QObject):
    """Runs queued render steps from the event loop, a chunk per turn.

    ``RenderScheduler(ctx, chunk_per_tick=30, parent=None)``.
    ``chunk_per_tick`` must be a positive ``int`` (``TypeError`` for other
    types including ``bool``, ``ValueError`` for values below 1).

    :meth:`enqueue` only appends the step and arms a zero-interval
    single-shot timer owned by the scheduler; it never runs anything.  Each
    time the timer fires, at most ``chunk_per_tick`` steps run in FIFO order
    (steps queued by a running step go to the back and may run in the same
    turn if the budget allows), every step is reported with
    ``ctx.step_done()``, and the timer is re-armed while steps remain.
    Destroying the scheduler destroys its timer, so no step runs afterwards.

    Failing steps: a step that raises still counts as done, and the rest of
    the chunk runs normally, so a broken child can neither hang the progress
    nor starve its siblings.  After the chunk (with the next turn already
    armed) the failure is raised out of the timer slot, where Qt/PySide's
    slot exception handling (``sys.excepthook``) reports it: a single failure
    is re-raised as is, several failures in one chunk as an
    ``ExceptionGroup``.  Only ``Exception`` is caught; a ``BaseException``
    such as ``KeyboardInterrupt`` propagates immediately (its step is still
    counted and the remaining steps stay queued and armed).
    """

    def __init__(self, ctx, chunk_per_tick=30, parent=None):
        if isinstance(chunk_per_tick, bool) or not isinstance(chunk_per_tick, int):
            raise TypeError(
                f"chunk_per_tick must be an int, not {type(chunk_per_tick).__name__}"
            )
        if chunk_per_tick < 1:
            raise ValueError(f"chunk_per_tick must be >= 1, got {chunk_per_tick}")
        super().__init__(parent)
        self._ctx = ctx
        self._chunk = chunk_per_tick
        self._queue = deque()
        self._timer = QTimer(self)
        self._timer.setSingleShot(True)
        self._timer.setInterval(0)
        self._timer.timeout.connect(self._run_chunk)

    @property
    def ctx(self):
        """The :class:`RenderContext` completed steps are reported to."""
        return self._ctx

    @property
    def chunk_per_tick(self):
        """Maximum number of steps run per event-loop turn."""
        return self._chunk

    @property
    def pending(self):
        """Number of queued steps that have not run yet."""
        return len(self._queue)

    def enqueue(self, step):
        """Queue the zero-argument callable ``step`` to run from the event loop."""
        if not callable(step):
            raise TypeError(f"step must be callable, not {type(step).__name__}")
        self._queue.append(step)
        if not self._timer.isActive():
            self._timer.start()

    def cancel(self):
        """Drop all queued steps (they are not reported) and return how many."""
        dropped = len(self._queue)
        self._queue.clear()
        self._timer.stop()
        return dropped

    def _run_chunk(self):
        queue = self._queue
        ctx = self._ctx
        errors = []
        try:
            for _ in range(self._chunk):
                if not queue:
                    break
                step = queue.popleft()
                try:
                    step()
                except Exception as exc:  # noqa: BLE001 - re-raised below
                    errors.append(exc)
                finally:
                    ctx.step_done()
        finally:
            if queue and shiboken6.isValid(self._timer):
                self._timer.start()
        if len(errors) == 1:
            raise errors[0]
        if errors:
            raise ExceptionGroup(f"{len(errors)} render steps failed", errors)
