"""What the Qt benchmarks share: a shown window to load pages into, and the summary line."""

import sys
import time

from PySide6.QtCore import QEventLoop, qInstallMessageHandler
from PySide6.QtWidgets import QApplication, QLabel, QVBoxLayout, QWidget


def qt_message(kind, context, message):
    # The offscreen platform says this for every new top-level widget.
    if "does not support propagateSizeHints" not in message:
        print(message, file=sys.stderr)


def shown_window():
    """The application, a shown 1100 x 760 window and its vertical layout."""
    qInstallMessageHandler(qt_message)
    app = QApplication.instance() or QApplication([])
    window = QWidget()
    window.resize(1100, 760)
    layout = QVBoxLayout(window)
    layout.addWidget(QLabel("benchmark"))
    window.show()
    app.processEvents()
    return app, window, layout


def summary(results):
    """Prints which goals were met; the exit status of the benchmark."""
    print(
        "summary: "
        + ", ".join(f"{name} {'ok' if ok else 'MISSED'}" for name, ok in results.items())
    )
    return 0 if all(results.values()) else 1


def run_until(condition, timeout):
    """Runs the event loop until `condition()` holds; RuntimeError after `timeout` seconds."""
    loop = QEventLoop()
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for the event loop")
        loop.processEvents(QEventLoop.ProcessEventsFlag.AllEvents, 5)
