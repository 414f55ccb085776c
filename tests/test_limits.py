"""Limits: what is left of the recursion budget after failing walks, and a
Lazy widget over a tree too deep to count.

(Deep and cyclic trees on the main thread and on threads with small stacks
are in test_estimate_recursion.py; a second interpreter in
test_module_import.py.)  Every case runs in a child process, so that a crash
shows in its exit status.
"""

import _subprocess
import _waiting

BUDGET = """
from tivok import lazy
from tivok.material import Box, Label, Tab


class Refuses:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


def chain(depth, bottom):
    node = bottom
    for _ in range(depth):
        node = Tab(node)
    return node


def count(depth):
    # From one call site, so that each count starts at the same stack depth:
    # from 3.14 the bound is where the stack reaches its limit, and another
    # site starts the walk at another depth.
    try:
        return lazy.estimate_steps(chain(depth, Label("x")))
    except RecursionError:
        return None


def deepest():
    # The deepest chain that still counts, by bisection.
    low, high = 1, 100_000
    while low < high:
        middle = (low + high + 1) // 2
        if count(middle) is None:
            high = middle - 1
        else:
            low = middle
    return low


def empty():
    return Box.__new__(Box)


def refusing():
    box = Box()
    box._children = Refuses()
    return box


def self_containing():
    box = Box(Label("x"))
    box._children.append(box)
    return box


before = deepest()
failing = [
    (RecursionError, chain(200_000, Label("x"))),
    (RecursionError, self_containing()),
    # Failures at the bottom of chains nearly as deep as the budget allows.
    (AttributeError, chain(before - 10, empty())),
    (ZeroDivisionError, chain(before - 10, refusing())),
]
outcomes = set()
for _ in range(20):
    for expected, tree in failing:
        try:
            lazy.estimate_steps(tree)
        except expected as exc:
            outcomes.add(type(exc).__name__)
after = deepest()
report({"before": before, "after": after, "outcomes": sorted(outcomes),
        "count": count(before)})
"""


def test_failing_walks_give_back_the_recursion_budget():
    """Every level that an exception leaves releases its share of the
    interpreter's recursion budget: after 80 failing walks the deepest tree
    that counts is as deep as before."""
    result = _subprocess.run(BUDGET, timeout=300)
    assert result["before"] > 1000
    assert result["after"] == result["before"]
    assert result["outcomes"] == ["AttributeError", "RecursionError", "ZeroDivisionError"]
    assert result["count"] == result["before"]  # one step per Tab


LAZY_TOO_DEEP = """
import traceback
from PySide6.QtWidgets import QApplication, QLabel
app = QApplication([])
from tivok import lazy
from tivok.material import Box, Label, Tab

deep = Box(Label("x"))
for _ in range(200_000):
    deep = Tab(deep)
looped = Box(Label("x"))
looped._children.append(looped)

raised = []
for root in (deep, looped):
    try:
        lazy.Lazy(root, QLabel("loading"))
    except RecursionError as exc:
        entries = [(e.name, e.lineno) for e in traceback.extract_tb(exc.__traceback__)
                   if e.name == "tivok.lazy.Lazy.__init__"]
        raised.append(entries)

# The application goes on: a widget over an ordinary tree finishes and reveals.
widget = lazy.Lazy(Box(Label("a"), Label("b")), QLabel("loading"))
content = widget.layout().itemAt(1).widget()
wait_until(lambda: not content.isHidden())
del deep, looped
report({"raised": raised, "revealed": not content.isHidden()})
"""


def test_lazy_over_a_tree_too_deep_to_count_raises_and_the_application_goes_on():
    result = _subprocess.run(_waiting.source() + LAZY_TOO_DEEP, timeout=300)
    entry = [["tivok.lazy.Lazy.__init__", 120]]
    assert result == {"raised": [entry, entry], "revealed": True}
