"""The widget tree of a tivok.material page, built directly with Qt.

`build(node, parent)` makes, depth first and in child order, the same
widgets and layouts that rendering `node` makes (same classes, margins,
spacings, frames, titles and placement), with no component code, no
render context and no scheduler: what a hand-written Qt program would do.
It reads the components' options from their slots.
"""

from PySide6.QtCore import Qt
from PySide6.QtWidgets import (
    QFrame,
    QGridLayout,
    QHBoxLayout,
    QLabel,
    QScrollArea,
    QTabWidget,
    QToolButton,
    QVBoxLayout,
    QWidget,
)

from tivok.material import (
    Box,
    Collapse,
    Container,
    Grid,
    Label,
    Masonry,
    Paper,
    Scrollbar,
    Section,
    Stack,
    Tab,
    Tabs,
)


def _column(widget, margins, spacing=None):
    layout = QVBoxLayout(widget)
    layout.setContentsMargins(margins, margins, margins, margins)
    if spacing is not None:
        layout.setSpacing(spacing)
    return layout


def _stacked(node, widget, layout):
    for child in node._children:
        layout.addWidget(build(child, widget))
    return widget


def _box(node, parent):
    widget = QFrame(parent)
    return _stacked(node, widget, _column(widget, 0, 0))


def _container(node, parent):
    widget = QWidget(parent)
    layout = _column(widget, node._padding)
    if node._max_width is not None:
        widget.setMaximumWidth(node._max_width)
    return _stacked(node, widget, layout)


def _stack(node, parent):
    widget = QWidget(parent)
    return _stacked(node, widget, _column(widget, 0, node._spacing))


def _paper(node, parent):
    widget = QFrame(parent)
    widget.setFrameShape(QFrame.Shape.StyledPanel)
    widget.setFrameShadow(QFrame.Shadow.Raised)
    return _stacked(node, widget, _column(widget, node._padding))


def _section(node, parent):
    widget = QFrame(parent)
    layout = QVBoxLayout(widget)
    if node._title is not None:
        heading = QLabel(node._title, widget)
        font = heading.font()
        font.setBold(True)
        heading.setFont(font)
        layout.addWidget(heading)
    return _stacked(node, widget, layout)


def _tab(node, parent):
    widget = QWidget(parent)
    widget.setWindowTitle(node._title)
    return _stacked(node, widget, QVBoxLayout(widget))


def _grid(node, parent):
    widget = QWidget(parent)
    layout = QGridLayout(widget)
    columns = node._columns
    for index, child in enumerate(node._children):
        row, column = divmod(index, columns)
        layout.addWidget(build(child, widget), row, column)
    return widget


def _masonry(node, parent):
    widget = QWidget(parent)
    row = QHBoxLayout(widget)
    row.setContentsMargins(0, 0, 0, 0)
    columns = []
    for _ in range(node._columns):
        column = QVBoxLayout()
        column.setContentsMargins(0, 0, 0, 0)
        column.addStretch(1)
        row.addLayout(column, 1)
        columns.append(column)
    heights = [0] * len(columns)
    counts = [0] * len(columns)
    for child in node._children:
        child_widget = build(child, widget)
        target = heights.index(min(heights))
        hint = max(child_widget.sizeHint().height(), 0)
        height = min(max(hint, child_widget.minimumHeight()), child_widget.maximumHeight())
        heights[target] += height + (max(columns[target].spacing(), 0) if counts[target] else 0)
        columns[target].insertWidget(counts[target], child_widget)
        counts[target] += 1
    return widget


def _scrollbar(node, parent):
    area = QScrollArea(parent)
    area.setWidgetResizable(True)
    content = QWidget()
    layout = QVBoxLayout(content)
    area.setWidget(content)
    _stacked(node, content, layout)
    return area


def _tabs(node, parent):
    widget = QTabWidget(parent)
    for index, child in enumerate(node._children):
        page = build(child, widget)
        position = widget.addTab(page, page.windowTitle() or f"Tab {index + 1}")
        if position == node._current:
            widget.setCurrentIndex(position)
    return widget


def _collapse(node, parent):
    widget = QWidget(parent)
    layout = _column(widget, 0)
    toggle = QToolButton(widget)
    toggle.setText(node._title)
    toggle.setCheckable(True)
    toggle.setToolButtonStyle(Qt.ToolButtonStyle.ToolButtonTextBesideIcon)
    content = QWidget(widget)
    content_layout = _column(content, 0)
    layout.addWidget(toggle)
    layout.addWidget(content)
    toggle.toggled.connect(content.setVisible)
    toggle.setChecked(node._expanded)
    toggle.setArrowType(Qt.ArrowType.DownArrow if node._expanded else Qt.ArrowType.RightArrow)
    content.setVisible(node._expanded)
    return _stacked(node, content, content_layout)


def _label(node, parent):
    return QLabel(node._text, parent)


BUILDERS = {
    Box: _box,
    Container: _container,
    Stack: _stack,
    Paper: _paper,
    Section: _section,
    Tab: _tab,
    Grid: _grid,
    Masonry: _masonry,
    Scrollbar: _scrollbar,
    Tabs: _tabs,
    Collapse: _collapse,
    Label: _label,
}


def build(node, parent):
    """The widget of `node` and of everything below it, parented to `parent`."""
    return BUILDERS[type(node)](node, parent)
