"""``Collapse``: content that can be shown and hidden with a toggle."""

from PySide6.QtCore import Qt
from PySide6.QtWidgets import QToolButton, QVBoxLayout, QWidget

from .component import Child, Component

__all__ = ["Collapse"]


class Collapse(Component):
    """``Collapse(*children, title="", expanded=False)`` -- a checkable
    ``QToolButton`` (object name ``"collapseToggle"``) above a content widget
    (object name ``"collapseContent"``) that is visible only while the
    button is checked.

    ``Collapse`` is *not* a step container: it renders its whole subtree
    synchronously (through ``renderSync``), including any containers below
    it, and queues no steps.  Inside a container it therefore costs exactly
    one step of its parent.
    """

    __slots__ = ("_title", "_expanded")

    def __init__(self, *children: Child, title: str = "", expanded: bool = False) -> None:
        self._children = list(children)
        self._title = title
        self._expanded = expanded

    def createWidget(self, parent: QWidget | None) -> QWidget:
        widget = QWidget(parent)
        layout = QVBoxLayout(widget)
        layout.setContentsMargins(0, 0, 0, 0)
        toggle = QToolButton(widget)
        toggle.setObjectName("collapseToggle")
        toggle.setText(self._title)
        toggle.setCheckable(True)
        toggle.setToolButtonStyle(Qt.ToolButtonStyle.ToolButtonTextBesideIcon)
        content = QWidget(widget)
        content.setObjectName("collapseContent")
        QVBoxLayout(content).setContentsMargins(0, 0, 0, 0)
        layout.addWidget(toggle)
        layout.addWidget(content)

        def show(expanded: bool) -> None:
            toggle.setArrowType(Qt.ArrowType.DownArrow if expanded else Qt.ArrowType.RightArrow)
            content.setVisible(expanded)

        toggle.toggled.connect(show)
        toggle.setChecked(self._expanded)
        show(self._expanded)
        return widget

    def childHost(self, widget: QWidget) -> QWidget:
        return widget.findChild(
            QWidget, "collapseContent", Qt.FindChildOption.FindDirectChildrenOnly
        )
