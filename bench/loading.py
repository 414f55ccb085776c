"""Loading and reveal of big pages through tivok.lazy.Lazy, against Qt's floor.

For pages of about 1,000, 10,000 and 100,000 components (tivok.demo's page,
every container kind), in a shown window on the current Qt platform, with a
1 ms precise probe timer measuring how long the event loop goes without
running it:

- Lazy: the page loads through `Lazy` with the README's progress bar
  (`onProgress=lambda done, total: bar.setValue(done)`); reported are the
  longest loading stall, the number of probe gaps over 16 ms, the loading
  time (construction to `finished`), the reveal stall (the longest gap from
  the one in which the page is shown until it has been painted), the time
  from construction until the page is shown, and when the full garbage
  collections after `finished` ran: in the 100 ms before the reveal, or
  inside it.
- one go: the same tree rendered at once (`renderSync`, no scheduler) into a
  hidden frame, until the events the rendering posted have been handled (Qt
  asks to polish every new widget and to lay out every new layout on the
  next turn of the event loop, which a Lazy widget does between its turns);
  loading / one go must stay within 1.3.
- floor: the same widget tree built directly with Qt (bench/_qt_tree.py, no
  components, no scheduler) in a hidden frame, then shown in one go and
  measured like the reveal; reveal / floor must stay within 1.2, and at
  the biggest size, where the stand-in owes a full collection after
  loading, within 1.0: the reveal costs no more than Qt's own show.

The three run in alternating order, several rounds per size (fewer for the
big page); best and median are printed.  The first page of the biggest
size in a process stalls its loading once or twice for as long as PySide
takes to grow its table of wrappers (section 4): a warm-up round of that
size comes first, and its figures are printed apart, not counted against
the bounds.  Stalls, times and ratios are given in wall-clock time and,
in brackets, in CPU time of the GUI thread (the probe's gaps in the
thread's own time), which other processes on the machine do not inflate:
the bounds hold the CPU times, so that a busy machine makes the figures
scatter, not the benchmark fail.  Then the progress cost:
the demo page (3,000 components) loaded with and without `bar.setValue` as
the progress callback, alternating, must differ by under 5 % in CPU time
(the median of the paired ratios); the CPU time spent inside the callback
is printed beside it, a steadier measure of the same cost.  Then a profile
of the floor's reveal: the same show split into the steps Qt takes
(polish, layout activation, show events, first paint), each done
explicitly and timed, at every size.  Last, the binding's own floor for
the first big page of a process (bench/_wrapper_table.py): QObjects created
one at a time in a fresh process, and the creations that stall because
PySide's table of wrappers rehashes.
"""

import gc
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
sys.path.insert(0, str(Path(__file__).resolve().parent))

import shiboken6
from PySide6.QtCore import QCoreApplication, QEvent, QObject, QTimer
from PySide6.QtWidgets import QApplication, QFrame, QProgressBar, QVBoxLayout, QWidget

import _qt_tree
from _window import run_until, shown_window, summary
from tivok.demo import StallProbe as Probe
from tivok.demo import build_page
from tivok.lazy import Lazy, estimate_steps
from tivok.material import pace_collection

SIZES = {1_000: 9, 10_000: 5, 100_000: 3}  # components: rounds
FRAME = 0.016
REVEAL_BOUND = 1.2  # reveal / floor
BIGGEST_REVEAL_BOUND = 1.0  # the same at the biggest size
SETTLE = 0.3  # seconds the page is watched after it is shown


def run_for(seconds):
    end = time.perf_counter() + seconds
    run_until(lambda: time.perf_counter() > end, seconds + 60)


def dispose(widget):
    widget.setParent(None)
    shiboken6.delete(widget)
    QCoreApplication.sendPostedEvents(None, QEvent.Type.DeferredDelete)
    gc.collect()


class ShowWatch(QObject):
    """Notes when `widget` is first shown: Qt sends the show event inside
    the show, once the widgets below it are shown."""

    def __init__(self, widget):
        super().__init__()
        self.at = None
        widget.installEventFilter(self)

    def eventFilter(self, watched, event):
        if event.type() == QEvent.Type.Show and self.at is None:
            self.at = time.perf_counter()
        return False


def watch_show(probe, content):
    """Waits until `content` is shown and the page has settled; returns the
    reveal stall (the longest gap from the one the show ran in) in wall-clock
    and in CPU time, when the page was first shown (the probe's first tick
    after it became visible) and when the gap of the show began."""
    watch = ShowWatch(content)
    run_until(content.isVisible, 120)
    visible_at = [None]

    def first_tick():
        if visible_at[0] is None:
            visible_at[0] = time.perf_counter()

    probe.timer.timeout.connect(first_tick)
    run_for(SETTLE)
    probe.timer.timeout.disconnect(first_tick)
    content.removeEventFilter(watch)
    gaps = [(at, gap, cpu) for at, gap, cpu in probe.gaps if at > watch.at]
    stall = max((gap for _, gap, _ in gaps), default=0.0)
    stall_cpu = max((cpu for _, _, cpu in gaps), default=0.0)
    began = gaps[0][0] - gaps[0][1] if gaps else watch.at
    return stall, stall_cpu, visible_at[0], began


class FullCollections:
    """The full garbage collections while it is on, as (start, end)."""

    def __init__(self):
        self.runs = []

    def __enter__(self):
        gc.callbacks.append(self._note)
        return self

    def __exit__(self, *exc):
        gc.callbacks.remove(self._note)

    def _note(self, phase, info):
        if info["generation"] != 2:
            return
        if phase == "start":
            self.runs.append((time.perf_counter(), None))
        elif self.runs:
            self.runs[-1] = (self.runs[-1][0], time.perf_counter())


def lazy_run(window, layout, components, with_bar=True):
    root, _ = build_page(components)
    probe = Probe()
    fallback = QWidget()
    bar = QProgressBar(fallback)
    bar.setRange(0, max(estimate_steps(root), 1))
    QVBoxLayout(fallback).addWidget(bar)
    finished = []
    in_progress = [0.0]  # CPU time spent inside the progress callback

    def on_progress(done, total):
        started = time.thread_time()
        bar.setValue(done)
        in_progress[0] += time.thread_time() - started

    def on_finished():
        finished.append(time.perf_counter())
        finished.append(time.thread_time())

    gc.collect()
    probe.start()
    with FullCollections() as full:
        start = time.perf_counter()
        cpu_start = time.thread_time()
        lazy = Lazy(root, fallback, on_progress if with_bar else None, on_finished, window)
        layout.addWidget(lazy)
        content = lazy.layout().itemAt(lazy.layout().count() - 1).widget()
        run_until(lambda: finished, 600)
        reveal, reveal_cpu, shown, reveal_began = watch_show(probe, content)
    loading = probe.between(start, finished[0])
    loading_cpu = probe.cpu_between(start, finished[0])
    probe.stop()
    dispose(lazy)
    after = [(begin, end) for begin, end in full.runs if begin >= finished[0]]
    return {
        "stall": max(loading, default=0.0),
        "stall cpu": max(loading_cpu, default=0.0),
        "over": sum(1 for gap in loading if gap > FRAME),
        "loading": finished[0] - start,
        "loading cpu": finished[1] - cpu_start,
        "progress cpu": in_progress[0],
        "reveal": reveal,
        "reveal cpu": reveal_cpu,
        "shown": shown - start,
        "pause": reveal_began - finished[0],
        # Full collections after finished: before the reveal's gap began, or in it.
        "gc before reveal": [end - begin for begin, end in after if end <= reveal_began],
        "gc in reveal": [end - begin for begin, end in after if end > reveal_began],
    }


def one_go_run(window, components):
    root, _ = build_page(components)
    frame = QFrame(window)
    frame.setVisible(False)
    gc.collect()
    start, cpu_start = time.perf_counter(), time.thread_time()
    QVBoxLayout(frame).addWidget(root.renderSync(None, frame))
    QCoreApplication.sendPostedEvents()
    elapsed, cpu = time.perf_counter() - start, time.thread_time() - cpu_start
    dispose(frame)
    return elapsed, cpu


def floor_run(window, layout, components):
    root, _ = build_page(components)
    frame = QFrame(window)
    frame_layout = QVBoxLayout(frame)
    frame_layout.setContentsMargins(0, 0, 0, 0)
    frame.setVisible(False)
    frame_layout.addWidget(_qt_tree.build(root, frame))
    layout.addWidget(frame)
    probe = Probe()
    gc.collect()
    run_for(0.05)
    probe.start()
    run_for(0.02)
    QTimer.singleShot(0, lambda: frame.setVisible(True))
    reveal, reveal_cpu, _, _ = watch_show(probe, frame)
    probe.stop()
    dispose(frame)
    return reveal, reveal_cpu


def fmt(values, unit=1e3, digits=1):
    return f"{min(values) * unit:.{digits}f} / {statistics.median(values) * unit:.{digits}f}"


def verdict(ok):
    return "ok" if ok else "MISSED"


def sizes(window, layout):
    biggest = max(SIZES)
    print("1. loading and reveal through Lazy, against one-go rendering and Qt's floor")
    print(f"   platform {QApplication.platformName()}; per size best / median of the rounds, in ms")
    print(
        "   wall-clock time, and in brackets CPU time of the GUI thread, which other processes on"
        " the machine do not inflate"
    )
    print(
        "   bounds, on the medians of the CPU times: loading stall < 16 ms, loading <= 1.3 x one go,"
        f" reveal <= {REVEAL_BOUND} x floor ({BIGGEST_REVEAL_BOUND} x at {biggest:,} components)"
    )
    header = (
        "   components | rounds | longest loading stall | gaps > 16 ms | loading | one go | loading/one go"
        " | reveal stall | floor | reveal/floor | shown after"
    )
    print(header)
    ok = True
    for components, rounds in SIZES.items():
        warm_up = lazy_run(window, layout, components) if components == biggest else None
        runs, one_go, floor = [], [], []
        for round_number in range(rounds):
            order = ("lazy", "one go", "floor")
            if round_number % 2:
                order = order[::-1]
            for kind in order:
                if kind == "lazy":
                    runs.append(lazy_run(window, layout, components))
                elif kind == "one go":
                    one_go.append(one_go_run(window, components))
                else:
                    floor.append(floor_run(window, layout, components))
        load_ratio = [r["loading"] / g for r, (g, _) in zip(runs, one_go)]
        cpu_ratio = [r["loading cpu"] / c for r, (_, c) in zip(runs, one_go)]
        reveals = [r["reveal"] for r in runs]
        reveals_cpu = [r["reveal cpu"] for r in runs]
        reveal_ratio = [r / f for r, (f, _) in zip(reveals, floor)]
        reveal_cpu_ratio = [r / f for r, (_, f) in zip(reveals_cpu, floor)]
        stalls = [r["stall"] for r in runs]
        stalls_cpu = [r["stall cpu"] for r in runs]
        _, count = build_page(components)
        print(
            f"   {count:10d} | {rounds:6d} | {fmt(stalls)} ({fmt(stalls_cpu)})"
            f" | {min(r['over'] for r in runs):3d} / {statistics.median(r['over'] for r in runs):<4g}"
            f" | {fmt([r['loading'] for r in runs], digits=0)} | {fmt([g for g, _ in one_go], digits=0)}"
            f" | {fmt(load_ratio, 1, 2)} ({fmt(cpu_ratio, 1, 2)}) | {fmt(reveals)} ({fmt(reveals_cpu)})"
            f" | {fmt([f for f, _ in floor])} ({fmt([c for _, c in floor])})"
            f" | {fmt(reveal_ratio, 1, 2)} ({fmt(reveal_cpu_ratio, 1, 2)})"
            f" | {fmt([r['shown'] for r in runs], digits=0)}"
        )
        reveal_bound = BIGGEST_REVEAL_BOUND if components == biggest else REVEAL_BOUND
        reveal_ok = statistics.median(reveal_cpu_ratio) <= reveal_bound
        if warm_up is not None:
            print(
                f"   {'':10s}   first page of this size in the process (a warm-up round before"
                f" those counted above): stall {warm_up['stall'] * 1e3:.1f} ms"
                f" ({warm_up['stall cpu'] * 1e3:.1f} ms CPU), {warm_up['over']} gaps > 16 ms,"
                f" loading {warm_up['loading'] * 1e3:.0f} ms"
            )
            before = [gc for r in runs for gc in r["gc before reveal"]]
            inside = [gc for r in runs for gc in r["gc in reveal"]]
            print(
                f"   {'':10s}   from finished to the reveal: {fmt([r['pause'] for r in runs], digits=0)} ms"
                " (Lazy waits 100 ms; the stand-in runs what loading left in that pause: the measuring"
                " of containers too big for a turn, and an owed full collection)"
            )
            print(
                f"   {'':10s}   full collections after finished: {len(before)} before the reveal"
                f" ({fmt(before) if before else 'none'} ms), {len(inside)} inside it"
                f" ({fmt(inside) if inside else 'none'} ms), over the {rounds} rounds"
            )
            print(
                f"   {'':10s}   reveal {fmt(reveals_cpu)} ms of CPU time against Qt's own show of"
                f" the same tree {fmt([c for _, c in floor])} ms: {statistics.median(reveal_cpu_ratio):.2f} x"
                f" (median of the rounds' ratios; wall-clock {statistics.median(reveal_ratio):.2f} x),"
                f" goal at most {reveal_bound:.1f} x: {verdict(reveal_ok)}"
            )
        ok &= (
            statistics.median(stalls_cpu) < FRAME
            and statistics.median(cpu_ratio) <= 1.3
            and reveal_ok
        )
    return ok


PROGRESS_ROUNDS = 15


def progress_cost(window, layout):
    print("2. cost of the README's progress bar on the demo page (3,000 components)")
    with_bar, without, shares = [], [], []
    for round_number in range(PROGRESS_ROUNDS):
        for bar in (True, False) if round_number % 2 == 0 else (False, True):
            run = lazy_run(window, layout, 3000, with_bar=bar)
            (with_bar if bar else without).append(run["loading cpu"])
            if bar:
                shares.append(run["progress cpu"] / run["loading cpu"])
    ratios = [a / b for a, b in zip(with_bar, without)]
    print(
        f"   CPU time of the loading with bar.setValue {fmt(with_bar, digits=0)} ms,"
        f" without {fmt(without, digits=0)} ms"
        f" (best / median of {PROGRESS_ROUNDS}); ratio median {statistics.median(ratios):.3f}"
        f" (lowest {min(ratios):.3f}); goal < 1.05"
    )
    print(
        f"   time inside the callback itself: {statistics.median(shares) * 100:.1f} % of the loading"
        f" (median; highest {max(shares) * 100:.1f} %)"
    )
    return statistics.median(ratios) < 1.05


WRAPPERS = 250_000


def wrapper_table():
    print(
        f"4. the binding's own floor: {WRAPPERS:,} QObjects created one at a time in a fresh process"
    )
    result = subprocess.run(
        [sys.executable, str(Path(__file__).resolve().parent / "_wrapper_table.py"), str(WRAPPERS)],
        capture_output=True,
        text=True,
        check=True,
    )
    slow = json.loads(result.stdout)
    print(
        "   creations over 2 ms (objects alive: ms): "
        + ", ".join(f"{index:,}: {took * 1e3:.1f}" for index, took in slow)
    )
    print(
        "   each is PySide's table of wrappers rehashing every entry at once; a page of 100,000"
        " components holds over 200,000 entries"
    )


def reveal_profile(window, layout):
    print("3. where Qt's reveal goes: the floor's show split into its parts, ms (one run per size)")
    print(
        "   components | widgets | polish | layouts | show events | first paint | total | total per 1,000 widgets"
    )
    for components in SIZES:
        root, count = build_page(components)
        frame = QFrame(window)
        QVBoxLayout(frame).setContentsMargins(0, 0, 0, 0)
        frame.setVisible(False)
        frame.layout().addWidget(_qt_tree.build(root, frame))
        layout.addWidget(frame)
        widgets = frame.findChildren(QWidget)
        gc.collect()
        run_for(0.05)
        times = []
        start = time.perf_counter()
        for widget in widgets:
            widget.ensurePolished()
        times.append(time.perf_counter())
        frame.layout().activate()
        for widget in widgets:
            own = widget.layout()
            if own is not None:
                own.activate()
        times.append(time.perf_counter())
        frame.setVisible(True)
        times.append(time.perf_counter())
        frame.repaint()
        QCoreApplication.processEvents()
        times.append(time.perf_counter())
        parts = [b - a for a, b in zip([start] + times, times)]
        total = times[-1] - start
        print(
            f"   {count:10d} | {len(widgets):7d} | "
            + " | ".join(f"{p * 1e3:7.1f}" for p in parts)
            + f" | {total * 1e3:7.1f} | {total * 1e6 / len(widgets):7.2f}"
        )
        dispose(frame)


def main(argv):
    # As with the figures in bench/README.md: the stand-in's collector pacing
    # is on (an application's choice, off by default).
    pace_collection(True)
    print("garbage collector: paced by the render steps (tivok.material.pace_collection(True))")
    # Sizes given on the command line replace the default ones (for a quick look).
    if argv:
        chosen = {int(size): SIZES.get(int(size), 2) for size in argv}
        SIZES.clear()
        SIZES.update(chosen)
    _, window, layout = shown_window()
    results = {"sizes": sizes(window, layout), "progress": progress_cost(window, layout)}
    reveal_profile(window, layout)
    wrapper_table()
    return summary(results)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
