"""CPython's garbage collector, paced by the render steps.

A page of 100,000 components keeps some 400,000 objects alive, most of them
the Python wrappers of its widgets and layouts.  Left to itself, the
collector examines all of them several times while such a page loads: each
full (generation 2) collection is one uninterruptible pause of 100 to 300 ms,
and a collection of generation 1 holds up to ten rounds of survivors of
generation 0, some 20,000 objects or 15 to 25 ms.  Both are longer than a
frame.

So while any :class:`~tivok.material.component.RenderScheduler` has steps
pending, the pacer (one for the process):

* turns CPython's automatic collection off by setting the first threshold
  to 0 (``gc.isenabled()`` is left alone);
* runs the young collections itself, between two steps, when the user's
  thresholds say CPython would (generation 0 once its count exceeds the
  first threshold, generation 1 once its own count exceeds the second),
  and collects generation 1 early when waiting for one more round of
  generation 0 would make it cost more than half a turn's budget; a
  scheduler starts no collection it cannot afford in what is left of its
  turn and runs it first thing in the next;
* holds back the full collections only.  When the last scheduler has run
  its last step (or is cancelled or destroyed), the user's thresholds are
  restored.  If a full collection was owed by then (the count of generation
  2 exceeds its threshold), generation 0 is collected once more, so that
  automatic collection does not start the owed one at the next allocations,
  and the full collection runs when a page root still hidden at that time
  (a widget rendered from outside the schedulers' turns) is first shown:
  the reveal of a loaded page freezes the window anyway, and the
  collection is part of that show.  It is skipped if a full collection has
  happened in the meantime, or if the collector is disabled by then.  A
  page never shown, or shown while it loaded, gets its full collection
  from CPython as usual, the thresholds being back.

The user's choices win: a collector disabled with ``gc.disable()`` is never
enabled, and no collection runs while it is disabled; thresholds the user
sets while a page loads are kept (the pacer then stops at once and restores
nothing); a first threshold of 0 (automatic collection off) is left as it
is.  CPython also skips a full collection while fewer than a quarter of the
objects in generation 2 are new since the last one; Python cannot see that
ratio, so the pacer counts a full collection as owed whenever the count of
generation 2 passes its threshold.
"""

import gc

import shiboken6
from PySide6.QtCore import QElapsedTimer, QEvent, QObject

#: Share of a turn's budget a young collection may take.
SHARE = 0.5


class _ShowWatch(QObject):
    """Calls ``on_show`` when ``widget`` is first shown (an event filter, a
    child of the widget, so it goes with it)."""

    def __init__(self, widget, on_show):
        super().__init__(widget)
        self._on_show = on_show
        widget.installEventFilter(self)

    def eventFilter(self, watched, event):
        if event.type() == QEvent.Type.Show:
            self._on_show()
        return False


class Claim:
    """A scheduler's share in the pacing: whether it holds one, and the page
    roots it rendered meanwhile."""

    __slots__ = ("active", "roots")

    def __init__(self):
        self.active = False
        self.roots = []


class CollectionPacer:
    """Holds back CPython's automatic collections while steps are pending."""

    def __init__(self):
        self._clock = QElapsedTimer()
        self._clock.start()
        self._claims = 0
        self._saved = None  # the user's thresholds while held back
        self._held = None  # the thresholds set instead
        self._young = 0  # objects moved into generation 1 since it was collected
        # Seconds a collection of generation 0 / 1 has taken per object.
        self._per_object = [None, None]
        self._roots = []
        self._watches = []
        self._full_mark = None  # full collections so far, when one became owed

    @property
    def holding(self):
        """True while automatic collection is held back."""
        return self._saved is not None

    def claim(self, claim):
        """A scheduler has steps pending (again)."""
        if claim.active:
            return
        claim.active = True
        self._claims += 1
        if self._claims == 1:
            thresholds = gc.get_threshold()
            if thresholds[0] > 0:
                gc.set_threshold(0, *thresholds[1:])
                self._saved = thresholds
                self._held = gc.get_threshold()
                self._young = 0

    def release(self, claim):
        """A scheduler has run out of steps, or is cancelled or destroyed."""
        if not claim.active:
            return
        claim.active = False
        self._roots.extend(claim.roots)
        claim.roots.clear()
        self._claims -= 1
        if self._claims:
            return
        roots, self._roots = self._roots, []
        saved = self._saved
        if saved is None or not self._still_held():
            return
        self._saved = self._held = None
        owed = gc.get_count()[2] > saved[2]
        if owed and gc.isenabled():
            gc.collect(0)
        gc.set_threshold(*saved)
        if not owed:
            return
        self._full_mark = self._full_collections()
        # Watches of pages deleted unshown went with them.
        self._watches = [watch for watch in self._watches if shiboken6.isValid(watch)]
        for widget in roots:
            if shiboken6.isValid(widget) and not widget.isVisible():
                self._watches.append(_ShowWatch(widget, self._shown))

    def _still_held(self):
        # Thresholds set by the user since the claim end the pacing for good.
        if gc.get_threshold() == self._held:
            return True
        self._saved = self._held = None
        return False

    @staticmethod
    def _full_collections():
        return gc.get_stats()[2]["collections"]

    def _shown(self):
        watches, self._watches = self._watches, []
        for watch in watches:
            if shiboken6.isValid(watch):
                parent = watch.parent()
                if parent is not None:
                    parent.removeEventFilter(watch)
                watch.deleteLater()
        mark, self._full_mark = self._full_mark, None
        if mark is not None and gc.isenabled() and self._full_collections() == mark:
            gc.collect()

    def young_threshold(self):
        """The user's first threshold while collection is held back, else None."""
        saved = self._saved
        return None if saved is None else saved[0]

    def due(self, budget):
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

    def _plan(self, count, budget):
        """The generation the next young collection examines, and how many
        objects it meets there (generation 1 also holds those that survived
        the rounds of generation 0 since it was last collected)."""
        generation = self._generation(count, budget)
        return generation, count[0] + (self._young if generation else 0)

    def _cost_per_object(self, generation):
        known = self._per_object
        return known[generation] if known[generation] is not None else known[0]

    def _generation(self, count, budget):
        saved = self._saved
        if count[1] > saved[1]:
            return 1
        per_object = self._cost_per_object(1)
        if per_object is not None:
            # One more round of generation 0 first would make this too big.
            if (self._young + count[0] + saved[0]) * per_object > budget * SHARE:
                return 1
        return 0

    def collect(self, budget):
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
