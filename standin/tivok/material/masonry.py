"""``Masonry``: children packed into columns of uneven height."""

from PySide6.QtWidgets import QHBoxLayout, QVBoxLayout, QWidget

from .component import StepContainer, checked_columns

__all__ = ["Masonry"]


class Masonry(StepContainer):
    """``Masonry(*children, columns=3)`` -- ``columns`` top-aligned vertical
    columns side by side.  Each child is appended to the column whose
    content is currently shortest (by size hint; ties go to the leftmost
    column), which keeps the columns balanced for children of uneven height.
    Placement happens when the child's step runs, in child order, so the
    result does not depend on the chunk size.  ``columns`` must be a
    positive ``int``.  Counted step container."""

    __slots__ = ("_columns",)

    def __init__(self, *children, columns=3):
        self._children = list(children)
        self._columns = checked_columns(columns)

    def createWidget(self, parent):
        widget = QWidget(parent)
        row = QHBoxLayout(widget)
        row.setContentsMargins(0, 0, 0, 0)
        for _ in range(self._columns):
            column = QVBoxLayout()
            column.setContentsMargins(0, 0, 0, 0)
            column.addStretch(1)
            row.addLayout(column, 1)
        return widget

    @staticmethod
    def columnLayouts(widget):
        """The column layouts of a rendered ``Masonry`` widget, left to right."""
        row = widget.layout()
        return [row.itemAt(i).layout() for i in range(row.count())]

    def attachChild(self, widget, child_widget, index):
        columns = self.columnLayouts(widget)
        target = min(columns, key=lambda column: column.sizeHint().height())
        target.insertWidget(target.count() - 1, child_widget)
