"""What the tests of a Lazy widget's construction and completion share."""

import traceback

from PySide6.QtWidgets import QFrame, QLabel, QVBoxLayout

from tivok.lazy import Lazy

# The file name of the module's code objects and traceback entries.
SOURCE = Lazy.__init__.__code__.co_filename


def entries(exc):
    """(function name, line) of the traceback entries the module added."""
    return [
        (f.name, f.lineno) for f in traceback.extract_tb(exc.__traceback__) if f.filename == SOURCE
    ]


class Framed(QFrame):
    """A subclass of a QWidget subclass: the instance tests count it a widget."""


# The fallbacks a caller may pass: how to make one, and whether it is a QWidget.
FALLBACKS = {
    "none": (lambda: None, False),
    "string": (lambda: "Loading…", False),
    "layout": (lambda: QVBoxLayout(), False),
    "label": (lambda: QLabel("Loading…"), True),
    "frame subclass": (lambda: Framed(), True),
}
