"""tivok.material: UI components that render incrementally.

Components are plain Python objects (``__slots__``, no Qt objects until they
are rendered), so trees of 100,000+ nodes are cheap to build::

    from tivok.material import Box, Grid, Tab, Tabs, Label

    root = Box(Label("Title"), Grid(*cards, columns=3), Tabs(Tab(a, title="A")))

Children are always passed positionally, in display order; options are
keyword-only.  A child is a component or a plain ``QWidget``.

Rendering::

    ctx = RenderContext()
    ctx.scheduler = RenderScheduler(ctx, chunk_per_tick=30, parent=window)
    widget = root.renderUi(ctx, parent=frame)   # nothing below root exists yet
    ctx.finished.connect(on_loaded)
    ctx.set_total(steps)                        # the step count of the tree
    # event loop: progressChanged(done, steps) at most once a turn, the last
    # with done == steps, then finished() once

Step containers -- ``Container``, ``Scrollbar``, ``Box``, ``Stack``,
``Masonry``, ``Grid``, ``Section``, ``Paper``, ``Tabs`` and ``Tab`` -- create
their widget immediately and render each child in its own step; all other
components (``Component`` itself, ``Collapse``, ``Label``) render their whole
subtree synchronously.  The number of steps a tree takes is therefore::

    steps(n) = 0 if n is not a step container or has no children,
               else len(n._children) + sum(steps(c) for step-container children c)

The choices about failing steps, totals, overshooting and scheduling are
documented on :class:`RenderContext` and :class:`RenderScheduler` in
:mod:`tivok.material.component`.

The garbage collector is the application's: the schedulers leave its
settings alone unless ``pace_collection(True)`` asks them to pace it by the
render steps (see :func:`tivok.material._pacing.pace_collection`).

Importing this package is cheap: the names above are imported from their
modules on first access.
"""

import importlib
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    # What the names below resolve to on first access, for type checkers.
    from ._pacing import pace_collection as pace_collection
    from .box import Box as Box
    from .collapse import Collapse as Collapse
    from .component import Component as Component
    from .component import RenderContext as RenderContext
    from .component import RenderScheduler as RenderScheduler
    from .component import StepContainer as StepContainer
    from .container import Container as Container
    from .grid import Grid as Grid
    from .label import Label as Label
    from .masonry import Masonry as Masonry
    from .paper import Paper as Paper
    from .scroll_bar import Scrollbar as Scrollbar
    from .section import Section as Section
    from .stack import Stack as Stack
    from .tab import Tab as Tab
    from .tabs import Tabs as Tabs

_EXPORTS = {
    "Component": "component",
    "StepContainer": "component",
    "RenderContext": "component",
    "RenderScheduler": "component",
    "Scrollbar": "scroll_bar",
    "Box": "box",
    "Container": "container",
    "Stack": "stack",
    "Masonry": "masonry",
    "Collapse": "collapse",
    "Grid": "grid",
    "Section": "section",
    "Paper": "paper",
    "Tabs": "tabs",
    "Tab": "tab",
    "Label": "label",
    "pace_collection": "_pacing",
}

__all__ = list(_EXPORTS)


def __getattr__(name: str) -> object:
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f".{module}", __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
