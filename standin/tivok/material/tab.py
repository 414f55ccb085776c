"""``Tab``: one page of a ``Tabs`` widget."""

from PySide6.QtWidgets import QVBoxLayout, QWidget

from .component import Child, StepContainer

__all__ = ["Tab"]


class Tab(StepContainer):
    """``Tab(*children, title="")`` -- a page ``QWidget`` with a vertical
    layout.  The title is stored as the page's ``windowTitle``, which is what
    :class:`~tivok.material.tabs.Tabs` uses as the tab label.  A ``Tab`` used
    outside ``Tabs`` is simply a vertical page.  Counted step container."""

    __slots__ = ("_title",)

    def __init__(self, *children: Child, title: str = "") -> None:
        self._children = list(children)
        self._title = title

    @property
    def title(self) -> str:
        return self._title

    def createWidget(self, parent: QWidget | None) -> QWidget:
        widget = QWidget(parent)
        widget.setWindowTitle(self._title)
        QVBoxLayout(widget)
        return widget
