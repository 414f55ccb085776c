"""Show a tivok.material component tree lazily in a PySide6 application.

``Lazy`` renders the tree step by step in a hidden frame while a fallback
widget is shown, and reveals the content once every step is done;
``estimate_steps`` counts the steps of a tree.

The module is compiled; this file describes it to type checkers and IDEs.
The module also has, as ordinary attributes, the names it imports (``time``,
``Callable``, ``Optional``, ``QTimer``, ``QWidget``, ``QVBoxLayout``,
``QSizePolicy``, ``QFrame`` and the ``tivok.material`` classes).  They are
looked up at every use, so a test can replace one (``tivok.lazy.QTimer``,
say), but they are not meant to be imported from here and are not declared.
"""

from collections.abc import Callable
from typing import ClassVar

from PySide6.QtCore import QMetaObject
from PySide6.QtWidgets import QWidget

from tivok.material.component import Component

__test__: dict[str, object]

def estimate_steps(node: Component) -> int:
    """Return the number of render steps of the tree rooted at ``node``.

    Every child of a step container (``Container``, ``Scrollbar``, ``Box``,
    ``Stack``, ``Masonry``, ``Grid``, ``Section``, ``Paper``, ``Tabs``,
    ``Tab``) is one step, and a child that is itself a step container adds
    its own steps.  Any other node, and a container without children,
    counts 0.  Recursion goes through the module attribute
    ``tivok.lazy.estimate_steps``.
    """

class Lazy(QWidget):
    """A widget that shows ``fallback`` while ``root_component`` renders.

    States: *loading* (the fallback is shown, the content frame is hidden),
    *gap* (once every step is done the fallback is hidden; about 100 ms
    pass), *revealed* (the content frame is shown).
    """

    staticMetaObject: ClassVar[QMetaObject]

    def __init__(
        self,
        root_component: Component,
        fallback: QWidget | None = None,
        onProgress: Callable[[int, int], object] | None = None,
        onFinished: Callable[[], object] | None = None,
        parent: QWidget | None = None,
    ) -> None:
        """Start rendering ``root_component`` into a hidden frame.

        ``fallback`` is shown in the widget's layout while loading.
        ``onProgress(done, total)`` is called with the steps done so far, at
        most once per event-loop turn and 33 ms apart (not for every step),
        and once with ``done == total``; ``onFinished()`` once all are done,
        right after the fallback has been hidden and before the content is
        shown.  ``parent`` is the Qt parent of this widget.
        """
