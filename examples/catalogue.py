"""A product catalogue that appears lazily: a typed example of tivok.lazy.

    python examples/catalogue.py              # a window; close it to quit
    python examples/catalogue.py --offscreen  # headless: quit once revealed

(with tivok installed, or with a checkout's ``.venv/bin/python`` after
``make build``).
The window shows a progress bar while a few hundred cards render step by
step behind it, then the finished catalogue.  Every function is annotated;
``mypy --strict examples/`` checks it against the stubs of tivok.lazy and
PySide6.
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Sequence
from dataclasses import dataclass, field

from PySide6.QtCore import QTimer
from PySide6.QtWidgets import QApplication, QMainWindow, QProgressBar, QWidget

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


def catalogue(sections: int = 4, cards_per_section: int = 60) -> Component:
    """A scrolling page of titled sections, each a grid of cards."""
    return Scrollbar(
        *(
            Section(
                Grid(
                    *(card(s * cards_per_section + i) for i in range(cards_per_section)), columns=4
                ),
                title=f"Aisle {s + 1}",
            )
            for s in range(sections)
        )
    )


@dataclass
class LoadLog:
    """What the callbacks saw, in order."""

    progress: list[tuple[int, int]] = field(default_factory=list)
    finished: int = 0

    def on_progress(self, done: int, total: int) -> None:
        self.progress.append((done, total))

    def on_finished(self) -> None:
        self.finished += 1


class CatalogueWindow(QMainWindow):
    def __init__(self, tree: Component) -> None:
        super().__init__()
        self.setWindowTitle("Catalogue")
        self.log = LoadLog()
        self.total = estimate_steps(tree)
        self.bar = QProgressBar()
        self.bar.setRange(0, max(self.total, 1))
        self.bar.setFormat("Loading... %v / %m")
        self.lazy = Lazy(
            tree,
            fallback=self.bar,
            onProgress=self.report_progress,
            onFinished=self.log.on_finished,
        )
        self.setCentralWidget(self.lazy)
        self.statusBar().showMessage(f"{self.total} render steps")

    def report_progress(self, done: int, total: int) -> None:
        self.log.on_progress(done, total)
        self.bar.setValue(done)

    def content(self) -> QWidget | None:
        """The frame holding the rendered catalogue: the last item of the
        Lazy widget's layout, after the fallback."""
        layout = self.lazy.layout()
        item = layout.itemAt(layout.count() - 1) if layout is not None else None
        frame = item.widget() if item is not None else None
        return frame if frame is not self.bar else None

    def revealed(self) -> bool:
        """Whether the content frame has been shown (also once the window
        has been closed)."""
        frame = self.content()
        return frame is not None and frame.isVisibleTo(self)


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
    window = CatalogueWindow(catalogue(args.sections, args.cards))
    window.resize(900, 640)
    window.show()

    if args.offscreen:
        # Poll for the reveal, then report what the callbacks saw.
        poll = QTimer(window)
        poll.timeout.connect(lambda: app.quit() if window.revealed() else None)
        poll.start(20)
        QTimer.singleShot(REVEAL_TIMEOUT_MS, app.quit)

    app.exec()
    log = window.log
    last = log.progress[-1] if log.progress else (0, window.total)
    print(
        f"steps={window.total} progress_calls={len(log.progress)} last={last[0]}/{last[1]}"
        f" finished={log.finished} revealed={window.revealed()}"
    )
    return 0 if window.revealed() or not args.offscreen else 1


if __name__ == "__main__":
    sys.exit(main())
