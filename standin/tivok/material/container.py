"""``Container``: padded page-level content column."""

from PySide6.QtWidgets import QVBoxLayout, QWidget

from .component import Child, StepContainer

__all__ = ["Container"]


class Container(StepContainer):
    """``Container(*children, padding=16, max_width=None)`` -- a ``QWidget``
    with a vertical layout and ``padding`` pixels of margin on every side.
    ``max_width`` (pixels), when given, caps the widget's width.  Counted
    step container."""

    __slots__ = ("_padding", "_max_width")

    def __init__(self, *children: Child, padding: int = 16, max_width: int | None = None) -> None:
        self._children = list(children)
        self._padding = padding
        self._max_width = max_width

    def createWidget(self, parent: QWidget | None) -> QWidget:
        widget = QWidget(parent)
        layout = QVBoxLayout(widget)
        p = self._padding
        layout.setContentsMargins(p, p, p, p)
        if self._max_width is not None:
            widget.setMaximumWidth(self._max_width)
        return widget
