"""``Section``: a titled group of content."""

from PySide6.QtWidgets import QFrame, QLabel, QVBoxLayout, QWidget

from .component import Child, StepContainer

__all__ = ["Section"]


class Section(StepContainer):
    """``Section(*children, title=None)`` -- a frameless ``QFrame`` with a
    vertical layout.  When ``title`` is given, a bold ``QLabel`` with object
    name ``"sectionTitle"`` heads the section; it is created together with
    the section's widget and is not a step.  Children follow below it.
    Counted step container."""

    __slots__ = ("_title",)

    def __init__(self, *children: Child, title: str | None = None) -> None:
        self._children = list(children)
        self._title = title

    @property
    def title(self) -> str | None:
        return self._title

    def createWidget(self, parent: QWidget | None) -> QWidget:
        widget = QFrame(parent)
        layout = QVBoxLayout(widget)
        if self._title is not None:
            heading = QLabel(self._title, widget)
            heading.setObjectName("sectionTitle")
            font = heading.font()
            font.setBold(True)
            heading.setFont(font)
            layout.addWidget(heading)
        return widget
