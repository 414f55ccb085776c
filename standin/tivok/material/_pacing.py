"""CPython's garbage collector, paced by the render steps, when the
application asks for it.

Pacing is off until the application calls ``pace_collection(True)``: the
collector's settings are process-wide, and a component library that changes
them unasked surprises the application that made them.  Off, the schedulers
call nothing of :mod:`gc` that changes a setting or runs a collection.

Why an application turns it on: a page of 100,000 components keeps some
400,000 objects alive, most of them the Python wrappers of its widgets and
layouts.  Left to itself, the collector examines all of them several times
while such a page loads: each full (generation 2) collection is one
uninterruptible pause of 100 to 300 ms, and a collection of generation 1
holds up to ten rounds of survivors of generation 0, some 20,000 objects or
15 to 25 ms.  Both are longer than a frame.

So, when it is on, while any
:class:`~tivok.material.component.RenderScheduler` has steps pending, the
pacer (one for the process):

* holds CPython's automatic collection back by setting the first threshold
  to :data:`HOLD` (``gc.isenabled()`` is left alone);
* runs the young collections itself, between two steps, when the
  application's thresholds say CPython would (generation 0 once its count
  exceeds the first threshold, generation 1 once its own count exceeds the
  second), and collects generation 1 early when waiting for one more round
  of generation 0 would make it cost more than half a turn's budget; a
  scheduler starts no collection it cannot afford in what is left of its
  turn and runs it first thing in the next;
* holds back the full collections only.  When the last scheduler has run
  out of steps, however its last turn ended (normally or by an exception),
  or is cancelled or destroyed, the application's thresholds are given
  back.  If a full collection was owed by then (the count of generation 2
  exceeds its threshold), it runs on the next turn of the event loop:
  after the context's ``finished``, which the last turn's report arms
  first, and so inside the pause an application leaves before it shows
  the page (``Lazy`` shows it 100 ms later), not inside that show.
  It is skipped if a full collection has happened in the meantime, if the
  collector is disabled by then, or if loading has started anew (its own
  end owes it again).
* gives the thresholds back at once, pages still loading or not, when the
  application turns pacing off or its event loop quits
  (``aboutToQuit``).

The application's choices win.  The pacer remembers the thresholds it set;
any other thresholds found while it holds are the application's, which then
keeps them (the pacing stops and gives nothing back until loading starts
anew).  A collector disabled with ``gc.disable()`` is never enabled, and no
collection runs while it is disabled; a first threshold of 0 (automatic
collection off) is left as it is.  CPython also skips a full collection
while fewer than a quarter of the objects in generation 2 are new since the
last one; Python cannot see that ratio, so the pacer counts a full
collection as owed whenever the count of generation 2 passes its threshold.
"""

import gc
import weakref

import shiboken6
from PySide6.QtCore import QCoreApplication, QElapsedTimer, QTimer

#: Share of a turn's budget a young collection may take.
SHARE = 0.5

#: The first threshold set while automatic collection is held back: the
#: largest the collector takes, so the count of generation 0 never passes it.
#: 0 would hold it back as well, but an application's own
#: ``gc.set_threshold(0)`` during a load could not be told from it.
HOLD = 2**31 - 1


class Claim:
    """A scheduler's share in the pacing: whether it holds one.  Apart from
    the scheduler, so that its destruction can still give the share back."""

    __slots__ = ("active",)

    def __init__(self) -> None:
        self.active = False


class CollectionPacer:
    """Holds back CPython's automatic collections while steps are pending,
    once the application has turned pacing on."""

    def __init__(self) -> None:
        self._clock = QElapsedTimer()
        self._clock.start()
        self._on = False
        self._claims = 0
        # The application's thresholds while held back, and those set instead.
        self._saved: tuple[int, int, int] | None = None
        self._held: tuple[int, int, int] | None = None
        self._young = 0  # objects moved into generation 1 since it was collected
        # Seconds a collection of generation 0 / 1 has taken per object.
        self._per_object: list[float | None] = [None, None]
        self._full_mark: int | None = None  # full collections so far, when one became owed
        self._owed: QTimer | None = None  # runs the owed full collection
        # The application whose aboutToQuit gives the thresholds back.
        self._quitting: weakref.ref[QCoreApplication] | None = None

    @property
    def on(self) -> bool:
        """Whether the application has turned pacing on."""
        return self._on

    @property
    def holding(self) -> bool:
        """True while automatic collection is held back."""
        return self._saved is not None

    def pace(self, on: bool) -> bool:
        """Turn pacing on or off; returns whether it was on."""
        was, self._on = self._on, on
        if on and not was and self._claims:
            self._hold()
        elif was and not on:
            self._give_back()
            self._forget_owed()
        return was

    def claim(self, claim: Claim) -> None:
        """A scheduler has steps pending (again)."""
        if claim.active:
            return
        claim.active = True
        self._claims += 1
        if self._claims == 1 and self._on:
            self._hold()

    def release(self, claim: Claim) -> None:
        """A scheduler has run out of steps, or is cancelled or destroyed."""
        if not claim.active:
            return
        claim.active = False
        self._claims -= 1
        if not self._claims and self._give_back():
            self._owe()

    def _hold(self) -> None:
        thresholds = gc.get_threshold()
        if thresholds[0] <= 0:
            return
        gc.set_threshold(HOLD, *thresholds[1:])
        # A full collection still owed would stall this load: its end owes it again.
        self._forget_owed()
        self._saved = thresholds
        self._held = gc.get_threshold()
        self._young = 0
        self._watch_quit()

    def _watch_quit(self) -> None:
        # An event loop that quits runs no more turns: the last step may
        # never come, so the quit itself gives the thresholds back.
        app = QCoreApplication.instance()
        if app is None or (self._quitting is not None and self._quitting() is app):
            return
        app.aboutToQuit.connect(self._give_back)
        self._quitting = weakref.ref(app)

    def _give_back(self) -> bool:
        """End the hold: the application's thresholds back, unless it set
        its own meanwhile.  Returns whether a full collection is owed."""
        saved, held = self._saved, self._held
        self._saved = self._held = None
        if saved is None or gc.get_threshold() != held:
            return False
        gc.set_threshold(*saved)
        return gc.get_count()[2] > saved[2]

    def _still_held(self) -> bool:
        # Thresholds the application set since the claim end the pacing
        # until loading starts anew.
        if gc.get_threshold() == self._held:
            return True
        self._saved = self._held = None
        return False

    @staticmethod
    def _full_collections() -> int:
        collections: int = gc.get_stats()[2]["collections"]
        return collections

    def _owe(self) -> None:
        # A zero timer started after the last turn's report fires after the
        # context's own, which emits `finished`: the owed collection then
        # falls in the pause before the page is shown.
        app = QCoreApplication.instance()
        if app is None:
            return
        timer = self._owed
        if timer is None or not shiboken6.isValid(timer):
            timer = self._owed = QTimer(app)
            timer.setSingleShot(True)
            timer.setInterval(0)
            timer.timeout.connect(self._collect_owed)
        self._full_mark = self._full_collections()
        timer.start()

    def _forget_owed(self) -> None:
        self._full_mark = None
        if self._owed is not None and shiboken6.isValid(self._owed):
            self._owed.stop()

    def _collect_owed(self) -> None:
        mark, self._full_mark = self._full_mark, None
        if mark is not None and gc.isenabled() and self._full_collections() == mark:
            gc.collect()

    def young_threshold(self) -> int | None:
        """The application's first threshold while collection is held back, else None."""
        saved = self._saved
        return None if saved is None else saved[0]

    def due(self, budget: float) -> float | None:
        """The cost in seconds of the young collection CPython would run now,
        or None when none is due.  A generation never collected yet costs
        infinity: its first collection may meet everything that survived
        since the process started (some 10 ms after PySide's imports), so it
        waits for the start of a turn."""
        saved = self._saved
        if saved is None:
            return None
        count = gc.get_count()
        if count[0] <= saved[0] or not gc.isenabled() or not self._still_held():
            return None
        generation, objects = self._plan(count, budget)
        per_object = self._per_object[generation]
        return float("inf") if per_object is None else objects * per_object

    def _plan(self, count: tuple[int, int, int], budget: float) -> tuple[int, int]:
        """The generation the next young collection examines, and how many
        objects it meets there (generation 1 also holds those that survived
        the rounds of generation 0 since it was last collected)."""
        generation = self._generation(count, budget)
        return generation, count[0] + (self._young if generation else 0)

    def _cost_per_object(self, generation: int) -> float | None:
        known = self._per_object
        return known[generation] if known[generation] is not None else known[0]

    def _generation(self, count: tuple[int, int, int], budget: float) -> int:
        saved = self._saved
        assert saved is not None
        if count[1] > saved[1]:
            return 1
        per_object = self._cost_per_object(1)
        if per_object is not None:
            # One more round of generation 0 first would make this too big.
            if (self._young + count[0] + saved[0]) * per_object > budget * SHARE:
                return 1
        return 0

    def collect(self, budget: float) -> None:
        """Run the young collection that :meth:`due` announced."""
        count = gc.get_count()
        generation, objects = self._plan(count, budget)
        started = self._clock.nsecsElapsed()
        gc.collect(generation)
        cost = (self._clock.nsecsElapsed() - started) * 1e-9
        self._young = 0 if generation else self._young + count[0]
        if objects > 0:
            sample = cost / objects
            known = self._per_object[generation]
            self._per_object[generation] = (
                sample if known is None else known + 0.25 * (sample - known)
            )


pacer = CollectionPacer()


def pace_collection(on: bool) -> bool:
    """Pace CPython's garbage collector by the render steps (``True``) or
    leave it alone (``False``, the default); returns whether it was on.

    On, automatic collection is held back while any scheduler has steps
    pending, the young collections run between steps, a full collection owed
    runs right after the load's ``finished`` (before a page shown later),
    and the application's thresholds come back when the last scheduler is
    done, cancelled or destroyed, or the event loop quits.  Turning it off
    gives them back at once.  Worth it for pages of tens of thousands of
    components, whose full collections would each stall the window for
    longer than a frame while they load.
    """
    if not isinstance(on, bool):
        raise TypeError(f"pace_collection() takes a bool, not {type(on).__name__}")
    return pacer.pace(on)
