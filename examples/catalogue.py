"""A product catalogue that appears lazily: a typed example of tivok.lazy.

    python examples/catalogue.py              # a window; close it to quit
    python examples/catalogue.py --offscreen  # headless: quit once revealed

(with tivok installed, or with a checkout's ``.venv/bin/python`` after
``make build``).
The window shows a progress bar while a few hundred cards render step by
step behind it, then the finished catalogue; the first show event of the
catalogue's title tells when that happened.  Every function is annotated;
``mypy --strict examples/`` checks it against the stubs of tivok.lazy and
PySide6.
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field

from PySide6.QtCore import QEvent, QObject, QTimer, Signal
from PySide6.QtWidgets import QApplication, QLabel, QMainWindow, QProgressBar, QWidget

from tivok.lazy import Lazy, estimate_steps
from tivok.material.component import Component
from tivok.material.grid import Grid
from tivok.material.label import Label
from tivok.material.paper import Paper
from tivok.material.scroll_bar import Scrollbar
from tivok.material.section import Section
from tivok.material.stack import Stack

REVEAL_TIMEOUT_MS = 10_000


def card(index: int) -> Component:
    """One product card: a raised panel with a name and a price."""
    return Paper(Stack(Label(f"Product {index + 1}"), Label(f"{9 + index % 40}.99 EUR"), spacing=2))


def catalogue(title: QWidget, sections: int = 4, cards_per_section: int = 60) -> Component:
    """A scrolling page of titled sections, each a grid of cards, under `title`."""
    return Scrollbar(
        title,
        *(
            Section(
                Grid(
                    *(card(s * cards_per_section + i) for i in range(cards_per_section)), columns=4
                ),
                title=f"Aisle {s + 1}",
            )
            for s in range(sections)
        ),
    )


class FirstShow(QObject):
    """Calls `callback` once, the first time `widget` is shown.

    A widget of a Lazy widget's page is first shown when the page is
    revealed (or, if the window is not on screen yet then, when it is).
    """

    def __init__(self, widget: QWidget, callback: Callable[[], object]) -> None:
        super().__init__(widget)  # deleted with the widget
        self.callback = callback
        widget.installEventFilter(self)

    def eventFilter(self, watched: QObject, event: QEvent) -> bool:
        if event.type() == QEvent.Type.Show:
            watched.removeEventFilter(self)
            self.callback()
        return False


@dataclass
class LoadLog:
    """What the callbacks saw, in order."""

    progress: list[tuple[int, int]] = field(default_factory=list)
    finished: int = 0
    revealed: bool = False

    def on_progress(self, done: int, total: int) -> None:
        self.progress.append((done, total))

    def on_finished(self) -> None:
        self.finished += 1

    def on_revealed(self) -> None:
        self.revealed = True


class ProgressBar(QProgressBar):
    """The fallback, fed by its own method: Qt disconnects the methods of
    an object when it is deleted, where a lambda would still be called
    after the bar went with a page replaced while loading."""

    def __init__(self, log: LoadLog) -> None:
        super().__init__()
        self.log = log

    def show_steps(self, done: int, total: int) -> None:
        self.log.on_progress(done, total)
        self.setValue(done)


class CatalogueWindow(QMainWindow):
    # Emitted when the catalogue is revealed.
    revealed = Signal()

    def __init__(self, sections: int, cards_per_section: int) -> None:
        super().__init__()
        self.setWindowTitle("Catalogue")
        self.log = LoadLog()
        title = QLabel("Catalogue")
        FirstShow(title, self.on_revealed)
        tree = catalogue(title, sections, cards_per_section)
        self.total = estimate_steps(tree)
        self.bar = ProgressBar(self.log)
        self.bar.setRange(0, max(self.total, 1))
        self.bar.setFormat("Loading... %v / %m")
        self.lazy = Lazy(
            tree,
            fallback=self.bar,
            onProgress=self.bar.show_steps,
            onFinished=self.log.on_finished,
        )
        self.setCentralWidget(self.lazy)
        self.statusBar().showMessage(f"{self.total} render steps")

    def on_revealed(self) -> None:
        self.log.on_revealed()
        self.revealed.emit()


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument(
        "--offscreen", action="store_true", help="run headless and quit once revealed"
    )
    parser.add_argument("--sections", type=int, default=4)
    parser.add_argument("--cards", type=int, default=60, help="cards per section")
    args = parser.parse_args(argv)
    if args.offscreen:
        os.environ["QT_QPA_PLATFORM"] = "offscreen"

    app = QApplication.instance() or QApplication(sys.argv[:1])
    window = CatalogueWindow(args.sections, args.cards)
    window.resize(900, 640)
    window.show()

    if args.offscreen:
        # Quit once revealed, then report what the callbacks saw.
        window.revealed.connect(app.quit)
        QTimer.singleShot(REVEAL_TIMEOUT_MS, app.quit)

    app.exec()
    log = window.log
    last = log.progress[-1] if log.progress else (0, window.total)
    print(
        f"steps={window.total} progress_calls={len(log.progress)} last={last[0]}/{last[1]}"
        f" finished={log.finished} revealed={log.revealed}"
    )
    return 0 if log.revealed or not args.offscreen else 1


if __name__ == "__main__":
    sys.exit(main())
