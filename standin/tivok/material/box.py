"""``Box``: a plain vertical block."""

from PySide6.QtWidgets import QFrame, QVBoxLayout, QWidget

from .component import StepContainer

__all__ = ["Box"]


class Box(StepContainer):
    """``Box(*children)`` -- a frameless ``QFrame`` stacking its children
    vertically with no margins and no spacing; the neutral grouping block.
    Counted step container."""

    __slots__ = ()

    def createWidget(self, parent: QWidget | None) -> QWidget:
        widget = QFrame(parent)
        layout = QVBoxLayout(widget)
        layout.setContentsMargins(0, 0, 0, 0)
        layout.setSpacing(0)
        return widget
