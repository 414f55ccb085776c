"""A page of many components, loaded through ``tivok.lazy.Lazy``.

The page (``--components N``, about 3,000 by default; tabs of a grid of
cards, a masonry of bricks and a stack of sections, every container kind of
``tivok.material`` among them) is rendered step by step
behind a fallback that shows "Loading…" and a progress bar fed by
``onProgress``; when every step is done the fallback goes and the page
appears.  The demo measures how long construction, loading and the reveal
take and how long the event loop was kept from running while loading.

With a display it opens a window; without one (neither ``DISPLAY`` nor
``WAYLAND_DISPLAY`` set), or with ``--offscreen``, it runs on Qt's offscreen
platform.  Either way it draws a text progress bar in the terminal, saves a
screenshot of the loading state and one of the revealed page, prints its
figures and exits once the page is shown (in a window, after a short pause,
unless ``--stay`` keeps it open).

Run it with ``python -m tivok.demo`` (``make demo``); ``--help`` lists the
options.
"""

import argparse
import gc
import os
import sys
import time
from pathlib import Path

PAGE_TABS = ("Cards", "Masonry", "Sections")


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="python -m tivok.demo",
        description=(
            "Load a page of many tivok.material components through "
            "tivok.lazy.Lazy, show the loading progress, save screenshots and "
            "print timings.  Without a display (no DISPLAY or WAYLAND_DISPLAY) "
            "the demo runs on Qt's offscreen platform."
        ),
    )
    parser.add_argument(
        "--offscreen",
        action="store_true",
        help="use Qt's offscreen platform even when a display is available",
    )
    parser.add_argument(
        "--stay",
        action="store_true",
        help="keep the window open after the reveal until it is closed (windowed mode only)",
    )
    parser.add_argument(
        "--pause",
        type=float,
        default=2.0,
        metavar="SECONDS",
        help="in windowed mode, how long the revealed page stays on screen before the demo exits (default: 2)",
    )
    parser.add_argument(
        "--components",
        type=int,
        default=3000,
        metavar="N",
        help="build a page of about N components, every container kind among them (default: 3000)",
    )
    parser.add_argument(
        "--output",
        type=Path,
        default=Path("demo-output"),
        metavar="DIR",
        help="directory for the screenshots loading.png and revealed.png (default: demo-output)",
    )
    parser.add_argument(
        "--timeout",
        type=float,
        default=120.0,
        metavar="SECONDS",
        help="give up (exit status 1) when the page is not shown after this long (default: 120)",
    )
    arguments = parser.parse_args(argv)
    if arguments.components < 1:
        parser.error("--components must be at least 1")
    return arguments


def choose_platform(offscreen):
    """Picks Qt's platform; must run before PySide6 is imported."""
    has_display = bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))
    if offscreen or not has_display:
        os.environ["QT_QPA_PLATFORM"] = "offscreen"


def build_page(components=3000):
    """The component tree of a page of about ``components`` components that
    uses every container kind, and the exact number of components in it.

    A title, then tabs of cards in a grid, bricks of uneven height in a
    masonry, and a stack of sections, each a grid of small papers and a
    collapsed detail; every tab scrolls."""
    from tivok.material import (
        Box,
        Collapse,
        Container,
        Grid,
        Label,
        Masonry,
        Paper,
        Scrollbar,
        Section,
        Stack,
        Tab,
        Tabs,
    )

    share = max(components - 13, 3) / 3  # 13 for the frame: title, tabs, scroll areas
    cards = max(1, round(share / 3))  # Paper + 2 Labels
    bricks = max(1, round(share / 3))  # Box + 2 Labels
    sections = max(1, round(share / 17))  # Section + Grid + 6 (Paper + Label) + Collapse + 2 Labels
    card_tab = Tab(
        Scrollbar(
            Grid(
                *(
                    Paper(Label(f"Card {i + 1}"), Label(f"{(i * 37) % 1000} units"), padding=8)
                    for i in range(cards)
                ),
                columns=6,
            )
        ),
        title=PAGE_TABS[0],
    )
    masonry_tab = Tab(
        Scrollbar(
            Masonry(
                *(
                    Box(Label(f"Brick {i + 1}"), Label("\n".join(["line"] * (1 + i % 4))))
                    for i in range(bricks)
                ),
                columns=4,
            )
        ),
        title=PAGE_TABS[1],
    )
    section_tab = Tab(
        Scrollbar(
            Stack(
                *(
                    Section(
                        Grid(
                            *(Paper(Label(f"Item {s + 1}.{k + 1}"), padding=4) for k in range(6)),
                            columns=6,
                        ),
                        Collapse(Label(f"Notes on section {s + 1}"), Label("…"), title="Details"),
                        title=f"Section {s + 1}",
                    )
                    for s in range(sections)
                )
            )
        ),
        title=PAGE_TABS[2],
    )
    root = Container(
        Paper(Label("tivok.lazy demo: a page rendered step by step"), padding=8),
        Tabs(card_tab, masonry_tab, section_tab),
        padding=8,
    )
    return root, count_components(root)


def count_components(node):
    count, pending = 0, [node]
    while pending:
        item = pending.pop()
        count += 1
        pending.extend(getattr(item, "_children", ()))
    return count


class TextProgress:
    """A progress bar in the terminal: redrawn in place on a terminal, one
    line per tenth otherwise (when the output goes to a file or a pipe)."""

    WIDTH = 40

    def __init__(self, stream):
        self.stream = stream
        self.tty = stream.isatty()
        self.shown = -1

    def update(self, done, total):
        if total <= 0:
            return
        fraction = min(done / total, 1.0)
        step = int(fraction * 100) if self.tty else int(fraction * 10) * 10
        if step == self.shown:
            return
        self.shown = step
        filled = int(fraction * self.WIDTH)
        bar = "#" * filled + "." * (self.WIDTH - filled)
        line = f"loading [{bar}] {done:>5}/{total} {int(fraction * 100):3d}%"
        if self.tty:
            self.stream.write("\r" + line + ("\n" if done >= total else ""))
        else:
            self.stream.write(line + "\n")
        self.stream.flush()


class StallProbe:
    """Measures how long the event loop goes without running a timer: the
    demo's probe, which the benchmarks use too.

    While the probe runs (:meth:`start` to :meth:`stop`), a 1 ms precise
    timer calls :meth:`tick`; the gap between two ticks is the time the loop
    spent elsewhere.  Every gap is kept with the time it ended, so that any
    stretch can be asked for (:meth:`between`), and with the CPU time this
    thread spent in it (:meth:`cpu_between`), which other processes on a
    busy machine do not inflate.  :meth:`skip` forgets the
    time since the last tick, for pauses the caller makes itself (taking a
    screenshot); :meth:`mark` does so too and starts a named phase (loading,
    revealing), whose gaps and longest garbage collection :meth:`summary`
    reports."""

    FRAME = 0.016

    def __init__(self):
        # PySide6 is imported once the demo has chosen the Qt platform.
        from PySide6.QtCore import Qt, QTimer

        self.gaps = []  # (end time, gap, CPU time of this thread in the gap)
        self.last = None
        self.last_cpu = None
        self.timer = QTimer()
        self.timer.setTimerType(Qt.TimerType.PreciseTimer)
        self.timer.setInterval(1)
        self.timer.timeout.connect(self.tick)
        self.phase = None
        self.phases = {}  # name: [start, end]
        self.gc_pauses = {}
        self.gc_start = None

    def tick(self):
        now, cpu = time.perf_counter(), time.thread_time()
        if self.last is not None:
            self.gaps.append((now, now - self.last, cpu - self.last_cpu))
        self.last, self.last_cpu = now, cpu

    def start(self):
        self.gaps.clear()
        self.skip()
        self.timer.start()

    def stop(self):
        self.timer.stop()
        self._end_phase(time.perf_counter())

    def skip(self):
        self.last, self.last_cpu = time.perf_counter(), time.thread_time()

    def between(self, start, end=float("inf")):
        """The gaps that ended after ``start`` and by ``end``."""
        return [gap for at, gap, _ in self.gaps if start < at <= end]

    def cpu_between(self, start, end=float("inf")):
        """The CPU time spent in each of those gaps."""
        return [cpu for at, _, cpu in self.gaps if start < at <= end]

    def mark(self, phase):
        self.skip()
        self._end_phase(self.last)
        self.phase = phase
        self.phases[phase] = [self.last, float("inf")]

    def _end_phase(self, now):
        if self.phase is not None:
            self.phases[self.phase][1] = now
            self.phase = None

    def collection(self, phase, info):
        """A `gc.callbacks` entry: the longest collection per phase, to tell
        the interpreter's pauses from the rendering's."""
        now = time.perf_counter()
        if phase == "start":
            self.gc_start = now
        elif self.phase is not None and self.gc_start is not None:
            self.gc_pauses[self.phase] = max(
                self.gc_pauses.get(self.phase, 0.0), now - self.gc_start
            )

    def summary(self, phase):
        gaps = self.between(*self.phases.get(phase, (0.0, 0.0)))
        over = sum(1 for gap in gaps if gap > self.FRAME)
        gc_pause = self.gc_pauses.get(phase, 0.0)
        return (
            f"{max(gaps, default=0.0) * 1e3:8.1f} ms  ({len(gaps)} probe "
            f"intervals, {over} over 16 ms; longest GC pause {gc_pause * 1e3:.1f} ms)"
        )


def run(arguments):
    choose_platform(arguments.offscreen)

    from PySide6.QtCore import QEvent, QObject, Qt, QTimer, qInstallMessageHandler
    from PySide6.QtGui import QFont, QGuiApplication
    from PySide6.QtWidgets import QApplication, QLabel, QProgressBar, QVBoxLayout, QWidget

    from tivok.lazy import Lazy, estimate_steps
    from tivok.material import pace_collection

    def qt_message(kind, context, message):
        # The offscreen platform says this for every new top-level widget.
        if "does not support propagateSizeHints" not in message:
            print(message, file=sys.stderr)

    qInstallMessageHandler(qt_message)
    app = QApplication.instance() or QApplication(sys.argv[:1])
    headless = QGuiApplication.platformName() in ("offscreen", "minimal")
    terminal = TextProgress(sys.stdout)

    def say(text=""):
        print(text, flush=True)

    build_start = time.perf_counter()
    root, components = build_page(arguments.components)
    build_seconds = time.perf_counter() - build_start
    total_steps = estimate_steps(root)
    mode = "headless" if headless else "windowed"
    say(f"platform: {QGuiApplication.platformName()} ({mode})")
    say(
        f"page: {components} components, {total_steps} render steps (tree built in {build_seconds * 1e3:.1f} ms)"
    )
    # Pacing is the application's choice; the demo makes it, as a big page
    # would, and says so.
    pace_collection(True)
    say("garbage collector: paced by the render steps (tivok.material.pace_collection(True))")

    window = QWidget()
    window.setWindowTitle("tivok.lazy demo")
    window.resize(1100, 760)
    window_layout = QVBoxLayout(window)
    window_layout.addWidget(QLabel(f"A page of {components} components, loaded by tivok.lazy.Lazy"))

    fallback = QWidget()
    fallback_layout = QVBoxLayout(fallback)
    loading = QLabel("Loading…")
    font = QFont(loading.font())
    font.setPointSize(font.pointSize() * 2)
    loading.setFont(font)
    loading.setAlignment(Qt.AlignmentFlag.AlignCenter)
    bar = QProgressBar()
    bar.setRange(0, max(total_steps, 1))
    bar.setFormat("%v / %m steps (%p%)")
    fallback_layout.addStretch(1)
    fallback_layout.addWidget(loading)
    fallback_layout.addWidget(bar)
    fallback_layout.addStretch(2)

    arguments.output.mkdir(parents=True, exist_ok=True)
    times = {}
    shots = {}
    probe = StallProbe()
    gc.callbacks.append(probe.collection)

    def screenshot(name):
        path = arguments.output / name
        window.grab().save(str(path))
        probe.skip()
        shots[name] = path

    def on_progress(done, total):
        # progressChanged comes at most once per event-loop turn, so the bar
        # can take every report (it repaints at once when its value changes).
        bar.setValue(done)
        terminal.update(done, total)
        if "loading.png" not in shots and done * 3 >= total:
            screenshot("loading.png")

    def on_finished():
        times["finished"] = time.perf_counter()
        probe.mark("reveal")

    window.show()
    app.processEvents()  # the window is on screen before loading starts
    probe.start()

    construct_start = time.perf_counter()
    lazy = Lazy(root, fallback, on_progress, on_finished, window)
    construct_end = time.perf_counter()
    window_layout.addWidget(lazy, 1)
    probe.mark("loading")

    content = lazy.layout().itemAt(lazy.layout().count() - 1).widget()

    class Watch(QObject):
        """Notes when the page is shown, and ends the demo when the user
        closes the window early."""

        def eventFilter(self, watched, event):
            if watched is content and event.type() == QEvent.Type.Show and "revealed" not in times:
                # Sent once the page and all its widgets have been shown.
                times["revealed"] = time.perf_counter()
                # Let the page lay itself out and paint before the picture.
                QTimer.singleShot(200, after_reveal)
            elif watched is window and event.type() == QEvent.Type.Close:
                app.quit()
            return False

    watch = Watch()
    content.installEventFilter(watch)
    window.installEventFilter(watch)

    def after_reveal():
        probe.stop()
        gc.callbacks.remove(probe.collection)
        screenshot("revealed.png")
        report()
        if headless:
            app.quit()
        elif arguments.stay:
            say("--stay: close the window to exit")
        else:
            QTimer.singleShot(int(arguments.pause * 1000), app.quit)

    def give_up():
        if "revealed" not in times:
            say(f"\nthe page was not shown within {arguments.timeout:g} s")
            app.exit(1)

    def report():
        def ms(seconds):
            return f"{seconds * 1e3:8.1f} ms"

        finished = times.get("finished")
        revealed = times["revealed"]
        say()
        say(f"construction of Lazy:            {ms(construct_end - construct_start)}")
        if finished is not None:
            say(
                f"finished after:                  {ms(finished - construct_start)}  (from the start of construction)"
            )
            say(
                f"page shown after:                {ms(revealed - construct_start)}"
                f"  ({(revealed - finished) * 1e3:.1f} ms after finished: the 100 ms delay, or"
                " what loading left for after it if that takes longer, then Qt shows the page's widgets)"
            )
        else:
            say(
                f"page shown after:                {ms(revealed - construct_start)}  (finished was not reported)"
            )
        say(f"longest event-loop stall, loading:  {probe.summary('loading')}")
        say(f"longest event-loop stall, reveal:   {probe.summary('reveal')}")
        say(f"widgets in the page:             {len(content.findChildren(QWidget)):8d}")
        say(f"screenshots:                     {', '.join(str(path) for path in shots.values())}")

    QTimer.singleShot(int(arguments.timeout * 1000), give_up)
    return app.exec()


def main(argv=None):
    arguments = parse_arguments(sys.argv[1:] if argv is None else argv)
    return run(arguments)


if __name__ == "__main__":
    sys.exit(main())
