"""``Tabs``: a tabbed set of pages."""

from PySide6.QtWidgets import QTabWidget, QWidget

from .component import Child, StepContainer

__all__ = ["Tabs"]


class Tabs(StepContainer):
    """``Tabs(*children, current=0)`` -- a ``QTabWidget``; each child becomes a
    page, in child order, as its step runs.  The tab label is the page
    widget's ``windowTitle`` (a :class:`~tivok.material.tab.Tab` sets it from
    its ``title``); pages without one are labelled ``"Tab <n>"`` (1-based).
    Any component or ``QWidget`` may be a page, not only ``Tab``.  The page
    with index ``current`` is made current once it exists.  Counted step
    container."""

    __slots__ = ("_current",)

    # QTabWidget lays out the page it makes current as the page is added:
    # an empty page costs nothing, a finished one may hold thousands of
    # widgets (one long stall).
    placesFinishedChildren = False

    def __init__(self, *children: Child, current: int = 0) -> None:
        self._children = list(children)
        self._current = current

    def createWidget(self, parent: QWidget | None) -> QWidget:
        return QTabWidget(parent)

    def childShown(self, index: int) -> bool:
        # The page made current; QTabWidget keeps the first one current
        # when `current` names no page.
        current = self._current
        if not (isinstance(current, int) and 0 <= current < len(self._children)):
            current = 0
        return index == current

    def attachChild(self, widget: QWidget, child_widget: QWidget, index: int) -> None:
        label = child_widget.windowTitle() or f"Tab {index + 1}"
        position = widget.addTab(child_widget, label)
        if position == self._current:
            widget.setCurrentIndex(position)
