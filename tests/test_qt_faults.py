"""Faults while Qt drives a Lazy widget.

When `on_finished` or the reveal lambda raises while Qt delivers the
`finished` signal or the one-shot timer, the exception goes to PySide6's
handling of exceptions in slots.  With PySide6 6.12 (pinned by these tests)
that handling calls `sys.excepthook` with the exception as soon as the slot
returns, then carries on: the remaining slots of the same emission still run,
`emit()` returns normally, and the event loop keeps processing events.  The
default excepthook prints the traceback to stderr.

A Lazy widget destroyed before its render finishes, or between `finished`
and its 100 ms reveal, must not crash the process when the timer fires: the
reveal then meets a content frame whose C++ object is gone, and what it
raises is reported like any other slot exception.  Those cases run in child
processes, whose exit status shows a crash.
"""

import traceback

import pytest
import shiboken6
from PySide6.QtWidgets import QLabel, QWidget

import _subprocess
import _waiting
import tivok.lazy as lazy
from tivok.material import Box, Label, RenderContext

ON_FINISHED = "tivok.lazy.Lazy.__init__.on_finished"
REVEAL = "tivok.lazy.Lazy.__init__.on_finished.lambda"


def module_entries(exc):
    return [
        (e.name, e.lineno)
        for e in traceback.extract_tb(exc.__traceback__)
        if e.name.startswith("tivok.lazy.")
    ]


class Refused(Exception):
    pass


class RefusingTimer:
    """Stands in for QTimer: every singleShot fails."""

    @staticmethod
    def singleShot(ms, fn):
        raise Refused("singleShot")


class RefusingPlaceholder(QWidget):
    """The module's QWidget, for the placeholder only: it cannot be hidden."""

    def setVisible(self, visible):
        if not visible:
            raise Refused("setVisible(False)")
        super().setVisible(visible)


class Parts:
    """A Lazy widget with its placeholder and content frame, and the render
    context, which construction does not hand out."""

    def __init__(self, *args, **kwargs):
        made = []

        class Context(RenderContext):
            def __init__(self):
                super().__init__()
                made.append(self)

        original = lazy.RenderContext
        lazy.RenderContext = Context
        try:
            self.widget = lazy.Lazy(*args, **kwargs)
        finally:
            lazy.RenderContext = original
        (self.ctx,) = made
        self.content = self.widget.layout().itemAt(self.widget.layout().count() - 1).widget()
        (self.placeholder,) = [
            c for c in self.widget.children() if type(c) in (QWidget, RefusingPlaceholder)
        ]


@pytest.mark.parametrize("case", ["singleShot raises", "placeholder refuses"])
def test_on_finished_failing_in_the_signal_is_reported_and_the_loop_goes_on(
    case, qtbot, monkeypatch
):
    if case == "singleShot raises":
        monkeypatch.setattr(lazy, "QTimer", RefusingTimer)
        line = 114
    else:
        monkeypatch.setattr(lazy, "QWidget", RefusingPlaceholder)
        line = 111
    calls = []
    with qtbot.captureExceptions() as caught:
        parts = Parts(
            Box(Label("a"), Label("b")),
            QLabel("loading"),
            onFinished=lambda: calls.append("onFinished"),
        )
        qtbot.addWidget(parts.widget)
        # The render runs from the event loop and emits finished there.
        _waiting.wait_until(lambda: bool(caught), what="the slot's exception")
        _waiting.wait_past(0)  # the event loop goes on
    ((kind, value, tb),) = caught
    assert kind is Refused
    assert module_entries(value) == [(ON_FINISHED, line)]
    # The next slot of the same emission, the caller's, still ran.
    assert calls == ["onFinished"]
    assert parts.ctx.is_finished
    # No reveal was scheduled, so the content stays hidden (past the time
    # one would have come).
    _waiting.wait_past(150)
    assert parts.content.isHidden()
    # Another widget made afterwards completes normally.
    monkeypatch.undo()
    with qtbot.captureExceptions() as caught:
        other = Parts(Box(Label("c")))
        qtbot.addWidget(other.widget)
        _waiting.wait_until(lambda: not other.content.isHidden(), what="the reveal")
    assert caught == []


def test_emit_from_python_returns_and_reports_through_the_excepthook(qtbot, monkeypatch):
    """finished emitted by Python code: the slot's exception does not come
    out of emit(), it reaches sys.excepthook."""
    parts = Parts(Box(Label("a")))
    qtbot.addWidget(parts.widget)
    parts.ctx.scheduler.cancel()  # no finished of its own
    monkeypatch.setattr(lazy, "QTimer", RefusingTimer)
    seen = []
    parts.ctx.finished.connect(lambda: seen.append("after"))
    with qtbot.captureExceptions() as caught:
        parts.ctx.finished.emit()
        seen.append("emit returned")
    assert [c[0] for c in caught] == [Refused]
    assert seen == ["after", "emit returned"]


def test_reveal_failing_in_the_timer_is_reported_and_the_loop_goes_on(qtbot):
    parts = Parts(Box(Label("a")))
    qtbot.addWidget(parts.widget)
    parts.ctx.scheduler.cancel()  # no finished of its own
    content = parts.content
    with qtbot.captureExceptions() as caught:
        parts.ctx.finished.emit()  # on_finished: starts the 100 ms timer
        assert caught == []
        # The content frame is destroyed before the timer fires.
        shiboken6.delete(content)
        # Past the reveal's timer, and so past its exception.
        _waiting.wait_past(120)
    ((kind, value, tb),) = caught
    assert kind is RuntimeError
    assert "already deleted" in str(value)
    assert module_entries(value) == [(REVEAL, 114)]
    assert parts.placeholder.isHidden()


# -- in a child process --------------------------------------------------------------

PRELUDE = """
import io, shiboken6, sys
from PySide6.QtCore import QCoreApplication, QEvent
from PySide6.QtWidgets import QApplication, QFrame, QLabel, QWidget
app = QApplication([])
import tivok.lazy as lazy
from tivok.material import Box, Label, RenderContext

stderr = io.StringIO()
sys.stderr = stderr                       # what the default excepthook prints
contexts = []

class Context(RenderContext):
    def __init__(self):
        super().__init__()
        contexts.append(self)

lazy.RenderContext = Context

def reported(text):
    return text in stderr.getvalue()

# The parent of a widget that `destroy` destroys by `how`: for "parent
# closed", one that is deleted when it is closed.
def parent_for(how):
    if how != "parent closed":
        return None
    from PySide6.QtCore import Qt
    parent = QWidget()
    parent.setAttribute(Qt.WidgetAttribute.WA_DeleteOnClose)
    return parent

def destroy(widget, how):
    if how == "deleteLater":
        widget.deleteLater()
        QCoreApplication.sendPostedEvents(None, QEvent.Type.DeferredDelete)
    elif how == "shiboken6.delete":
        shiboken6.delete(widget)
    elif how == "parent closed":
        parent = widget.parentWidget()
        parent.close()                    # WA_DeleteOnClose: deleted later
        QCoreApplication.sendPostedEvents(None, QEvent.Type.DeferredDelete)
    elif how == "last reference":
        pass                              # the caller drops it
"""


def run_child(code):
    """Runs ``code`` (after PRELUDE) with the waits of _waiting."""
    return _subprocess.run(_waiting.source() + code)


HOW = ["deleteLater", "shiboken6.delete", "parent closed", "last reference"]

BETWEEN_FINISHED_AND_REVEAL = (
    PRELUDE
    + """
how = {how!r}
parent = parent_for(how)
widget = lazy.Lazy(Box(Label("a"), Label("b")), QLabel("loading"), parent=parent)
ctx = contexts.pop()
content = widget.layout().itemAt(widget.layout().count() - 1).widget()
wait_until(lambda: ctx.is_finished)       # the steps ran, the reveal is pending
revealed_early = not content.isHidden()
destroy(widget, how)
del widget, content
wait_until(lambda: reported("already deleted"))  # the 100 ms timer fired
wait_past(0)                              # the event loop goes on
report({{"revealed early": revealed_early, "stderr": stderr.getvalue()}})
"""
)


@pytest.mark.parametrize("how", HOW)
def test_lazy_destroyed_before_the_reveal_does_not_crash(how):
    result = run_child(BETWEEN_FINISHED_AND_REVEAL.format(how=how))
    assert not result["revealed early"]
    # The reveal met a deleted content frame; PySide printed what it raised.
    assert f"line 114, in {REVEAL}" in result["stderr"]
    assert "RuntimeError" in result["stderr"] and "already deleted" in result["stderr"]


BEFORE_FINISHED = (
    PRELUDE
    + """
how = {how!r}
parent = parent_for(how)
from tivok.material import RenderScheduler

class Scheduler(RenderScheduler):
    # Turns of 30 steps, not of a time budget: the steps left after a turn
    # do not depend on the machine's speed.
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs, budget=None)

lazy.RenderScheduler = Scheduler
started = []

class First(Label):
    def renderUi(self, ctx, parent=None):
        started.append(True)
        return super().renderUi(ctx, parent)

root = Box(First("first"), *[Box(Label(str(i)), Label("x")) for i in range(100)])  # 301 steps
widget = lazy.Lazy(root, QLabel("loading"), parent=parent)
ctx = contexts.pop()
wait_until(lambda: bool(started))         # the first turn ran: 30 steps, the rest pending
destroy(widget, how)
del widget
# The scheduler (a child of the widget) and its timer go with the widget.
wait_until(lambda: not shiboken6.isValid(ctx.scheduler))
wait_past(0)                              # the event loop goes on
report({{"finished": ctx.is_finished, "stderr": stderr.getvalue()}})
"""
)


@pytest.mark.parametrize("how", HOW)
def test_lazy_destroyed_while_rendering_does_not_crash(how):
    result = run_child(BEFORE_FINISHED.format(how=how))
    # The scheduler went with the widget: no more steps, no finished, and
    # nothing for on_finished to fail on.
    assert result == {"finished": False, "stderr": ""}


AT_EXIT = (
    PRELUDE
    + """
widgets = [lazy.Lazy(Box(Label(str(i))), QLabel("loading")) for i in range(20)]
wait_until(lambda: all(c.is_finished for c in contexts))  # reveals pending
for w in widgets[::2]:
    shiboken6.delete(w)
report({"pending": True})
# The interpreter exits with the timers still pending.
"""
)


def test_exit_with_reveals_pending_does_not_crash():
    assert run_child(AT_EXIT) == {"pending": True}


FINISHED_TWICE_AFTER_DESTRUCTION = (
    PRELUDE
    + """
widget = lazy.Lazy(Box(Label("a")), QLabel("loading"))
ctx = contexts.pop()
content = widget.layout().itemAt(widget.layout().count() - 1).widget()
wait_until(lambda: ctx.is_finished and not content.isHidden())  # finished and revealed
shiboken6.delete(widget)
ctx.finished.emit()                       # on_finished meets a deleted placeholder
wait_until(lambda: reported("already deleted"))
report({"stderr": stderr.getvalue()})
"""
)


def test_finished_again_after_destruction_is_reported_not_fatal():
    result = run_child(FINISHED_TWICE_AFTER_DESTRUCTION)
    assert f"line 111, in {ON_FINISHED}" in result["stderr"]
    assert "already deleted" in result["stderr"]
