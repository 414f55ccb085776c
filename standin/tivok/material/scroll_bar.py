"""``Scrollbar``: a vertically scrolling area."""

from PySide6.QtWidgets import QScrollArea, QVBoxLayout, QWidget

from .component import StepContainer

__all__ = ["Scrollbar"]


class Scrollbar(StepContainer):
    """``Scrollbar(*children)`` -- a resizable ``QScrollArea`` whose content
    widget stacks the children vertically.  ``renderUi`` returns the scroll
    area; children are parented to its content widget
    (``scroll_area.widget()``).  Counted step container."""

    __slots__ = ()

    def createWidget(self, parent: QWidget | None) -> QWidget:
        area = QScrollArea(parent)
        area.setWidgetResizable(True)
        content = QWidget()
        QVBoxLayout(content)
        area.setWidget(content)
        return area

    def childHost(self, widget: QWidget) -> QWidget:
        return widget.widget()
