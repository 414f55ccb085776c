"""``Label``: a text leaf component."""

from PySide6.QtWidgets import QLabel, QWidget

from .component import Component

__all__ = ["Label"]


class Label(Component):
    """``Label(text)`` -- renders a ``QLabel`` showing ``text``.  A leaf: it
    takes no children, is not a step container and queues no steps."""

    __slots__ = ("_text",)

    def __init__(self, text: str = "") -> None:
        self._children = []
        self._text = text

    @property
    def text(self) -> str:
        return self._text

    def createWidget(self, parent: QWidget | None) -> QWidget:
        return QLabel(self._text, parent)
