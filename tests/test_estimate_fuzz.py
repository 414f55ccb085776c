"""estimate_steps against a pure-Python model of its rules, on generated trees
full of hostile members.

The model (tests/_estimate.py) is the function written as Python: the ten
counted classes read from the module globals at every test, `_children` read
three times, the truth test, `len()`, a `for` statement over the children,
the recursion through the module attribute `estimate_steps`, in-place
addition and the result check.  Every example is a plain description of a tree and of what its
hooks do; it is built twice, once for the module and once for the model, in a
freshly restored module namespace, and both runs must agree on

- the result (type and value), or the exception (type and message) and the
  line numbers of the module's traceback entries, and
- the log of every piece of Python code the run caused to execute: property
  reads, truth tests, lengths, iterations, metaclass instance checks,
  `__class__` lookups and calls of a rebound `estimate_steps`, in order.

The hooks rebind, delete or move module globals in the middle of a walk, grow
and shrink the lists being walked, take a list away from its node (so that
only the walk itself can still hold it), change an object's class or a
class's attributes, collect garbage, and raise.  They fire from the code that
the walk runs, and also from hostile keys: keys that are not exact strs and
hash like a name the walk looks up, in the module namespace, the builtins
and the class dicts along an MRO, whose `__eq__` each lookup of that name
calls (the classes get no version tags, so that every type lookup searches
their dicts).  Everything is put back after each run.

Profiles: "ci" (the default here, also under `make test`), "brief" (a tenth
of "ci", for the other builds of the module) and "dev" (quick); choose one
with `pytest --hypothesis-profile=NAME`.
"""

import builtins
import gc
import json
import os
import random
import traceback
import types
import weakref
from dataclasses import dataclass
from pathlib import Path

import pytest
from hypothesis import given, note, settings
from hypothesis import strategies as st

import tivok.lazy as lazy
from _estimate import COUNTED_NAMES as COUNTED
from _estimate import NATIVE, TRACEBACK_NAME, model, restore_namespaces
from _subprocess import run as run_child
from tivok.material.collapse import Collapse
from tivok.material.component import Component

ORIGINAL = {name: getattr(lazy, name) for name in COUNTED}

# -- settings -------------------------------------------------------------------------


# The profiles "ci", "brief" and "dev" are registered in conftest.py.
def _base_profile():
    name = settings.get_current_profile_name()
    return settings.get_profile("ci" if name == "default" else name)


BASE = _base_profile()


def examples(weight):
    """Settings for one test: `weight` times the profile's example count
    (under "ci": 500 each, 10,000 over the tests of this module)."""
    return settings(BASE, max_examples=BASE.max_examples * weight)


# -- the model: tests/_estimate.py ------------------------------------------------------


# -- descriptions of trees ---------------------------------------------------------------


@dataclass(frozen=True)
class Leaf:
    kind: str
    hooks: tuple = ()  # fired by the end of a leaf that leaves its list


@dataclass(frozen=True)
class Action:
    verb: str
    arg: object = None
    target: int = 0


@dataclass(frozen=True)
class Hook:
    when: int  # on the when-th event of its source in a run (1 = first)
    action: Action


@dataclass(frozen=True)
class Children:
    kind: str
    items: tuple
    option: int = 0
    hooks: tuple = ()  # fired by next() of an iterator, or by len()/bool()


@dataclass(frozen=True)
class Node:
    cls: str
    flavour: str
    children: Children
    hooks: tuple = ()  # fired by reads of a `_children` property


@dataclass(frozen=True)
class Example:
    root: object
    setup: tuple  # actions run before the walk
    meta_hooks: tuple  # fired by the instance checks of a metaclass global
    wrapper_hooks: tuple  # fired by calls of a wrapping estimate_steps
    key_hooks: tuple = ()  # fired by the comparisons of hostile keys


LEAF_KINDS = (
    "label",
    "object",
    "none",
    "int",
    "str",
    "component",
    "collapse",
    "counted-empty",
    "liar",
    "liar-raises",
    "liar-attribute-error",
    "liar-not-a-type",
    "getattr-leaf",
    "getattribute-leaf",
    "leaving-leaf",
    "leaving-weakref",
)
# Leaves whose test takes them out of the list being walked, so that the
# walk holds their last reference: the store of the next child ends them,
# and their end (a finaliser, a weakref callback) acts.
LEAVING_LEAVES = ("leaving-leaf", "leaving-weakref")
FLAVOURS = (
    "exact",
    "sub",
    "prop",
    "getattr",
    "missing",
    "liar",
    "flip",
    "slotless",
    "getattr-filled",
    "getattribute",
    "tagless",
    "key-class",
    "key-children",
    "leaving",
)
# Names that a hostile key in a class dict collides with, by flavour.
KEY_FLAVOURS = {"key-class": "__class__", "key-children": "_children"}
CONTAINERS = (
    "list",
    "tuple",
    "dict",
    "listsub",
    "tuplesub",
    "sized",
    "sized-lies",
    "generator",
    "stop-subclass",
    "fails-at",
    "gen-raises-stop",
    "non-iterator",
    "not-iterable",
    "empty-list",
    "none",
    "zero",
    "empty-str",
    "false",
    "bool-raises",
    "bool-int",
    "len-negative",
    "len-huge",
    "len-str",
    "len-raises",
)
WRAPPERS = (
    "pass",
    "plus-half",
    "huge",
    "negative",
    "none-sum",
    "float-sum",
    "bool-sum",
    "raise",
    "str",
    "constant",
)
METAS = ("meta-yes", "meta-no", "meta-raise", "meta-truthy", "meta-falsy", "meta-bool-raises")
TARGETS = COUNTED + ("Component", "Collapse", "int", "not-a-class", "tuple", "union") + METAS


# -- building ----------------------------------------------------------------------------


class Boom(Exception):
    pass


class QuietStop(StopIteration):
    pass


class Run:
    """One run over one built tree: the events it logged and what the hooks
    may act on."""

    def __init__(self, inner):
        self.inner = inner  # the function under test, or the model
        self.log = []
        self.counts = {}
        self.tags = {}
        self.keep = []
        self.nodes = []  # the counted nodes, by target number
        self.lists = []  # their list containers, by target number
        self.flippers = []
        self.types = []
        self.appended = 0
        self.classes = {}
        self.prop_hooks = {}
        self.parent_list = {}  # tag -> the list that holds the node
        self.meta_hooks = ()
        self.wrapper_hooks = ()
        self.key_hooks = ()
        self.keys = []  # the hostile keys, live only while walking
        self.walking = False

    def tag(self, obj):
        return self.tags.get(id(obj), type(obj).__name__)

    def event(self, source, what, hooks=(), here=None):
        """Logs `what`; runs the hooks due at this event of `source`.  `here`
        is the list being walked where the event happens, if known."""
        self.log.append(what)
        n = self.counts[source] = self.counts.get(source, 0) + 1
        for hook in hooks:
            if hook.when == n:
                self.act(hook.action, here)

    def leave(self, obj, tag):
        """Takes `obj` out of the list that holds it, where a list does, and
        drops every reference the run holds to it: from now on only the walk
        keeps it."""
        walked = self.parent_list.get(tag)
        if type(walked) is not list:
            return
        for i, item in enumerate(walked):
            if item is obj:
                walked[i] = self.remember(Component(), f"{tag}:left")
                self.forget(obj)
                return

    def end(self, tag, hooks):
        """The end of a leaving object, while the run walks: an event whose
        hooks act on what the walk is using (nothing may leave a finaliser)."""
        if not self.walking:
            return
        try:
            self.event(("end", tag), ("end", tag), hooks, self.parent_list.get(tag))
        except Boom:
            self.log.append(("end raised", tag))

    def remember(self, obj, tag):
        self.keep.append(obj)
        self.tags[id(obj)] = tag
        return obj

    def forget(self, obj):
        """Drops every reference the run holds to `obj`."""
        self.keep = [o for o in self.keep if o is not obj]
        self.nodes = [o for o in self.nodes if o is not obj]
        self.flippers = [f for f in self.flippers if f[0] is not obj]
        self.tags.pop(id(obj), None)

    def shared_class(self, flavour, base):
        """The class of `flavour` over `base`, made once per run."""
        run = self
        key = (flavour, base)
        if key in run.classes:
            return run.classes[key]
        if flavour == "liar":

            def class_attribute(self):
                run.log.append(("__class__", run.tag(self)))
                return base

            cls = type("Liar", (), {"__class__": property(class_attribute)})
        elif flavour == "flip":
            cls = type("FlipCounted", (base,), {"__slots__": ()})
        elif flavour == "flip-plain":
            cls = type("FlipPlain", (Component,), {"__slots__": ()})
        elif flavour == "slotless":
            # An instance dict as well; the slot still holds `_children`.
            cls = type("Slotless", (base,), {})
        elif flavour == "getattr":
            # The slot stays empty; `__getattr__` answers for it.
            def getattr_hook(self, name):
                run.log.append(("__getattr__", self._tag, name))
                if name == "_children":
                    return self._store
                raise AttributeError(name)

            cls = type(
                "Fallback", (base,), {"__slots__": ("_store", "_tag"), "__getattr__": getattr_hook}
            )
        elif flavour == "getattr-filled":
            # A `__getattr__` beside a filled slot: reached only by lookups
            # that fail.
            def getattr_hook(self, name):
                run.log.append(("__getattr__", run.tag(self), name))
                raise AttributeError(name)

            cls = type("Fallback", (base,), {"__slots__": (), "__getattr__": getattr_hook})
        elif flavour == "getattribute":
            # Every lookup runs code, `__class__` and `_children` included.
            def getattribute(self, name):
                run.log.append(("__getattribute__", run.tag(self), name))
                return object.__getattribute__(self, name)

            cls = type("Watched", (base,), {"__slots__": (), "__getattribute__": getattribute})
        elif flavour == "tagless":
            cls = without_version_tags(type("Tagless", (base,), {"__slots__": ()}))
        elif flavour in KEY_FLAVOURS:
            name = KEY_FLAVOURS[flavour]
            hostile = HostileKey(self, f"class {name}", name)
            cls = without_version_tags(type("Keyed", (base,), {"__slots__": (), hostile: 1}))
        elif flavour == "leaving":

            def read(self):
                tag = self._tag
                run.event(
                    ("read", tag), ("read", tag), run.prop_hooks[tag], run.parent_list.get(tag)
                )
                run.leave(self, tag)
                return self._store

            def end(self):
                run.end(self._tag, run.prop_hooks[self._tag])

            cls = type(
                "Leaving",
                (base,),
                {"__slots__": ("_store", "_tag"), "_children": property(read), "__del__": end},
            )
        elif flavour == "prop":

            def read(self):
                tag = self._tag
                run.event(
                    ("read", tag), ("read", tag), run.prop_hooks[tag], run.parent_list.get(tag)
                )
                return self._store

            cls = type(
                "Prop", (base,), {"__slots__": ("_store", "_tag"), "_children": property(read)}
            )
        else:
            cls = type("Sub", (base,), {"__slots__": ()})
        run.classes[key] = cls
        run.types.append(cls)
        return cls

    # -- actions ----------------------------------------------------------------

    def act(self, action, here=None):
        verb, arg, target = action.verb, action.arg, action.target
        chosen = None
        if verb in ("append", "insert", "clear", "pop"):
            # Target 0 is the list being walked, where known.
            chosen = (
                here
                if target == 0 and here is not None
                else self.lists[target % len(self.lists)]
                if self.lists
                else None
            )
        self.log.append(("act", verb, str(arg), target))
        if verb == "rebind":
            setattr(lazy, arg, self.target_value(target))
        elif verb == "delete":
            vars(lazy).pop(arg, None)
        elif verb == "to-builtins":
            value = vars(lazy).pop(arg, None)
            if value is not None:
                setattr(builtins, arg, value)
        elif verb == "touch":
            setattr(builtins if target else lazy, "fuzz_unrelated", target)
        elif verb == "estimate":
            if arg == "delete":
                vars(lazy).pop("estimate_steps", None)
            elif arg == "restore":
                lazy.estimate_steps = self.inner
            else:
                lazy.estimate_steps = self.wrapper(arg)
        elif verb == "append" and chosen is not None:
            if self.appended < 6:
                chosen.append(self.extra(arg))
        elif verb == "insert" and chosen is not None:
            if self.appended < 6:
                chosen.insert(0, self.extra(arg))
        elif verb == "clear" and chosen is not None:
            # The items go for good: a walker that borrowed one of them
            # without holding it would read freed memory.
            dropped = list(chosen)
            chosen.clear()
            while dropped:
                self.forget(dropped.pop())
        elif verb == "detach":
            self.detach(target)
        elif verb == "flip" and self.flippers:
            obj, counted, plain = self.flippers[target % len(self.flippers)]
            obj.__class__ = plain if type(obj) is counted else counted
        elif verb == "mutate" and self.types:
            cls = self.types[target % len(self.types)]
            extra = [self.remember(Component(), "mutated-child"), ORIGINAL["Tab"]()]
            run = self

            def read(node):
                run.log.append(("mutated read", run.tag(node)))
                return extra

            cls._children = property(read)
        elif verb == "pop" and chosen is not None:
            if chosen:
                self.forget(chosen.pop(target % len(chosen) if target else -1))
        elif verb == "count-others":
            try:
                for node in OTHER_NODES:
                    NATIVE(node)
            except Exception as exc:  # noqa: BLE001 - the globals it needs may be gone
                self.log.append(("count-others failed", type(exc).__name__))
        elif verb == "rebase" and self.types:
            cls = self.types[target % len(self.types)]
            new = ORIGINAL[COUNTED[target % len(COUNTED)]] if arg else Component
            try:
                cls.__bases__ = (new,)
            except TypeError:
                self.log.append(("rebase refused", cls.__name__))
        elif verb == "raise":
            raise Boom(f"hook {target}")
        elif verb == "collect":
            gc.collect()
        elif verb == "collide":
            self.collide(arg, target)

    def collide(self, name, space):
        """Puts a hostile key for `name` in the module namespace (where a
        lookup of the name meets it first) or in the builtins."""
        namespace = vars(builtins if space else lazy)
        key = HostileKey(self, f"{'builtins' if space else 'module'} {name}", name)
        if any(type(k) is HostileKey and k.name == name for k in namespace):
            return
        value = namespace.pop(name, namespace)
        namespace[key] = "hostile"
        if value is not namespace:
            namespace[name] = value

    def detach(self, target):
        """Gives a node whose slot holds a list a new empty one, and drops
        every reference the run holds to the old list, after putting into it
        a child that logs its end.  The end comes once the walk of that list
        is over, as the `for` statement holds the list until then; a walker
        that read it without holding it would let it go at once."""
        slotted = [(node, slot) for node in self.nodes if (slot := children_slot(node)) is not None]
        if not slotted:
            return
        node, slot = slotted[target % len(slotted)]
        try:
            old = slot.__get__(node)
        except AttributeError:
            return
        if type(old) is not list:
            return
        self.appended += 1
        old.append(LogsItsEnd(self, f"detached{self.appended}"))
        self.lists = [walked for walked in self.lists if walked is not old]
        self.parent_list = {
            tag: walked for tag, walked in self.parent_list.items() if walked is not old
        }
        slot.__set__(node, [])

    def extra(self, what):
        """A new child; a walk that visits it leaves a trace (a step, or a
        logged `__class__` lookup)."""
        self.appended += 1
        tag = f"extra{self.appended}"
        if what == "counted":
            box = ORIGINAL["Box"](self.remember(Component(), f"{tag}.0"))
            return self.remember(box, tag)
        return self.remember(make_leaf("liar-not-a-type", self, tag), tag)

    def target_value(self, target):
        if target in ORIGINAL:
            return ORIGINAL[target]
        if target == "Component":
            return Component
        if target == "Collapse":
            return Collapse
        if target == "int":
            return int
        if target == "not-a-class":
            return 5
        if target == "tuple":
            return (ORIGINAL["Stack"], Collapse)
        if target == "union":
            return int | Collapse
        return self.meta_class(target)

    def meta_class(self, kind):
        run = self

        class Meta(type):
            def __instancecheck__(cls, obj):
                run.event("meta", ("check", kind, run.tag(obj)), run.meta_hooks)
                if kind == "meta-yes":
                    return True
                if kind == "meta-no":
                    return False
                if kind == "meta-raise":
                    raise Boom("instance check")
                if kind == "meta-truthy":
                    return [1]
                if kind == "meta-falsy":
                    return ""
                return BoolRaises(run, "meta")

        return Meta(kind, (), {})

    def wrapper(self, mode):
        run = self
        inner = self.inner

        def estimate_steps(node):
            run.event("wrapper", ("estimate", mode, run.tag(node)), run.wrapper_hooks)
            if mode == "raise":
                raise Boom("wrapper")
            if mode == "constant":
                return 3
            result = inner(node)
            if mode == "plus-half":
                return result + 0.5
            if mode == "huge":
                return result + 2**63 - 1
            if mode == "negative":
                return -result - 2**62
            if mode == "str":
                return "x"
            if mode in ("none-sum", "float-sum", "bool-sum"):
                return Odd(mode)
            return result

        return estimate_steps


def children_slot(node):
    """The slot that holds `node._children`, if a slot does."""
    for cls in type(node).__mro__:
        found = vars(cls).get("_children")
        if found is not None:
            return found if type(found) is types.MemberDescriptorType else None
    return None


class LogsItsEnd:
    """A child of no counted class that logs when it is freed."""

    def __init__(self, run, tag):
        self.run, self.tag = run, tag

    def __del__(self):
        self.run.log.append(("freed", self.tag))


class Odd:
    """A count that absorbs what is added to it, and whose addition to the
    direct count gives None, a float or a bool."""

    def __init__(self, mode):
        self.mode = mode

    def __radd__(self, other):
        if other == 0:  # `nested += count` with nested still 0
            return self
        return {"none-sum": None, "float-sum": 2.5, "bool-sum": True}[self.mode]

    def __add__(self, other):  # `nested += count` with nested an Odd
        return self


class BoolRaises:
    def __init__(self, run, where):
        self.run, self.where = run, where

    def __bool__(self):
        self.run.log.append(("bool-raises", self.where))
        raise Boom("truth")


def build(example, inner):
    """Restores the module namespace, binds `inner` as estimate_steps, builds
    the tree of `example` and runs the setup; returns (run, root)."""
    restore_namespaces()
    lazy.estimate_steps = inner
    run = Run(inner)
    run.meta_hooks = example.meta_hooks
    run.wrapper_hooks = example.wrapper_hooks
    run.key_hooks = example.key_hooks
    root = make(example.root, run, "r")
    for action in example.setup:
        run.act(action)
    return run, root


def make(desc, run, tag):
    if isinstance(desc, Leaf):
        if desc.kind in LEAVING_LEAVES:
            return run.remember(make_leaving_leaf(desc, run, tag), tag)
        return run.remember(make_leaf(desc.kind, run, tag), tag)
    children = [make(item, run, f"{tag}.{i}") for i, item in enumerate(desc.children.items)]
    container = make_container(desc.children, children, run, tag)
    node = make_node(desc, container, run, tag)
    run.nodes.append(node)
    walked = (
        container
        if isinstance(container, list)
        else container.items
        if isinstance(container, Hostile)
        else None
    )
    if walked is not None:
        run.lists.append(walked)
        for i in range(len(walked)):
            run.parent_list[f"{tag}.{i}"] = walked
    return run.remember(node, tag)


# Leaves of a class with an attribute hook, not counted.
LEAF_FLAVOURS = {"getattr-leaf": "getattr-filled", "getattribute-leaf": "getattribute"}


def without_version_tags(cls):
    """Changes `cls` until the interpreter gives it no more version tags, so
    that every type lookup on it searches the dicts along its MRO."""
    probe = cls.__new__(cls)
    for i in range(1100):
        cls.changes = i
        getattr(probe, "missing", None)
    del cls.changes
    return cls


class HostileKey(str):
    """A key that hashes like `name` and is equal to nothing; each comparison
    made while the run walks is an event whose hooks run in the middle of the
    lookup.  (Not while the tree is built: the interpreter's attempts to
    specialize the attribute stores there look names up on the type a
    varying number of times.)"""

    def __new__(cls, run, label, name):
        key = super().__new__(cls, f"hostile {label}")
        key.run, key.label, key.name = run, label, name
        run.keys.append(key)
        return key

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        run = self.run
        if run is not None and run.walking:
            run.event("key", ("compared", self.label), run.key_hooks)
        return False


def make_leaf(kind, run, tag):
    if kind == "label":
        from tivok.material.label import Label

        return Label(tag)
    if kind == "object":
        return object()
    if kind == "none":
        return None
    if kind == "int":
        return 7
    if kind == "str":
        return "text"
    if kind == "component":
        return Component(Component())
    if kind == "collapse":
        return Collapse(Component())
    if kind == "counted-empty":
        return ORIGINAL["Tab"]()
    if kind in LEAF_FLAVOURS:
        return run.shared_class(LEAF_FLAVOURS[kind], Component)()
    target = ORIGINAL["Grid"]

    def class_attribute(self):
        run.log.append(("__class__", tag))
        if kind == "liar":
            return target
        if kind == "liar-raises":
            raise Boom("__class__")
        if kind == "liar-attribute-error":
            raise AttributeError("no class")
        return 5

    liar = type("Liar", (), {"__class__": property(class_attribute)})()
    liar._children = [Component()]
    return liar


def make_leaving_leaf(desc, run, tag):
    """A leaf of no counted class whose first `__class__` lookup takes it out
    of its list; its end is a finaliser, or a weakref callback."""

    def class_attribute(self):
        run.log.append(("__class__", tag))
        run.leave(self, tag)
        return Component

    namespace = {"__class__": property(class_attribute)}
    if desc.kind == "leaving-leaf":
        namespace["__del__"] = lambda self: run.end(tag, desc.hooks)
    leaf = type("LeavingLeaf", (), namespace)()
    if desc.kind == "leaving-weakref":
        run.keep.append(weakref.ref(leaf, lambda ref: run.end(tag, desc.hooks)))
    return leaf


# Instances of thousands of counted classes of other layouts (their own
# `_children` slot at other offsets): counting them refills the type facts.
OTHER_CLASSES = [
    type(
        f"Other{i}",
        (ORIGINAL["Box"],),
        {"__slots__": (*(f"_a{j:02}" for j in range(i % 16)), "_children")},
    )
    for i in range(3000)
]
OTHER_NODES = [cls() for cls in OTHER_CLASSES]


def make_container(desc, children, run, tag):
    kind, option, hooks = desc.kind, desc.option, desc.hooks
    if kind == "list":
        return children
    if kind == "tuple":
        return tuple(children)
    if kind == "dict":
        return {child if is_hashable(child) else i: i for i, child in enumerate(children)}
    if kind == "listsub":
        return ListSub(children)
    if kind == "tuplesub":
        return TupleSub(children)
    if kind == "generator":
        return (c for c in children)
    if kind == "empty-list":
        return []
    if kind == "none":
        return None
    if kind == "zero":
        return 0
    if kind == "empty-str":
        return ""
    if kind == "false":
        return False
    cls = Hostile if kind == "not-iterable" else Iterable
    return run.remember(cls(kind, children, option, hooks, run, tag), f"{tag}:children")


def is_hashable(obj):
    try:
        hash(obj)
    except TypeError:
        return False
    return True


class ListSub(list):
    pass


class TupleSub(tuple):
    pass


class Hostile:
    """A `_children` value with hooks in its protocol methods."""

    def __init__(self, kind, items, option, hooks, run, tag):
        self.kind, self.items, self.option, self.hooks = kind, items, option, hooks
        self.run, self.tag = run, tag

    def __bool__(self):
        self.run.event(("bool", self.tag), ("bool", self.tag), self.hooks, self.items)
        if self.kind == "bool-raises":
            raise Boom("bool")
        if self.kind == "bool-int":
            return 1
        return True

    def __len__(self):
        self.run.event(("len", self.tag), ("len", self.tag), self.hooks, self.items)
        if self.kind == "len-negative":
            return -1
        if self.kind == "len-huge":
            return 2**70
        if self.kind == "len-str":
            return "3"
        if self.kind == "len-raises":
            raise Boom("len")
        if self.kind == "sized-lies":
            return len(self.items) + self.option
        return len(self.items)

    def iterate(self):
        self.run.event(("iter", self.tag), ("iter", self.tag), self.hooks, self.items)
        if self.kind == "non-iterator":
            return 5
        if self.kind == "gen-raises-stop":
            return self.generator()
        return HostileIterator(self)

    def generator(self):
        yield from self.items[:1]
        raise StopIteration("inside a generator")


class Iterable(Hostile):
    def __iter__(self):
        return self.iterate()


class HostileIterator:
    def __init__(self, owner):
        self.owner = owner
        self.index = 0

    def __iter__(self):
        return self

    def __next__(self):
        owner = self.owner
        owner.run.event(
            ("next", owner.tag), ("next", owner.tag, self.index), owner.hooks, owner.items
        )
        if owner.kind == "fails-at" and self.index == owner.option:
            raise Boom("next")
        if self.index >= len(owner.items):
            if owner.kind == "stop-subclass":
                raise QuietStop("done")
            raise StopIteration
        self.index += 1
        return owner.items[self.index - 1]


def make_node(desc, container, run, tag):
    """A counted node of `desc.flavour`.  Nodes of one flavour and class share
    their type within a run, so that what is learnt about a type is reused
    and a change to the type reaches every one of them."""
    base = ORIGINAL[desc.cls]
    flavour = desc.flavour
    if flavour == "exact":
        node = base()
        node._children = container
        return node
    if flavour == "missing":
        return base.__new__(base)
    cls = run.shared_class(flavour, base)
    if flavour == "liar":
        node = cls()
        node._children = container
        return node
    if flavour == "flip":
        # Only classes that add no slots share Component's layout.
        if base.__slots__ != ():
            base = ORIGINAL["Box"]
            cls = run.shared_class(flavour, base)
        node = cls()
        node._children = container
        run.flippers.append((node, cls, run.shared_class("flip-plain", base)))
        return node
    if flavour in ("getattr", "prop", "leaving"):
        node = cls.__new__(cls)
        node._store = container
        node._tag = tag
        run.prop_hooks[tag] = desc.hooks
        return node
    node = cls()
    node._children = container
    return node


def outcome(fn, root):
    try:
        result = fn(root)
    except BaseException as exc:  # noqa: BLE001 - compared below
        return ("raised", type(exc), str(exc), exc)
    return ("returned", type(result), result, None)


def native_lines(exc):
    return [
        entry.lineno
        for entry in traceback.extract_tb(exc.__traceback__)
        if entry.name == TRACEBACK_NAME
    ]


def run_both(example):
    """Runs the module and the model on two builds of `example`."""
    try:
        native_run, root = build(example, NATIVE)
        got = walk(native_run, NATIVE, root)
        model_run, root = build(example, model)
        want = walk(model_run, model, root)
    finally:
        restore_namespaces()
    return got, native_run, want, model_run


def walk(run, fn, root):
    """The outcome of `fn` on `root`, the run's hostile keys live meanwhile;
    then they are plain keys, so that putting the namespaces back logs
    nothing and runs no hook."""
    run.walking = True
    try:
        return outcome(fn, root)
    finally:
        run.walking = False
        for key in run.keys:
            key.run = None


def check(example):
    got, native_run, want, model_run = run_both(example)
    assert got[:3] == want[:3], (got[:3], want[:3])
    if got[0] == "raised":
        assert native_lines(got[3]) == list(reversed(want[3].model_lines))
    assert native_run.log == model_run.log


# -- strategies ----------------------------------------------------------------------------


def _all_actions():
    found = [Action("rebind", name, target) for name in COUNTED for target in TARGETS]
    found += [Action(verb, name) for verb in ("delete", "to-builtins") for name in COUNTED]
    found += [Action("touch", None, i) for i in range(2)]
    found += [Action("estimate", mode) for mode in WRAPPERS + ("delete", "restore")]
    # Target 0: the list being walked where the hook runs; else one by number.
    found += [
        Action(verb, what, i)
        for verb in ("append", "insert")
        for what in ("leaf", "counted")
        for i in (0, 0, 0, 1, 2, 3)
    ]
    found += [
        Action(verb, None, i)
        for verb in ("clear", "pop", "detach", "flip", "mutate", "count-others")
        for i in range(4)
    ]
    found += [Action("rebase", counted, i) for counted in (False, True) for i in range(4)]
    found += [Action("raise", None, i) for i in range(2)]
    found += [Action("collect", None, 0)]
    found += [
        Action("collide", name, space)
        for name in COUNTED + ("estimate_steps",)
        for space in range(2)
    ]
    # Rebinding has the most variants; the others come three times each so
    # that they are drawn about as often.
    return found[: len(COUNTED) * len(TARGETS)] + found[len(COUNTED) * len(TARGETS) :] * 3


ACTIONS = _all_actions()


class Genome:
    """Reads an example out of a byte string, one choice per byte (two for
    the action table).  An exhausted string reads as zeros, and zeros are the
    plainest choices (a Label leaf, no hooks), so that shrinking the bytes
    shrinks the tree; one draw of bytes per example keeps generation cheap."""

    MAX_NODES = 24
    MAX_DEPTH = 5

    def __init__(self, data, actions=None):
        self.data = data
        self.at = 0
        self.nodes = 0
        self.actions = actions or ACTIONS
        self.flavours = FLAVOUR_TABLE

    def take(self, n):
        if self.at >= len(self.data):
            return 0
        self.at += 1
        return self.data[self.at - 1] % n

    def pick(self, table):
        return table[self.take(len(table))]

    def action(self, table=None):
        table = table or self.actions
        return table[(self.take(256) << 8 | self.take(256)) % len(table)]

    def hooks(self):
        count = (0, 0, 1, 2)[self.take(4)]
        return tuple(Hook(1 + self.take(4), self.action()) for _ in range(count))

    def tree(self, depth=0):
        if self.take(4) == 0 or depth >= self.MAX_DEPTH or self.nodes >= self.MAX_NODES:
            kind = self.pick(LEAF_TABLE)
            return Leaf(kind, self.hooks()) if kind in LEAVING_LEAVES else Leaf(kind)
        self.nodes += 1
        cls = self.pick(COUNTED)
        flavour = self.pick(self.flavours)
        kind = self.pick(CONTAINER_TABLE)
        items = tuple(self.tree(depth + 1) for _ in range(self.take(5)))
        return Node(
            cls, flavour, Children(kind, items, self.take(5) - 1, self.hooks()), self.hooks()
        )

    def example(self, quiet):
        setup = tuple(self.action(quiet) for _ in range((0, 0, 0, 1, 1, 2)[self.take(6)]))
        meta_hooks = self.hooks()
        wrapper_hooks = self.hooks()
        key_hooks = self.hooks()
        return Example(self.tree(), setup, meta_hooks, wrapper_hooks, key_hooks)


QUIET_ACTIONS = [a for a in ACTIONS if a.verb != "raise"]

# The ordinary choices come more often, so that walks get somewhere before a
# hostile member ends them.
LEAF_TABLE = ("label",) * 4 + ("object", "component") * 2 + LEAF_KINDS
FLAVOUR_TABLE = ("exact",) * 5 + ("sub",) * 3 + FLAVOURS
CONTAINER_TABLE = ("list",) * 12 + ("tuple", "dict", "sized") * 2 + CONTAINERS


def decoded(data):
    return Genome(data).example(QUIET_ACTIONS)


genomes = st.binary(min_size=64, max_size=400)


pytestmark = pytest.mark.usefixtures("restore_namespaces")


@examples(12)
@given(genomes)
def test_estimate_steps_agrees_with_the_model(data):
    example = decoded(data)
    note(example)
    check(example)


# Readable examples of the ordinary paths, without hooks or setup.
plain_containers = st.sampled_from(
    ("list", "tuple", "dict", "listsub", "sized", "empty-list", "none", "stop-subclass")
)


def plain_nodes(children):
    return st.builds(
        Node,
        st.sampled_from(COUNTED),
        st.sampled_from(("exact", "sub", "slotless")),
        st.builds(Children, plain_containers, st.lists(children, max_size=5).map(tuple)),
    )


plain_trees = st.recursive(
    st.builds(Leaf, st.sampled_from(("label", "object", "component", "counted-empty", "collapse"))),
    plain_nodes,
    max_leaves=40,
)


@examples(2)
@given(plain_trees)
def test_ordinary_trees_agree_with_the_model(root):
    check(Example(root, (), (), ()))


@examples(6)
@given(genomes)
def test_rebinding_in_the_middle_of_a_walk_agrees_with_the_model(data):
    """Every hook rebinds, deletes or moves a module global, or rebinds
    estimate_steps."""
    rebinding = [
        a
        for a in QUIET_ACTIONS
        if a.verb in ("rebind", "delete", "to-builtins", "estimate", "touch")
    ]
    genome = Genome(data, rebinding)
    example = genome.example(rebinding)
    note(example)
    check(example)


@examples(4)
@given(genomes)
def test_hostile_keys_agree_with_the_model(data):
    """Every hook puts a hostile key in the module namespace or the builtins,
    collects, rebinds a global, changes a node's class, empties a list or
    raises; half the counted nodes have a hostile key in their class dict."""
    hostile = [
        a
        for a in ACTIONS
        if a.verb
        in ("collide", "collect", "rebind", "delete", "to-builtins", "flip", "clear", "raise")
    ]
    genome = Genome(data, hostile)
    genome.flavours = tuple(KEY_FLAVOURS) * 6 + FLAVOUR_TABLE
    example = genome.example([a for a in hostile if a.verb != "raise"])
    note(example)
    check(example)


def test_the_model_counts_the_worked_example():
    """The model itself, on the tree whose count is known to be 10."""
    from tivok.material import Box, Grid, Paper, Stack, Tab, Tabs

    paper = Paper()
    paper._children = (Tabs(Tab(object()), _tab_none()),)
    root = Box(Stack(object(), object()), object(), Grid(), paper)
    lazy.estimate_steps = model
    assert model(root) == 10
    restore_namespaces()
    assert NATIVE(root) == 10


def _tab_none():
    from tivok.material import Tab

    tab = Tab()
    tab._children = None
    return tab


@pytest.mark.parametrize(
    "example",
    [
        # A liar whose __class__ says Grid.
        Example(Node("Box", "exact", Children("list", (Leaf("liar"), Leaf("label")))), (), (), ()),
        # Tab moved to the builtins, then deleted in the middle of the walk.
        Example(
            Node(
                "Box",
                "prop",
                Children("list", (Node("Tab", "exact", Children("list", (Leaf("label"),))),)),
                hooks=(Hook(2, Action("delete", "Tab")),),
            ),
            (Action("to-builtins", "Tab"),),
            (),
            (),
        ),
        # A type whose `_children` becomes a property after the first count.
        Example(
            Node(
                "Box",
                "exact",
                Children(
                    "list",
                    (
                        Node("Stack", "sub", Children("list", (Leaf("label"), Leaf("label")))),
                        Node(
                            "Stack",
                            "sub",
                            Children(
                                "sized",
                                (Leaf("label"),),
                                hooks=(Hook(1, Action("mutate", None, 0)),),
                            ),
                        ),
                        Node("Stack", "sub", Children("list", (Leaf("label"),))),
                        Node("Stack", "sub", Children("list", (Leaf("label"),))),
                    ),
                ),
            ),
            (),
            (),
            (),
        ),
        # The root's list grows while it is walked: the new child is visited.
        Example(
            Node(
                "Box",
                "exact",
                Children(
                    "list",
                    (
                        Node(
                            "Stack",
                            "prop",
                            Children("list", (Leaf("label"),)),
                            hooks=(Hook(1, Action("append", "counted", 1)),),
                        ),
                        Leaf("label"),
                    ),
                ),
            ),
            (),
            (),
            (),
        ),
        # ... and shrinks: the child being tested goes, and the walk stops there.
        Example(
            Node(
                "Box",
                "exact",
                Children(
                    "list",
                    (
                        Leaf("label"),
                        Leaf("liar"),
                        Leaf("label"),
                        Node("Tab", "exact", Children("list", ())),
                    ),
                ),
            ),
            (Action("rebind", "Scrollbar", "meta-no"),),
            (Hook(3, Action("clear", None, 1)),),
            (),
        ),
        # A Box's list is taken from it while a child's property is read: the
        # walk holds it to the end of the loop, as the `for` statement does.  (The
        # first Tab and the root make every type and estimate_steps known, as
        # they are in a walk that reads lists without running code.)
        Example(
            Node(
                "Box",
                "exact",
                Children(
                    "list",
                    (
                        Node("Tab", "exact", Children("list", (Leaf("label"),))),
                        Node(
                            "Box",
                            "exact",
                            Children(
                                "list",
                                (
                                    Node(
                                        "Stack",
                                        "prop",
                                        Children("list", (Leaf("label"),)),
                                        hooks=(Hook(1, Action("detach", None, 2)),),
                                    ),
                                    Node("Tab", "exact", Children("list", (Leaf("label"),))),
                                    Leaf("label"),
                                ),
                            ),
                        ),
                    ),
                ),
            ),
            (),
            (),
            (),
        ),
        # ... and from two levels further down, below a tuple.
        Example(
            Node(
                "Box",
                "exact",
                Children(
                    "list",
                    (
                        Node("Tab", "exact", Children("list", (Leaf("label"),))),
                        Node(
                            "Box",
                            "exact",
                            Children(
                                "list",
                                (
                                    Node(
                                        "Tab",
                                        "exact",
                                        Children(
                                            "tuple",
                                            (
                                                Node(
                                                    "Paper",
                                                    "prop",
                                                    Children("list", (Leaf("label"),)),
                                                    hooks=(Hook(1, Action("detach", None, 2)),),
                                                ),
                                                Leaf("label"),
                                            ),
                                        ),
                                    ),
                                    Leaf("label"),
                                ),
                            ),
                        ),
                    ),
                ),
            ),
            (),
            (),
            (),
        ),
    ],
    ids=[
        "liar",
        "builtins",
        "mutated type",
        "list grows",
        "list shrinks",
        "list detached",
        "outer list detached",
    ],
)
def test_chosen_examples_agree_with_the_model(example):
    check(example)


# -- the two builds ------------------------------------------------------------------------

# Set by tools/test-literal.sh: the checkout whose build of the module (with
# its fast paths) the literal build under test is compared with.
OTHER_BUILD = os.environ.get("TIVOK_COMPARE_BUILD")


def traces(count, seed):
    """The outcome and the event log of the module on `count` examples drawn
    from `seed`, in a form that survives JSON."""
    rng = random.Random(seed)
    found = []
    for _ in range(count):
        example = decoded(rng.randbytes(rng.randrange(64, 400)))
        try:
            run, root = build(example, NATIVE)
            got = walk(run, NATIVE, root)
        finally:
            restore_namespaces()
        lines = native_lines(got[3]) if got[0] == "raised" else None
        found.append(
            json.loads(json.dumps([got[0], got[1].__name__, got[2], lines, run.log], default=repr))
        )
    return found


def child_traces(build):
    """`traces` in a fresh interpreter that imports the module from `build`
    (this checkout when None), with a fixed hash seed: the hooks' own dicts
    and sets, and so their events, follow the string hashes."""
    code = (
        f"import sys\nsys.path.insert(0, {str(Path(__file__).parent)!r})\n"
        "import conftest, test_estimate_fuzz\n"
        "report(test_estimate_fuzz.traces(300, 17))\n"
    )
    return run_child(
        code,
        path=[build] if build else [],
        timeout=600,
        env={"TIVOK_LAZY_PATH": "", "PYTHONHASHSEED": "0"},
    )


@pytest.mark.skipif(OTHER_BUILD is None, reason="only against the literal build")
def test_both_builds_log_the_same_events():
    """Every lookup, test, read and call that the fast paths stand for is
    made by the literal build: both builds run the same code of the tree's
    hooks in the same order, on the same examples."""
    here, there = child_traces(None), child_traces(OTHER_BUILD)
    assert len(here) == len(there) == 300
    for number, (mine, theirs) in enumerate(zip(here, there)):
        assert mine == theirs, number
