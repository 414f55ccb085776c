"""``Grid``: children laid out row by row in a fixed number of columns."""

from PySide6.QtWidgets import QGridLayout, QWidget

from .component import Child, StepContainer, checked_columns

__all__ = ["Grid"]


class Grid(StepContainer):
    """``Grid(*children, columns=2)`` -- a ``QWidget`` with a ``QGridLayout``;
    child ``i`` goes to row ``i // columns``, column ``i % columns``.
    ``columns`` must be a positive ``int`` (checked at construction).
    Counted step container."""

    __slots__ = ("_columns",)

    def __init__(self, *children: Child, columns: int = 2) -> None:
        self._children = list(children)
        self._columns = checked_columns(columns)

    @property
    def columns(self) -> int:
        return self._columns

    def createWidget(self, parent: QWidget | None) -> QWidget:
        widget = QWidget(parent)
        QGridLayout(widget)
        return widget

    def attachChild(self, widget: QWidget, child_widget: QWidget, index: int) -> None:
        row, column = divmod(index, self._columns)
        widget.layout().addWidget(child_widget, row, column)
