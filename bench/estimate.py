"""Time tivok.lazy.estimate_steps against the same count in pure Python and
against the floor of this machine.

The floor is `_estimate_floor.count`, a minimal C walk of the same trees that
keeps none of the guarantees (built by `make bench` into build/bench-floor;
see bench/floor/floor.cpp).  For every tree shape and node kind, the three
are timed side by side in this process, in alternating rounds, in two
regimes:

- warm: the tree is in the caches; back-to-back calls of one function;
- cold: the caches are evicted (128 MiB written) before each timed call.

Each cell is ns per step of this thread's CPU time (other processes do not
inflate it), best and median of the rounds; `est/floor` is how
far estimate_steps stays above the floor (1.0 is the floor itself) and
`py/est` its speed-up over the pure-Python function.  Then the cost of one
call on a leaf, and of the first call after a module global or `builtins._`
is rebound.

Node kinds: `slots` the component classes themselves; `sub` subclasses of
them; `getattr` subclasses that define `__getattr__`; `dict` classes without
`__slots__` that keep `_children` in the instance dict; `tagless` subclasses
changed so often that the interpreter gives them no more version tags.

Each figure that has a goal is printed beside it, marked MISSED when it
misses it, and the summary line lists every goal; the exit status is 1 when
one is missed (2 for a count that differs):

- the demo page: under 8 ms, and at least 35x the pure-Python function;
- warm py/est at least 10x on every tree, except where the floor itself is
  not 15x faster than Python (the trees of two million steps, whose walk is
  bound by memory reads in both): there est/floor at most 1.5 instead, as
  no count that makes the same reads can go faster than the floor;
- warm est/floor at most 1.5 on the wide and bushy trees of every kind
  (medians; the cold figures are printed beside them);
- one call on a leaf (`Label()`, `Box()`) no slower than a call of
  `def f(node): return 0` (medians).
"""

import builtins
import gc
import os
import statistics
import sys
import time
from pathlib import Path

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
ROOT = Path(__file__).resolve().parent.parent
# Run from bench/, the checkout's package folder must still be importable.
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "build" / "bench-floor"))
# The counted classes, as the tests list them.
sys.path.insert(0, str(ROOT / "tests"))

import _estimate_floor as floor  # noqa: E402

from _estimate import COUNTED_CLASSES, COUNTED_NAMES  # noqa: E402
from _window import summary  # noqa: E402
from tivok import lazy  # noqa: E402
from tivok.material.box import Box  # noqa: E402
from tivok.material.label import Label  # noqa: E402
from tivok.material.paper import Paper  # noqa: E402
from tivok.material.stack import Stack  # noqa: E402

NAMES = COUNTED_NAMES
COMPONENTS = COUNTED_CLASSES
ROUNDS = 7
NATIVE = lazy.estimate_steps

# The ten classes the pure-Python function tests against; rebound per kind,
# as the module globals are.
COUNTED = COMPONENTS

# Each goal, by name: whether it was met (False once any figure misses it).
GOALS = {}


def judge(goal, met):
    """Records one figure against `goal`; its mark for the printed line."""
    GOALS[goal] = GOALS.get(goal, True) and met
    return "ok" if met else "MISSED"


def estimate_steps(node):
    if isinstance(node, COUNTED):
        if not node._children:
            return 0
        direct = len(node._children)
        nested = 0
        for c in node._children:
            if isinstance(c, COUNTED):
                nested += estimate_steps(c)
        return direct + nested
    return 0


# -- node kinds ------------------------------------------------------------------------


def exhaust_version_tags(cls):
    """Changes `cls` until the interpreter stops giving it version tags."""
    probe = cls.__new__(cls)
    for i in range(1100):
        setattr(cls, "bench_changed", i)
        getattr(probe, "bench_missing", None)  # a lookup tags the class again
    getattr(probe, "bench_missing", None)
    if floor.version_tag(cls) != 0:
        raise RuntimeError(f"{cls.__name__} still gets version tags")
    return cls


def _fallback(self, name):
    raise AttributeError(name)


class Kind:
    """The ten counted classes, the classes a tree is built from and its leaf
    class, for one node kind."""

    def __init__(self, name):
        self.name = name
        self.counted = COMPONENTS
        if name == "slots":
            self.builders, self.leaf = COMPONENTS, Label
        elif name in ("sub", "getattr", "tagless"):
            extra = {"__slots__": ()}
            if name == "getattr":
                extra["__getattr__"] = _fallback
            self.builders = tuple(
                type(f"{name}{c.__name__}", (c,), dict(extra)) for c in COMPONENTS
            )
            self.leaf = type(f"{name}Label", (Label,), dict(extra))
            if name == "tagless":
                for cls in self.builders + (self.leaf,):
                    exhaust_version_tags(cls)
        elif name == "dict":

            def init(self, *children):
                self._children = list(children)

            self.counted = tuple(type(f"Dict{n}", (), {"__init__": init}) for n in NAMES)
            self.builders = self.counted
            self.leaf = type("DictLabel", (), {"__init__": lambda self, text="": None})
        else:
            raise ValueError(name)

    def activate(self):
        global COUNTED
        COUNTED = self.counted
        for name, cls in zip(NAMES, self.counted):
            setattr(lazy, name, cls)
        floor.set_classes(self.counted)


# -- tree shapes -----------------------------------------------------------------------


def make_wide(kind, steps):
    """A root over containers of 100 leaves each."""
    c, leaf = kind.builders, kind.leaf
    groups = [c[i % 10](*[leaf("w") for _ in range(100)]) for i in range(max(1, steps // 101))]
    return c[2](*groups)


def make_deep(kind, steps):
    """A root over chains of 100 containers, each with one leaf and the next."""
    c, leaf = kind.builders, kind.leaf

    def chain():
        node = c[3](leaf("d"))
        for depth in range(99):
            node = c[depth % 10](leaf("d"), node)
        return node

    return c[2](*[chain() for _ in range(max(1, steps // 200))])


def make_bushy(kind, steps):
    """Balanced trees under one root: each container holds three containers
    and one leaf, down to containers of four leaves."""
    c, leaf = kind.builders, kind.leaf
    depth, size = 0, 4
    while 4 + 3 * size <= steps:
        depth, size = depth + 1, 4 + 3 * size

    def grow(level, i):
        if level == 0:
            return c[i % 10](*[leaf("b") for _ in range(4)])
        return c[i % 10](leaf("b"), *[grow(level - 1, i * 3 + j) for j in range(3)])

    return c[2](*[grow(depth, k) for k in range(max(1, round(steps / (size + 1))))])


SHAPES = {"wide": make_wide, "deep": make_deep, "bushy": make_bushy}


# -- timing ----------------------------------------------------------------------------

# The CPU time of this thread, which other processes on a busy machine do not
# inflate (a wall clock counts the slices they take in the middle of a
# count); reading it costs about 0.4 us, a fraction of a per mille of a warm
# sample and a few per cent of the smallest cold one.
clock = time.thread_time_ns


def warm_sample(fn, root, calls):
    fn(root)
    start = clock()
    for _ in range(calls):
        fn(root)
    return (clock() - start) / calls


def cold_sample(fn, root, calls):
    total = 0
    for _ in range(calls):
        floor.evict()
        start = clock()
        fn(root)
        total += clock() - start
    return total / calls


FUNCTIONS = (("est", NATIVE), ("py", estimate_steps), ("floor", floor.count))


def measure(root, steps, rounds):
    """{regime: {function: [ns per step of each round]}}, alternating the
    functions and the order in which they run."""
    warm_calls = max(1, 200_000 // steps)
    cold_calls = 3 if steps < 100_000 else 1
    times = {regime: {name: [] for name, _ in FUNCTIONS} for regime in ("warm", "cold")}
    for r in range(rounds):
        order = FUNCTIONS[r % 3 :] + FUNCTIONS[: r % 3]
        for name, fn in order:
            times["warm"][name].append(warm_sample(fn, root, warm_calls) / steps)
        for name, fn in order:
            times["cold"][name].append(cold_sample(fn, root, cold_calls) / steps)
    return times


def ratio(numerator, denominator, pick):
    return pick(numerator) / pick(denominator)


def table_row(shape, kind, steps, regime, t):
    est, py, fl = t["est"], t["py"], t["floor"]
    cells = [f"{shape:<6}", f"{kind:<8}", f"{steps:>9,}", f"{regime:<5}"]
    for values in (est, py, fl):
        cells.append(f"{min(values):7.1f} {statistics.median(values):7.1f}")
    over_floor = ratio(est, fl, statistics.median)
    speedup = ratio(py, est, statistics.median)
    cells.append(f"{ratio(est, fl, min):5.2f} {over_floor:5.2f}")
    cells.append(f"{ratio(py, est, min):6.1f} {speedup:6.1f}")
    marks = []
    if regime == "warm":
        if shape in FLOOR_GOAL_SHAPES:
            mark = judge(f"est/floor <= {FLOOR_GOAL}", over_floor <= FLOOR_GOAL)
            marks.append(f"floor {mark}")
        floor_speedup = ratio(py, fl, statistics.median)
        if speedup >= SPEEDUP_GOAL or floor_speedup >= SPEEDUP_GOAL * FLOOR_GOAL:
            met = speedup >= SPEEDUP_GOAL
        else:
            # Even the floor is not 15x faster than Python here.
            met = over_floor <= FLOOR_GOAL
        marks.append(f"py/est {judge(SPEEDUP_GOAL_NAME, met)}")
    return " | ".join(cells + [" ".join(marks)])


HEADER = " | ".join(
    [
        "shape ",
        "kind    ",
        "    steps",
        "     ",
        "    est ns/step",
        "     py ns/step",
        "  floor ns/step",
        "est/floor",
        "       py/est",
        "goals (warm medians)",
    ]
)


def tree_table():
    cases = [
        (shape, kind, 10_000)
        for kind in ("slots", "sub", "getattr", "dict", "tagless")
        for shape in SHAPES
    ]
    cases += [("bushy", kind, 1_000) for kind in ("slots", "getattr", "dict", "tagless")]
    cases += [("bushy", kind, 2_000_000) for kind in ("slots", "dict")]
    kinds = {}
    print(
        f"estimate_steps (est), pure Python (py) and the floor: ns per step, best and median "
        f"of {ROUNDS} alternating rounds (3 for 2,000,000 steps)"
    )
    print(HEADER)
    worst = {}
    floor_worst = {}
    speedup = {}
    for shape, kind_name, target in cases:
        kind = kinds.get(kind_name) or kinds.setdefault(kind_name, Kind(kind_name))
        kind.activate()
        root = SHAPES[shape](kind, target)
        steps = estimate_steps(root)
        counts = {name: fn(root) for name, fn in FUNCTIONS}
        if set(counts.values()) != {steps} or type(counts["est"]) is not int:
            print(f"MISMATCH on {shape}/{kind_name}: {counts}")
            return False
        gc.collect()
        gc.disable()
        try:
            times = measure(root, steps, 3 if steps > 1_000_000 else ROUNDS)
        finally:
            gc.enable()
        for regime in ("warm", "cold"):
            print(table_row(shape, kind_name, steps, regime, times[regime]), flush=True)
            key = (kind_name, regime)
            worst[key] = max(
                worst.get(key, 0),
                ratio(times[regime]["est"], times[regime]["floor"], statistics.median),
            )
        if shape in FLOOR_GOAL_SHAPES:
            floor_worst[kind_name] = max(
                floor_worst.get(kind_name, 0),
                ratio(times["warm"]["est"], times["warm"]["floor"], statistics.median),
            )
        warm = ratio(times["warm"]["py"], times["warm"]["est"], statistics.median)
        speedup[kind_name] = min(speedup.get(kind_name, warm), warm)
        del root
    Kind("slots").activate()
    print(
        "  worst median est/floor per kind: "
        + ", ".join(
            f"{kind} {regime} {value:.2f}" for (kind, regime), value in sorted(worst.items())
        )
    )
    print(
        "  smallest warm median py/est: "
        + ", ".join(f"{kind} {value:.1f}x" for kind, value in sorted(speedup.items()))
        + f" (goal: at least {SPEEDUP_GOAL}x, or est/floor at most {FLOOR_GOAL} where"
        + f" py/floor is under {SPEEDUP_GOAL * FLOOR_GOAL:g}x)"
    )
    print(
        f"  worst warm median est/floor of the {' and '.join(FLOOR_GOAL_SHAPES)} trees: "
        + ", ".join(f"{kind} {value:.2f}" for kind, value in sorted(floor_worst.items()))
        + f" (goal: at most {FLOOR_GOAL})"
    )
    return True


# -- calls -------------------------------------------------------------------------------


def call_loop(fn, arg, calls):
    """ns per call, ten calls to a turn of the loop."""
    start = clock()
    for _ in range(calls // 10):
        fn(arg)
        fn(arg)
        fn(arg)
        fn(arg)
        fn(arg)
        fn(arg)
        fn(arg)
        fn(arg)
        fn(arg)
        fn(arg)
    return (clock() - start) / (calls // 10 * 10)


def def_leaf(node):
    return 0


def call_table():
    """ns per call on one node, the loop's share included."""
    calls = 100_000
    cases = {"Label()": Label("x"), "Box()": Box()}
    fns = (
        ("estimate_steps", NATIVE),
        ("pure-Python estimate_steps", estimate_steps),
        ("def f(node): return 0", def_leaf),
        ("builtin id", id),
    )
    print(f"One call, ns (best / median of {3 * ROUNDS} alternating rounds, the loop included)")
    for label, node in cases.items():
        samples = {name: [] for name, _ in fns}
        for r in range(3 * ROUNDS):
            for name, fn in fns[r % len(fns) :] + fns[: r % len(fns)]:
                samples[name].append(call_loop(fn, node, calls))
        line = ", ".join(
            f"{name} {min(v):.1f} / {statistics.median(v):.1f}" for name, v in samples.items()
        )
        est, plain = (statistics.median(samples[name]) for name in (fns[0][0], fns[2][0]))
        mark = judge("leaf call <= def f", est <= plain)
        print(f"  on {label}: {line}; medians est/def {est / plain:.2f} (goal: at most 1) {mark}")


def rebinding_table():
    """The next call after a module-dict or builtins change, against a steady
    call after an assignment of the same kind to an unwatched module."""
    Kind("slots").activate()
    root = Box(
        Stack(Label("a"), Label("b")),
        Paper(Label("c"), Label("d"), Label("e")),
        Label("f"),
        Label("g"),
    )
    calls = 50_000
    # The steady calls pay for the same kind of assignment, to a module that
    # nothing watches.
    other = type(lazy)("unwatched")

    def after_change(namespace):
        start = clock()
        for i in range(calls):
            setattr(namespace, "_", i)
            NATIVE(root)
        return (clock() - start) / calls

    fns = (
        ("steady", lambda: after_change(other)),
        ("builtins._ rebound", lambda: after_change(builtins)),
        ("module global rebound", lambda: after_change(lazy)),
    )
    samples = {name: [] for name, _ in fns}
    for r in range(ROUNDS):
        for name, fn in fns[r % len(fns) :] + fns[: r % len(fns)]:
            samples[name].append(fn())
    steps = estimate_steps(root)
    print(
        f"The call after a change, on a tree of {steps} steps: ns per call, best / median, "
        f"and its ratio to a steady call (medians)"
    )
    base = statistics.median(samples["steady"])
    for name, v in samples.items():
        print(
            f"  {name:<24} {min(v):7.1f} / {statistics.median(v):7.1f}  "
            f"{statistics.median(v) / base:5.2f}x"
        )
    del builtins._
    del lazy._


SPEEDUP_GOAL = 10
SPEEDUP_GOAL_NAME = f"py/est >= {SPEEDUP_GOAL}x (or near the floor)"
FLOOR_GOAL = 1.5
FLOOR_GOAL_SHAPES = ("wide", "bushy")
DEMO_COMPONENTS = 100_000
DEMO_GOAL_MS = 8.0
DEMO_SPEEDUP_GOAL = 35


def demo_page_table():
    """The page that `Lazy` counts at construction, on the GUI thread: the
    demo's page of 100,000 components, warm medians."""
    from tivok.demo import build_page

    Kind("slots").activate()
    root, components = build_page(DEMO_COMPONENTS)
    steps = estimate_steps(root)
    if NATIVE(root) != steps:
        print(f"MISMATCH on the demo page: {NATIVE(root)} != {steps}")
        return False
    samples = {"est": [], "py": []}
    gc.collect()
    gc.disable()
    try:
        for r in range(3 * ROUNDS):
            for name, fn in (("est", NATIVE), ("py", estimate_steps))[:: 1 if r % 2 else -1]:
                samples[name].append(warm_sample(fn, root, 1 if name == "py" else 5) / 1e6)
    finally:
        gc.enable()
    est, py = statistics.median(samples["est"]), statistics.median(samples["py"])
    print(
        f"The demo page (tivok.demo.build_page({DEMO_COMPONENTS:,}): {components:,} components, "
        f"{steps:,} steps), ms per count, best / median of {3 * ROUNDS} rounds"
    )
    in_time = judge(f"demo page under {DEMO_GOAL_MS} ms", est < DEMO_GOAL_MS)
    fast = judge(f"demo page py/est >= {DEMO_SPEEDUP_GOAL}x", py / est >= DEMO_SPEEDUP_GOAL)
    print(
        f"  estimate_steps {min(samples['est']):.2f} / {est:.2f} (goal: under {DEMO_GOAL_MS} ms) "
        f"{in_time}, pure-Python {min(samples['py']):.1f} / {py:.1f}, py/est {py / est:.1f}x "
        f"(goal: at least {DEMO_SPEEDUP_GOAL}x) {fast}"
    )
    return True


def main():
    if not demo_page_table() or not tree_table():
        return 2
    call_table()
    rebinding_table()
    return summary(GOALS)


if __name__ == "__main__":
    sys.exit(main())
