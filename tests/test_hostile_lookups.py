"""Lookups that run Python code: a key compared by its own `__eq__`.

A dict lookup compares the name it looks for with every stored key of the
same hash that is not an exact str by calling that key's `__eq__`; so does
a type lookup along an MRO once the interpreter's type cache is cleared.
Such code may rebind globals, replace dicts and free objects in the middle
of a lookup.  The module must hold what it uses across it, and may not
stand in for a lookup that would run code by an answer it found before:
each case is checked against what the Python model (or a Python function)
does, and the crashes of the past run in a child under PYTHONMALLOC=debug,
where freed memory is overwritten.
"""

import sys
import traceback

import pytest

import _waiting
import tivok.lazy as lazy
from _estimate import NATIVE, TRACEBACK_NAME, model, restore_namespaces
from _keys import CollidingKey
from _subprocess import DEBUG_MALLOC, run
from tivok.material.box import Box
from tivok.material.component import Component
from tivok.material.container import Container
from tivok.material.label import Label
from tivok.material.tab import Tab

pytestmark = pytest.mark.usefixtures("restore_namespaces")


class Colliding:
    """A key that hashes like `name` and logs each comparison in `log`;
    equal to nothing, or raising on the comparison numbered `raise_on`."""

    def __init__(self, name, log):
        self.name, self.log, self.raise_on = name, log, None
        self.per_lookup = None  # see collide()

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        self.log.append(other)
        if len(self.log) == self.raise_on:
            raise LookupError(f"comparison {self.raise_on}")
        return False


class MatchingKey(str):
    """A str subclass equal to its own text while `matches` is set, counting
    its comparisons."""

    def __new__(cls, text):
        key = super().__new__(cls, text)
        key.calls, key.matches = 0, True
        return key

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        self.calls += 1
        return self.matches and str.__eq__(self, other)


def collide(name, log):
    """Puts a Colliding key for `name` in the module namespace, where a
    lookup of `name` meets it before the name itself, and returns it.

    One lookup may compare the key more than once: the probe sequence of a
    dict can come back to a slot before its perturbation runs out, so the
    count depends on the hash seed.  `key.per_lookup` is that count, measured
    by a lookup here; the log starts empty after it."""
    namespace = vars(lazy)
    value = namespace.pop(name)
    key = Colliding(name, log)
    namespace[key] = "collides"
    namespace[name] = value
    del log[:]  # the store compared the name with the key
    assert namespace[name] is value
    key.per_lookup = len(log)
    assert key.per_lookup >= 1
    del log[:]
    return key


def entry_lines(exc):
    return [f.lineno for f in traceback.extract_tb(exc.__traceback__) if f.name == TRACEBACK_NAME]


def outcome(fn, node):
    try:
        return ("value", fn(node), None)
    except Exception as exc:  # noqa: BLE001 - compared by the caller
        lines = entry_lines(exc) if fn is NATIVE else list(reversed(exc.model_lines))
        return ("raised", f"{type(exc).__name__}: {exc}", lines)


# -- the globals cache ------------------------------------------------------------------


def test_a_colliding_key_in_the_namespace_is_compared_at_every_use():
    log = []
    key = collide("Container", log)
    tree = Box(Box(), 1)
    per_call = []
    for fn in (NATIVE, NATIVE, NATIVE, model, model, model):
        del log[:]
        assert fn(tree) == 2
        per_call.append(len(log))
    # The root's test, the tests of its two children, the nested Box's test.
    assert per_call == [4 * key.per_lookup] * 6


def test_a_comparison_that_raises_is_the_exception_of_the_lookup():
    tree = Box(Box(), 1)
    results = []
    for fn in (NATIVE, model):
        restore_namespaces()
        key = collide("Container", [])
        key.raise_on = key.per_lookup + 1  # the first comparison of the second lookup
        results.append(outcome(fn, tree))
    message = f"LookupError: comparison {key.per_lookup + 1}"
    assert results[0] == results[1] == ("raised", message, [46])


def test_a_value_found_through_a_matching_key_is_looked_up_again_each_time():
    namespace = vars(lazy)
    key = MatchingKey("Tab")
    namespace[key] = namespace.pop("Tab")
    tree = Box(Tab(1), 2)
    calls = {}
    for fn in (NATIVE, model):
        key.matches, key.calls = True, 0
        counts = []
        for _ in range(3):
            before = key.calls
            assert fn(tree) == 3
            counts.append(key.calls - before)
        key.matches = False
        calls[fn] = counts, outcome(fn, tree)
    assert calls[NATIVE] == calls[model]
    assert calls[NATIVE][0] == [5, 5, 5]
    assert calls[NATIVE][1] == ("raised", "NameError: name 'Tab' is not defined", [40])


def test_the_cache_comes_back_when_the_colliding_key_goes():
    log = []
    key = collide("Container", log)
    tree = Box(Box(), 1)
    assert NATIVE(tree) == 2 and len(log) == 4 * key.per_lookup
    del vars(lazy)[key]
    del log[:]
    assert NATIVE(tree) == NATIVE(tree) == 2
    assert log == []


def test_lazy_looks_its_globals_up_at_each_construction(qtbot):
    from PySide6.QtCore import Qt
    from PySide6.QtWidgets import QFrame

    from tivok.lazy import Lazy

    log = []
    key = collide("RenderContext", log)
    counts, widgets, finished = [], [], []
    for _ in range(3):
        before = len(log)
        widgets.append(Lazy(Label("x"), onFinished=lambda: finished.append(True)))
        qtbot.addWidget(widgets[-1])
        counts.append(len(log) - before)
    assert counts == [key.per_lookup] * 3

    # Until each has shown its content frame, which a timer does.
    def revealed():
        frames = [
            w.findChildren(QFrame, options=Qt.FindChildOption.FindDirectChildrenOnly)
            for w in widgets
        ]
        return len(finished) == 3 and all(f and not f[0].isHidden() for f in frames)

    qtbot.waitUntil(revealed, timeout=_waiting.DEADLINE_MS)


class OtherBox(Component):
    __slots__ = ()


@pytest.mark.parametrize("refill", ["update", "one-by-one"])
def test_a_cleared_namespace_is_noticed(refill):
    namespace = vars(lazy)
    saved = dict(namespace)
    box, other = Box(Label("a")), OtherBox(Label("b"))
    other._children = [Label("b")]
    assert NATIVE(box) == 1 and NATIVE(other) == 0  # the caches are warm
    namespace.clear()
    with pytest.raises(NameError, match="^name 'Container' is not defined$"):
        NATIVE(box)
    saved["Box"] = OtherBox
    if refill == "update":
        namespace.update(saved)
    else:
        for name, value in saved.items():
            namespace[name] = value
    assert (NATIVE(box), NATIVE(other)) == (model(box), model(other)) == (0, 1)


# -- the instance test and the type facts --------------------------------------------------


def test_a_verdict_is_not_kept_when_a_type_lookup_rebinds_a_class():
    def rebind():
        lazy.Container = OtherBox

    key = CollidingKey("y", "_children", rebind)
    Counted = type("Counted", (Container,), {"__slots__": (), key: 1})
    node = Counted(Label("a"), Label("b"), Label("c"))
    NATIVE(None)
    results = []
    for fn in (NATIVE, model):
        restore_namespaces()
        sys._clear_internal_caches()
        key.armed = True
        results.append([fn(node), fn(node)])
    # Counted while Container is bound to the class it derives from; the
    # lookup of `_children` rebinds it, and then nothing counts the node.
    assert results[0] == results[1] == [3, 0]


def test_classes_rebound_and_freed_by_a_type_lookup_are_held_by_the_test():
    result = run(
        """
        import gc, sys
        import tivok.lazy as lazy
        from tivok.material.component import Component
        from tivok.material.grid import Grid

        from _keys import CollidingKey

        lazy.Scrollbar = type("Fresh", (Component,), {"__slots__": ()})
        fired = []

        def rebind():
            lazy.Scrollbar = Grid
            gc.collect()
            fired.append(True)

        key = CollidingKey("x", "__class__", rebind)
        T = type("T", (Component,), {"__slots__": (), key: 1})
        lazy.estimate_steps(None)
        sys._clear_internal_caches()
        key.armed = True
        report([lazy.estimate_steps(T()), fired])
    """,
        env=DEBUG_MALLOC,
    )
    assert result == [0, [True]]
