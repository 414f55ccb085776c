"""``Paper``: a raised, framed surface."""

from PySide6.QtWidgets import QFrame, QVBoxLayout, QWidget

from .component import Child, StepContainer

__all__ = ["Paper"]


class Paper(StepContainer):
    """``Paper(*children, padding=12)`` -- a ``QFrame`` drawn as a raised
    styled panel, with a vertical layout padded by ``padding`` pixels.
    Counted step container."""

    __slots__ = ("_padding",)

    def __init__(self, *children: Child, padding: int = 12) -> None:
        self._children = list(children)
        self._padding = padding

    def createWidget(self, parent: QWidget | None) -> QWidget:
        widget = QFrame(parent)
        widget.setFrameShape(QFrame.Shape.StyledPanel)
        widget.setFrameShadow(QFrame.Shadow.Raised)
        layout = QVBoxLayout(widget)
        p = self._padding
        layout.setContentsMargins(p, p, p, p)
        return widget
