"""Waiting for what a test expects, never for a fixed time.

Steps, signals and timers come from Qt's event loop, and how long they take
depends on the machine: a sanitizer build on two busy cores is many times
slower than a quiet development machine.  So a test runs the event loop
until the condition it is about holds, with a deadline far beyond any
normal run, and only then asserts.

The 100 ms reveal is the one delay a test may be about.  There a test
waits *past* the delay with `wait_past`: a timer started after the reveal's
timer, with a longer interval, fires after it (Qt fires due timers in the
order they expire), however late both are.

This file is also the prelude of test code run in a child process
(`source()`), so it imports Qt only inside its functions: some children
replace or break PySide6 before they import anything.
"""

import time
from pathlib import Path

#: Seconds a test waits for a condition before it fails.
DEADLINE = 60.0
#: The same, in the milliseconds that pytest-qt's waits take.
DEADLINE_MS = int(DEADLINE * 1000)


class WaitTimedOut(AssertionError):
    pass


def wait_until(condition, timeout=DEADLINE, what=None):
    """Runs the Qt event loop (deferred deletes included) until
    ``condition()`` is true; fails after ``timeout`` seconds."""
    from PySide6.QtCore import QCoreApplication, QEvent

    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise WaitTimedOut(f"still waiting after {timeout} s for {what or condition}")
        QCoreApplication.processEvents()
        # At the top level, outside any event loop, processEvents leaves the
        # deferred deletes (deleteLater, WA_DeleteOnClose) alone.
        QCoreApplication.sendPostedEvents(None, QEvent.Type.DeferredDelete)
        if not condition():
            time.sleep(0.002)


def wait_past(ms, timeout=DEADLINE):
    """Runs the event loop until a timer of ``ms`` started now has fired,
    and so every timer started before it with a shorter interval."""
    from PySide6.QtCore import QTimer

    fired = []
    QTimer.singleShot(ms, lambda: fired.append(True))
    wait_until(lambda: bool(fired), timeout, what=f"a {ms} ms timer")


def source():
    """This module's code, to put in front of code a child process runs."""
    return Path(__file__).read_text()
