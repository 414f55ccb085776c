"""Benchmarks of tivok.lazy.Lazy.

1. Construction: `Lazy` against `PyLazy`, the same `__init__` written in
   Python over the same globals (the very objects `tivok.lazy` binds), timed
   alternately in this process; reports per-construction times and the ratio
   Python / native (above 1 means the native class is faster).  "No slower"
   is judged as non-inferiority within a stated margin: the lower end of the
   distribution-free 95 % confidence interval of the median round ratio must
   reach 1.0 - margin.  A real slowdown beyond the margin fails, and so does a
   run too noisy to rule one out; a ratio of 1.0 within noise passes.
2. Lifecycle: 10,000 construct / finish / reveal / destroy cycles, run in
   batches with the real event loop and the real 100 ms reveal timer; after a
   warm-up the resident set size, the number of objects the collector tracks
   (in total and per type) and the closure records alive must not grow.
3. Stall: the demo page (tivok.demo, about 3,000 components) loaded through
   `Lazy` in a shown window while a 1 ms probe timer measures the longest
   time the event loop goes without running it; the goal is under 16 ms of
   the GUI thread's CPU time (the wall-clock stall is printed beside it: on
   a busy machine other processes lengthen it, and only it).  The one-off
   stall of the reveal (Qt showing the whole page at once) is reported
   beside it.
"""

import collections
import gc
import math
import os
import statistics
import sys
import time
from pathlib import Path

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
# Run from bench/, the checkout's package folder must still be importable.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
sys.path.insert(0, str(Path(__file__).resolve().parent))
# PyLazy, the Python class that the tests compare with.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import shiboken6
from PySide6.QtCore import QCoreApplication, QEvent
from PySide6.QtWidgets import QLabel

import tivok.lazy
from _python_lazy import PyLazy
from _window import run_until, shown_window, summary
from tivok.demo import StallProbe, build_page
from tivok.material import pace_collection
from tivok.material.box import Box
from tivok.material.label import Label

Lazy = tivok.lazy.Lazy
estimate_steps = tivok.lazy.estimate_steps


def discard(widgets):
    """Deletes widgets made by a timed batch, and what their construction left."""
    for widget in widgets:
        shiboken6.delete(widget)
    widgets.clear()
    gc.collect()
    QCoreApplication.sendPostedEvents()


# -- 1. construction ---------------------------------------------------------

CONSTRUCTION_ROUNDS = 21
BATCH = 200
# How much slower than the Python class a construction may be: both run the
# same Qt calls, which take nearly all of the time, so the rounds' ratios
# scatter around 1.0 by several per cent.
SLOWDOWN_MARGIN = 0.02
CONFIDENCE = 0.95


def median_interval(values, confidence=CONFIDENCE):
    """The distribution-free confidence interval of the median of `values`:
    the order statistics x(k) and x(n+1-k), whose coverage is
    1 - 2 P(Bin(n, 1/2) <= k - 1), for the largest k that still covers
    `confidence` (k = 1, the whole range, when none does)."""
    ordered = sorted(values)
    n = len(ordered)

    def coverage(k):
        return 1 - 2 * sum(math.comb(n, j) for j in range(k)) / 2**n

    k = 1
    while k < (n + 1) // 2 and coverage(k + 1) >= confidence:
        k += 1
    return ordered[k - 1], ordered[n - k]


def progress_callback(done, total):
    pass


def finished_callback():
    pass


CASES = {
    "root only": lambda: ((Box(Label("content")),), {}),
    "with fallback and callbacks": lambda: (
        (Box(Label("content")), QLabel("Loading…"), progress_callback, finished_callback),
        {},
    ),
}


def time_round(make_case, native_first):
    """Constructs BATCH widgets of each class, alternating one by one, and
    returns the median time per construction of each."""
    arguments = [(make_case(), make_case()) for _ in range(BATCH)]
    made = []
    native, python = [], []
    clock = time.thread_time_ns  # CPU time of this thread: other processes do not count
    order = (
        ((Lazy, native), (PyLazy, python)) if native_first else ((PyLazy, python), (Lazy, native))
    )
    gc.disable()
    try:
        for pair in arguments:
            for (cls, times), (args, kwargs) in zip(order, pair):
                start = clock()
                widget = cls(*args, **kwargs)
                times.append(clock() - start)
                made.append(widget)
    finally:
        gc.enable()
    discard(made)
    return statistics.median(native) * 1e-9, statistics.median(python) * 1e-9


def construction():
    print("1. construction: Lazy (native) against PyLazy (Python), same globals, alternating")
    print(
        f"   {CONSTRUCTION_ROUNDS} rounds of {BATCH} + {BATCH} constructions, one of each class in turn;"
    )
    print("   per round the median CPU time of one construction, then the median and best round")
    ok = True
    for name, make_case in CASES.items():
        native, python, round_ratios = [], [], []
        for round_number in range(CONSTRUCTION_ROUNDS + 2):
            n, p = time_round(make_case, native_first=round_number % 2 == 0)
            if round_number >= 2:  # the first two rounds warm up
                native.append(n)
                python.append(p)
                round_ratios.append(p / n)
        n_med, p_med = statistics.median(native), statistics.median(python)
        ratio = statistics.median(round_ratios)
        low, high = median_interval(round_ratios)
        within = low >= 1.0 - SLOWDOWN_MARGIN
        ok = ok and within
        print(f"   {name}:")
        print(f"     Lazy    median {n_med * 1e6:7.2f} us   best {min(native) * 1e6:7.2f} us")
        print(f"     PyLazy  median {p_med * 1e6:7.2f} us   best {min(python) * 1e6:7.2f} us")
        print(
            f"     ratio PyLazy/Lazy: median of rounds {ratio:.3f} "
            f"(lowest {min(round_ratios):.3f}, highest {max(round_ratios):.3f}); aim 1.1"
        )
        print(
            f"     {CONFIDENCE:.0%} interval of the median {low:.3f} .. {high:.3f}; "
            f"target: lower end >= {1.0 - SLOWDOWN_MARGIN:.2f} "
            f"(no slower than Python within {SLOWDOWN_MARGIN:.0%}): {'met' if within else 'missed'}"
        )
    return ok


# -- 2. lifecycle ------------------------------------------------------------

CYCLES = 10_000
CYCLE_BATCH = 250
WARMUP_BATCHES = 8


def rss_kib():
    with open("/proc/self/statm") as statm:
        pages = int(statm.read().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE") // 1024


def census():
    gc.collect()
    objects = gc.get_objects()
    counts = collections.Counter(type(o).__qualname__ for o in objects)
    return len(objects), counts


def one_batch(window, count):
    """Constructs `count` Lazy widgets, lets them finish and reveal, then
    destroys them; returns how many were revealed."""
    finished = [0]

    def on_finished():
        finished[0] += 1

    widgets, containers = [], []
    for i in range(count):
        root = Box(Label(f"a{i}"), Box(Label("b"), Label("c")))
        fallback = QLabel("Loading…")
        lazy = Lazy(root, fallback, progress_callback, on_finished, window)
        widgets.append(lazy)
        containers.append(lazy.layout().itemAt(1).widget())
    run_until(lambda: finished[0] == count, 30)
    run_until(lambda: not any(c.isHidden() for c in containers), 30)
    revealed = sum(1 for c in containers if not c.isHidden())
    containers.clear()
    for widget in widgets:
        widget.deleteLater()
    widgets.clear()
    QCoreApplication.sendPostedEvents(None, QEvent.Type.DeferredDelete)
    return revealed


def lifecycle(window):
    batches = CYCLES // CYCLE_BATCH
    print(
        f"2. lifecycle: {CYCLES} construct/finish/reveal/destroy cycles in {batches} batches of {CYCLE_BATCH}"
    )
    record_type = "closure_record"
    rows = []  # plain integers, so that the sampling itself allocates little
    first_counts = last_counts = None
    revealed_total = 0
    start = time.perf_counter()
    for batch in range(batches):
        revealed_total += one_batch(window, CYCLE_BATCH)
        if batch + 1 >= WARMUP_BATCHES:
            total, counts = census()
            rows.append(
                (batch + 1, rss_kib(), total, sys.getallocatedblocks(), counts[record_type])
            )
            if first_counts is None:
                first_counts = counts
            last_counts = counts
            del counts
    elapsed = time.perf_counter() - start
    print(f"   {revealed_total} of {CYCLES} widgets revealed, {elapsed:.1f} s")
    print("   after batch   RSS (KiB)   gc objects   allocated blocks   closure records alive")
    step = max(1, len(rows) // 8)
    for number, rss, total, blocks, records in rows[::step] + (
        [rows[-1]] if (len(rows) - 1) % step else []
    ):
        print(f"   {number:11d}   {rss:9d}   {total:10d}   {blocks:16d}   {records:21d}")
    first, last = rows[0], rows[-1]
    cycles = (last[0] - first[0]) * CYCLE_BATCH
    growth = {
        name: last_counts[name] - first_counts[name]
        for name in set(first_counts) | set(last_counts)
        if last_counts[name] != first_counts[name]
    }
    rss_growth = last[1] - first[1]
    object_growth = last[2] - first[2]
    print(
        f"   growth after warm-up (batch {first[0]} -> {last[0]}, {cycles} cycles): "
        f"RSS {rss_growth:+d} KiB, gc objects {object_growth:+d}, allocated blocks {last[3] - first[3]:+d}"
    )
    if growth:
        shown = sorted(growth.items(), key=lambda item: -abs(item[1]))[:10]
        print(
            "   types whose count changed: "
            + ", ".join(f"{name} {delta:+d}" for name, delta in shown)
        )
    else:
        print("   no type changed its count")
    # A leak of one object per cycle would show as thousands here.
    return (
        revealed_total == CYCLES
        and abs(object_growth) < 100
        and last[4] == 0
        and rss_growth * 1024 < cycles * 16
    )


# -- 3. event-loop stall on the demo page ------------------------------------

STALL_RUNS = 5


def stall_once(window, layout):
    root, components = build_page(3000)
    steps = estimate_steps(root)
    probe = StallProbe()
    pauses = []
    gc_start = [0.0]

    def gc_callback(phase, info):
        if phase == "start":
            gc_start[0] = time.perf_counter()
        else:
            pauses.append(time.perf_counter() - gc_start[0])

    finished = []

    def on_finished():
        finished.append(time.perf_counter())

    gc.callbacks.append(gc_callback)
    try:
        start = time.perf_counter()
        lazy = Lazy(root, QLabel("Loading…"), None, on_finished, window)
        constructed = time.perf_counter() - start
        layout.addWidget(lazy)
        probe.start()
        run_until(lambda: bool(finished), 60)
        loading = time.perf_counter() - start
        loading_pauses = list(pauses)
        content = lazy.layout().itemAt(1).widget()
        run_until(content.isVisible, 10)
        probe.tick()  # closes the interval that the reveal took
        shown = time.perf_counter()
        run_until(lambda: time.perf_counter() - shown > 0.1, 10)  # the page settles
        probe.stop()
    finally:
        gc.callbacks.remove(gc_callback)
    lazy.deleteLater()
    QCoreApplication.sendPostedEvents(None, QEvent.Type.DeferredDelete)
    gaps = sorted(probe.between(0.0, finished[0]))
    return {
        "longest cpu": max(probe.cpu_between(0.0, finished[0])),
        "components": components,
        "steps": steps,
        "construct": constructed,
        "loading": loading,
        "longest": gaps[-1],
        "p99": gaps[int(len(gaps) * 0.99)],
        "median": statistics.median(gaps),
        "over": sum(1 for g in gaps if g > 0.016),
        "intervals": len(gaps),
        "gc": max(loading_pauses, default=0.0),
        "reveal": max(probe.between(finished[0]), default=0.0),
    }


def stall(window, layout):
    print(f"3. event-loop stall while the demo page loads ({STALL_RUNS} runs, 1 ms probe timer)")
    longest, longest_cpu = [], []
    for run in range(STALL_RUNS):
        r = stall_once(window, layout)
        longest.append(r["longest"])
        longest_cpu.append(r["longest cpu"])
        if run == 0:
            print(f"   page: {r['components']} components, {r['steps']} steps, chunk_per_tick 30")
        print(
            f"   run {run + 1}: construct {r['construct'] * 1e3:4.1f} ms, finished after {r['loading'] * 1e3:4.0f} ms;"
            f" loading stall longest {r['longest'] * 1e3:5.1f} ms ({r['longest cpu'] * 1e3:4.1f} ms CPU),"
            f" p99 {r['p99'] * 1e3:5.1f} ms,"
            f" median {r['median'] * 1e3:4.1f} ms, {r['over']}/{r['intervals']} over 16 ms,"
            f" longest GC pause {r['gc'] * 1e3:4.1f} ms; reveal stall {r['reveal'] * 1e3:5.1f} ms"
        )
    print(
        f"   longest loading stall over all runs: {max(longest) * 1e3:.1f} ms, median of the runs' longest: "
        f"{statistics.median(longest) * 1e3:.1f} ms; in CPU time of the GUI thread"
        f" {max(longest_cpu) * 1e3:.1f} and {statistics.median(longest_cpu) * 1e3:.1f} ms"
        " (goal: that median < 16 ms)"
    )
    return statistics.median(longest_cpu) < 0.016


def main():
    # As with the figures in bench/README.md: the stand-in's collector pacing
    # is on (an application's choice, off by default).
    pace_collection(True)
    print("garbage collector: paced by the render steps (tivok.material.pace_collection(True))")
    _, window, layout = shown_window()
    return summary(
        {
            "construction": construction(),
            "lifecycle": lifecycle(window),
            "stall": stall(window, layout),
        }
    )


if __name__ == "__main__":
    sys.exit(main())
