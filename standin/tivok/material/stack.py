"""``Stack``: children one below the other with even spacing."""

from PySide6.QtWidgets import QVBoxLayout, QWidget

from .component import Child, StepContainer

__all__ = ["Stack"]


class Stack(StepContainer):
    """``Stack(*children, spacing=8)`` -- a ``QWidget`` with a margin-free
    vertical layout that puts ``spacing`` pixels between its children.
    Counted step container."""

    __slots__ = ("_spacing",)

    def __init__(self, *children: Child, spacing: int = 8) -> None:
        self._children = list(children)
        self._spacing = spacing

    def createWidget(self, parent: QWidget | None) -> QWidget:
        widget = QWidget(parent)
        layout = QVBoxLayout(widget)
        layout.setContentsMargins(0, 0, 0, 0)
        layout.setSpacing(self._spacing)
        return widget
