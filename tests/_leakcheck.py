"""Leak checks that work on a release build of CPython.

`check(fn, ...)` follows the method of CPython's refleak hunter, carried over
to a release build: run `fn` in batches (`warmups` batches first, to fill
caches and free lists, then `runs` batches), and after each batch collect
garbage, clear the interpreter's internal caches and read

- the allocated memory blocks (`sys.getallocatedblocks()`, less the interned
  strings that are immortal);
- the number of objects the garbage collector tracks;
- the number of tracked objects of each type in `types`;
- the number of open file descriptors.

A batch "grew" a measure by its delta.  Blocks and tracked objects are
leaking only if every batch after warm-up grew them (caches that fill once
give deltas like [3, 0, 0, 0]); the objects of our own types must not be
more numerous after the runs than after warm-up; open files must not grow at
all.  `sys.getrefcount` of each watched object must be the same before and
after all batches: a stray reference to an object that the caller keeps
alive costs no block, so only its count shows it.

Under PYTHONMALLOC=malloc `sys.getallocatedblocks()` is always 0 and that
measure proves nothing; the others still hold.
"""

import gc
import os
import sys
from dataclasses import dataclass, field

WARMUPS = 4
RUNS = 4

# Every check made in this process, for `summary()`.
RESULTS = []


def _open_files():
    return len(os.listdir("/proc/self/fd"))


def _blocks():
    return sys.getallocatedblocks() - sys.getunicodeinternedsize(_only_immortal=True)


def _count(types, counts):
    for i in range(len(counts)):
        counts[i] = 0
    for obj in gc.get_objects():
        t = type(obj)
        for i, wanted in enumerate(types):
            if t is wanted:
                counts[i] += 1


@dataclass
class Growth:
    name: str
    calls: int
    blocks: list
    objects: list
    types: dict
    files: list
    refcounts: dict = field(default_factory=dict)

    def largest(self):
        return max(self.blocks + self.objects + [max(v) for v in self.types.values()] + [0])

    def __str__(self):
        own = ", ".join(f"{name} {counts}" for name, counts in self.types.items())
        refs = max((abs(d) for d in self.refcounts.values()), default=0)
        return (
            f"{self.name}: {self.calls} calls; blocks {self.blocks}, objects {self.objects}, "
            f"{own}, files {self.files}, largest refcount change of "
            f"{len(self.refcounts)} watched objects {refs}"
        )


def _leaking(deltas):
    return all(d >= 1 for d in deltas)


def measure(fn, *, n, warmups=WARMUPS, runs=RUNS, settle=None, types=(), name="", watch=()):
    """Runs `fn` n times per batch and returns the Growth seen after warm-up."""
    total = warmups + runs
    # Everything the loop stores is allocated up front.
    block_deltas = [0] * total
    object_deltas = [0] * total
    file_deltas = [0] * total
    type_counts = [[0] * len(types) for _ in range(total + 1)]
    watched = list(watch)
    before_refs = [0] * len(watched)
    blocks_before = blocks_after = objects_before = objects_after = 0
    files_before = files_after = 0
    enabled = gc.isenabled()

    def tidy():
        # Twice: an object freed by the first collection (a render context in
        # a cycle, say) may drop the last reference, held by Qt where the
        # collector cannot see it, to a cycle that the second one frees.
        for _ in range(2):
            if settle is not None:
                settle()
            gc.collect()
        sys._clear_internal_caches()

    # What exists already is left out of the collections, which get much
    # quicker: it is alive anyway, and what the batches leave behind is new.
    gc.collect()
    gc.freeze()
    try:
        for i in range(total):
            if i == warmups:
                for k, obj in enumerate(watched):
                    before_refs[k] = sys.getrefcount(obj)
            tidy()
            if i == 0:
                _count(types, type_counts[0])
            files_before = _open_files()
            objects_before = len(gc.get_objects())
            blocks_before = _blocks()
            gc.disable()
            try:
                for _ in range(n):
                    fn()
            finally:
                if enabled:
                    gc.enable()
            tidy()
            blocks_after = _blocks()
            objects_after = len(gc.get_objects())
            files_after = _open_files()
            _count(types, type_counts[i + 1])
            block_deltas[i] = blocks_after - blocks_before
            object_deltas[i] = objects_after - objects_before
            file_deltas[i] = files_after - files_before
    finally:
        gc.unfreeze()

    refcounts = {}
    for k, obj in enumerate(watched):
        refcounts[_describe(obj)] = sys.getrefcount(obj) - before_refs[k]
    own = {}
    for j, t in enumerate(types):
        # Change of the count over each batch after warm-up.
        own[t.__name__] = [type_counts[i + 1][j] - type_counts[i][j] for i in range(warmups, total)]
    growth = Growth(
        name or getattr(fn, "__name__", repr(fn)),
        n * total,
        block_deltas[warmups:],
        object_deltas[warmups:],
        own,
        file_deltas[warmups:],
        refcounts,
    )
    RESULTS.append(growth)
    return growth


def _describe(obj):
    return f"{type(obj).__qualname__} at {id(obj):#x}"


def check(fn, *, n, warmups=WARMUPS, runs=RUNS, settle=None, types=(), name="", watch=()):
    """Asserts that `n` calls of `fn` per batch leak nothing; returns the Growth."""
    g = measure(
        fn, n=n, warmups=warmups, runs=runs, settle=settle, types=types, name=name, watch=watch
    )
    problems = []
    if _leaking(g.blocks):
        problems.append(f"allocated blocks grew in every batch: {g.blocks}")
    if _leaking(g.objects):
        problems.append(f"tracked objects grew in every batch: {g.objects}")
    for type_name, deltas in g.types.items():
        if sum(deltas) > 0:
            problems.append(f"{type_name} objects grew by {sum(deltas)}: {deltas}")
    if any(g.files):
        problems.append(f"open files changed: {g.files}")
    for what, delta in g.refcounts.items():
        if delta != 0:
            problems.append(f"reference count of {what} changed by {delta}")
    assert not problems, f"{g.name} ({n} calls a batch): " + "; ".join(problems)
    return g


def summary():
    """One line per check made so far, and the largest growth of any."""
    lines = [str(g) for g in RESULTS]
    if RESULTS:
        lines.append(
            f"largest growth in one batch after warm-up: {max(g.largest() for g in RESULTS)}"
        )
    return "\n".join(lines)
