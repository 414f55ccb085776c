"""``Masonry``: children packed into columns of uneven height."""

from PySide6.QtWidgets import QHBoxLayout, QVBoxLayout, QWidget

from .component import Child, StepContainer, checked_columns

__all__ = ["Masonry"]


class Masonry(StepContainer):
    """``Masonry(*children, columns=3)`` -- ``columns`` top-aligned vertical
    columns side by side.  Each child is appended to the column whose
    content is currently shortest (ties go to the leftmost column), which
    keeps the columns balanced for children of uneven height.  A child's
    height is its size hint, bounded by its minimum and maximum height, when
    it is placed; the widget keeps the running height of every column, so
    placing a child costs the same however many children the columns hold.
    Placement happens when the child's step runs, in child order, so the
    result does not depend on how many steps run per turn.  ``columns`` must
    be a positive ``int``.  Counted step container."""

    __slots__ = ("_columns",)

    def __init__(self, *children: Child, columns: int = 3) -> None:
        self._children = list(children)
        self._columns = checked_columns(columns)

    def createWidget(self, parent: QWidget | None) -> QWidget:
        widget = QWidget(parent)
        row = QHBoxLayout(widget)
        row.setContentsMargins(0, 0, 0, 0)
        columns = []
        for _ in range(self._columns):
            column = QVBoxLayout()
            column.setContentsMargins(0, 0, 0, 0)
            column.addStretch(1)
            row.addLayout(column, 1)
            columns.append(column)
        # Per column: its layout, the height of its content so far and the
        # number of children in it.
        widget.masonry_columns = columns
        widget.masonry_heights = [0] * len(columns)
        widget.masonry_counts = [0] * len(columns)
        return widget

    @staticmethod
    def columnLayouts(widget: QWidget) -> list[QVBoxLayout]:
        """The column layouts of a rendered ``Masonry`` widget, left to right."""
        return list(widget.masonry_columns)

    def attachChild(self, widget: QWidget, child_widget: QWidget, index: int) -> None:
        heights = widget.masonry_heights
        counts = widget.masonry_counts
        target = heights.index(min(heights))
        column = widget.masonry_columns[target]
        hint = max(child_widget.sizeHint().height(), 0)
        height = min(max(hint, child_widget.minimumHeight()), child_widget.maximumHeight())
        if counts[target]:
            height += max(column.spacing(), 0)
        heights[target] += height
        # The stretch that keeps the column top-aligned stays last.
        column.insertWidget(counts[target], child_widget)
        counts[target] += 1
