"""Memory over 100,000 Lazy constructions in a row.

Each round builds a batch of widgets (fallback label, progress and finish
callbacks, a small component tree), runs the event loop until every one has
finished and revealed its content, then destroys them (deleteLater and the
deferred deletions processed).  After every few rounds it prints the resident
set size (from /proc/self/statm), the allocated memory blocks, the objects the
garbage collector tracks and the closure records alive.  A flat run shows the
same figures, give or take caches, from the first report to the last.

Usage: python bench/memory.py [TOTAL [BATCH]]   (defaults 100000 and 500)
Exit status 1 if the allocated blocks or the tracked objects grew by more
than 1 % (and 2,000) between the end of the warm-up and the end.
"""

import gc
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

from PySide6.QtCore import QCoreApplication, QEvent
from PySide6.QtWidgets import QApplication, QLabel

app = QApplication.instance() or QApplication([])

import tivok.lazy as lazy  # noqa: E402
from tivok.material import Box, Label, Stack, pace_collection  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_mib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE / 2**20


def records():
    return sum(1 for o in gc.get_objects() if type(o).__name__ == "closure_record")


def figures():
    QCoreApplication.sendPostedEvents(None, QEvent.Type.DeferredDelete)
    gc.collect()
    gc.collect()
    return rss_mib(), sys.getallocatedblocks(), len(gc.get_objects()), records()


class Counter:
    """A callback (a Python callable: PySide keeps a block for every
    connection of a builtin one, which would hide what this measures)."""

    def __init__(self):
        self.calls = 0

    def __call__(self, *args):
        self.calls += 1


def run_batch(size, progress, finished):
    widgets = []
    for i in range(size):
        root = Box(Label(str(i)), Stack(Label("a"), Label("b")))
        widgets.append(lazy.Lazy(root, QLabel("loading"), progress, finished))
    contents = [w.layout().itemAt(1).widget() for w in widgets]
    deadline = time.monotonic() + 30
    while any(c.isHidden() for c in contents):
        app.processEvents()
        if time.monotonic() > deadline:
            raise SystemExit("the widgets did not reveal their content within 30 s")
        time.sleep(0.001)
    for w in widgets:
        w.deleteLater()
    QCoreApplication.sendPostedEvents(None, QEvent.Type.DeferredDelete)


def main(total=100_000, batch=500):
    # As with the figures in bench/README.md: the stand-in's collector pacing
    # is on (an application's choice, off by default).
    pace_collection(True)
    print("garbage collector: paced by the render steps (tivok.material.pace_collection(True))")
    progress, finished = Counter(), Counter()
    rounds = total // batch
    report_every = max(1, rounds // 20)
    warmup = max(1, rounds // 10)
    print(f"{total} constructions in batches of {batch}")
    print(f"{'built':>8} {'RSS MiB':>9} {'blocks':>9} {'objects':>9} {'records':>8} {'s':>6}")
    start = time.monotonic()
    base = None
    for r in range(1, rounds + 1):
        run_batch(batch, progress, finished)
        if r % report_every == 0 or r == warmup or r == rounds:
            rss, blocks, objects, alive = figures()
            print(
                f"{r * batch:>8} {rss:>9.1f} {blocks:>9} {objects:>9} {alive:>8} "
                f"{time.monotonic() - start:>6.1f}",
                flush=True,
            )
            if r == warmup:
                base = (rss, blocks, objects)
            last = (rss, blocks, objects)
    print(f"callbacks: {progress.calls} progress, {finished.calls} finished")
    if finished.calls != rounds * batch:
        raise SystemExit("not every widget finished")
    growth = [b - a for a, b in zip(base, last)]
    print(f"after warm-up: RSS {growth[0]:+.1f} MiB, blocks {growth[1]:+}, objects {growth[2]:+}")
    grew = any(g > max(2000, 0.01 * a) for g, a in zip(growth[1:], base[1:]))
    print("memory grew" if grew else "memory flat")
    return 1 if grew else 0


if __name__ == "__main__":
    sys.exit(main(*map(int, sys.argv[1:])))
