"""Time tivok.lazy.estimate_steps against the same count written in Python.

Builds one component tree of well over 100,000 steps (nested step containers
with `Label` leaves and a few plain objects), checks that both functions give
the same count, then times them alternately in this process and reports the
best and the median round of each and their ratio.
"""

import os
import statistics
import sys
import time
from pathlib import Path

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
# Run from bench/, the checkout's package folder must still be importable.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from tivok import lazy  # noqa: E402
from tivok.material.box import Box  # noqa: E402
from tivok.material.collapse import Collapse  # noqa: E402
from tivok.material.container import Container  # noqa: E402
from tivok.material.grid import Grid  # noqa: E402
from tivok.material.label import Label  # noqa: E402
from tivok.material.masonry import Masonry  # noqa: E402
from tivok.material.paper import Paper  # noqa: E402
from tivok.material.scroll_bar import Scrollbar  # noqa: E402
from tivok.material.section import Section  # noqa: E402
from tivok.material.stack import Stack  # noqa: E402
from tivok.material.tab import Tab  # noqa: E402
from tivok.material.tabs import Tabs  # noqa: E402

ROUNDS = 15
MIN_STEPS = 100_000


def estimate_steps(node):
    if isinstance(node, (Container, Scrollbar, Box, Stack, Masonry, Grid, Section, Paper, Tabs, Tab)):
        if not node._children:
            return 0
        direct = len(node._children)
        nested = 0
        for c in node._children:
            if isinstance(c, (Container, Scrollbar, Box, Stack, Masonry, Grid, Section, Paper, Tabs, Tab)):
                nested += estimate_steps(c)
        return direct + nested
    return 0


class Plain:
    """A child that is neither a component nor a widget; it costs one step."""


def card(i):
    """A small leaf group: a Paper or Section of labels, sometimes empty."""
    if i % 7 == 0:
        return Paper()
    labels = [Label(f"item {i}.{j}") for j in range(3 + i % 4)]
    return Paper(*labels) if i % 2 else Section(Stack(*labels), Label("footer"))


def page(i):
    cards = [card(i * 10 + j) for j in range(12)]
    extras = [Label("caption"), Collapse(Box(Label("hidden"))), Plain() if i % 5 == 0 else Label("note")]
    return Tab(Grid(*cards, columns=3), Masonry(*extras), Scrollbar(Container(Label("end"))), title=f"page {i}")


def build_tree():
    pages = []
    while True:
        pages.append(page(len(pages)))
        root = Box(Label("title"), Tabs(*pages), Plain())
        if len(pages) % 50 == 0 and estimate_steps(root) >= MIN_STEPS:
            return root


def main():
    root = build_tree()
    python_count = estimate_steps(root)
    native_count = lazy.estimate_steps(root)
    if native_count != python_count or type(native_count) is not int:
        print(f"MISMATCH: tivok.lazy.estimate_steps={native_count!r} python={python_count!r}")
        return 1

    native_times, python_times = [], []
    clock = time.perf_counter
    for _ in range(ROUNDS):
        start = clock()
        lazy.estimate_steps(root)
        native_times.append(clock() - start)
        start = clock()
        estimate_steps(root)
        python_times.append(clock() - start)

    def row(name, times):
        best, median = min(times), statistics.median(times)
        per_step = best / python_count * 1e9
        return f"  {name:<28} best {best * 1e3:8.3f} ms  median {median * 1e3:8.3f} ms  ({per_step:6.1f} ns/step)"

    print(f"estimate_steps on one tree of {python_count:,} steps, {ROUNDS} alternating rounds")
    print(row("tivok.lazy.estimate_steps", native_times))
    print(row("pure-Python estimate_steps", python_times))
    best_ratio = min(python_times) / min(native_times)
    median_ratio = statistics.median(python_times) / statistics.median(native_times)
    print(f"  speed-up: {best_ratio:.1f}x (best), {median_ratio:.1f}x (median)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
