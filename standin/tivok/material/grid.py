"""``Grid``: children laid out row by row in a fixed number of columns."""

from PySide6.QtWidgets import QGridLayout, QWidget

from .component import StepContainer, checked_columns

__all__ = ["Grid"]


class Grid(StepContainer):
    """``Grid(*children, columns=2)`` -- a ``QWidget`` with a ``QGridLayout``;
    child ``i`` goes to row ``i // columns``, column ``i % columns``.
    ``columns`` must be a positive ``int`` (checked at construction).
    Counted step container."""

    __slots__ = ("_columns",)

    def __init__(self, *children, columns=2):
        self._children = list(children)
        self._columns = checked_columns(columns)

    @property
    def columns(self):
        return self._columns

    def createWidget(self, parent):
        widget = QWidget(parent)
        QGridLayout(widget)
        return widget

    def attachChild(self, widget, child_widget, index):
        row, column = divmod(index, self._columns)
        widget.layout().addWidget(child_widget, row, column)
