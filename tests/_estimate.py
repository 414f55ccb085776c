"""What the estimate tests share: the one Python model of `estimate_steps`
and the one table of its argument errors.

The model is the function written as Python: the ten counted classes read
from the module globals at every test (the module's dict, then the
builtins, one lookup each, as a global name is looked up), `_children` read
three times, the truth test, `len()`, a `for` statement over the children,
the recursion through the module attribute `estimate_steps`, in-place
addition and the result check.  The attributes are read with `getattr()`, so
that the interpreter's own attempts to specialize an attribute read (which
look the name up on the type once more) do not add lookups that the module's
function does not make: a hostile key in a class dict sees them.  A failing run leaves on its exception
`model_lines`: the line of each level that the exception left, innermost
first, as the module's traceback entries give them; each level lets go of
its locals as the exception leaves it, as the module's levels do.
"""

import builtins

import tivok.lazy as lazy
import tivok.material

# The counted classes, in the order the function tests them; the names are
# the module globals it reads, the classes what the component package binds
# them to.
COUNTED_NAMES = (
    "Container",
    "Scrollbar",
    "Box",
    "Stack",
    "Masonry",
    "Grid",
    "Section",
    "Paper",
    "Tabs",
    "Tab",
)
COUNTED_CLASSES = tuple(getattr(tivok.material, name) for name in COUNTED_NAMES)
NATIVE = lazy.estimate_steps
TRACEBACK_NAME = "tivok.lazy.estimate_steps"


def lookup(name):
    """A module global as the module reads it: its dict, then the builtins."""
    try:
        return vars(lazy)[name]
    except KeyError:
        pass
    try:
        return getattr(builtins, name)
    except AttributeError:
        raise NameError(f"name '{name}' is not defined") from None


def is_counted(obj):
    classes = [lookup(name) for name in COUNTED_NAMES]
    try:
        for cls in classes:
            if isinstance(obj, cls):
                return True
        return False
    except BaseException:
        obj = cls = classes = None
        raise


def type_name(obj):
    """The type's name as the C API reports it (tp_name, at most 200 bytes)."""
    t = type(obj)
    name = (
        t.__name__
        if (t.__flags__ & (1 << 9)) or t.__module__ == "builtins"
        else f"{t.__module__}.{t.__name__}"
    )
    return name.encode()[:200].decode(errors="replace")


def model(node):
    """estimate_steps as Python.  A nested count goes through whatever the
    module global `estimate_steps` is bound to, the module's own function
    standing for this model."""
    line = 40
    try:
        if not is_counted(node):
            return 0
        line = 41
        if not getattr(node, "_children"):
            return 0
        line = 43
        direct = len(getattr(node, "_children"))
        nested = 0
        line = 45
        for c in getattr(node, "_children"):
            line = 46
            if is_counted(c):
                line = 47
                count = lookup("estimate_steps")
                nested += (model if count is NATIVE else count)(c)
            line = 45
        line = 48
        total = direct + nested
        if type(total) is not int and total is not None:
            raise TypeError(f"Expected int, got {type_name(total)}")
        return total
    except BaseException as exc:
        # Innermost level first, as the entries are added.
        exc.__dict__.setdefault("model_lines", []).append(line)
        # A level of the module keeps no frame: it lets go of its child and
        # its node as the exception leaves it (the walked list is gone by
        # now), where a frame would keep them while the traceback lives.
        c = node = None
        raise


COUNT_0 = "estimate_steps() takes exactly 1 positional argument (0 given)"

# (call of f with the node x, message): every argument error of
# estimate_steps, raised before the body reads anything of the node.
ARGUMENT_ERRORS = {
    "nothing": (lambda f, x: f(), COUNT_0),
    "only-other-keyword": (lambda f, x: f(other=1), COUNT_0),
    "two-positional": (
        lambda f, x: f(x, x),
        "estimate_steps() takes exactly 1 positional argument (2 given)",
    ),
    "two-positional-and-node": (
        lambda f, x: f(x, x, node=1),
        "estimate_steps() takes exactly 1 positional argument (2 given)",
    ),
    "three-positional-and-keyword": (
        lambda f, x: f(x, x, x, other=1),
        "estimate_steps() takes exactly 1 positional argument (3 given)",
    ),
    "positional-and-node": (
        lambda f, x: f(x, node=x),
        "estimate_steps() got multiple values for keyword argument 'node'",
    ),
    "positional-node-then-other": (
        lambda f, x: f(x, node=x, other=1),
        "estimate_steps() got multiple values for keyword argument 'node'",
    ),
    "positional-and-other": (
        lambda f, x: f(x, other=1),
        "estimate_steps() got an unexpected keyword argument 'other'",
    ),
    "positional-other-then-node": (
        lambda f, x: f(x, other=1, node=x),
        "estimate_steps() got an unexpected keyword argument 'other'",
    ),
    "node-and-other": (
        lambda f, x: f(node=x, other=1),
        "estimate_steps() got an unexpected keyword argument 'other'",
    ),
    "other-and-node": (
        lambda f, x: f(other=1, node=x),
        "estimate_steps() got an unexpected keyword argument 'other'",
    ),
}


def _snapshot():
    return {space: dict(vars(space)) for space in (lazy, builtins)}


PRISTINE = _snapshot()


def restore_namespaces():
    """Undoes every change to the module's globals and the builtins: the two
    dicts are emptied and refilled from the snapshot taken when this module
    was imported (hooks rebind and delete globals out of monkeypatch's reach).
    Refilled the same way each time, each dict also gets the same layout, so
    that a lookup meets colliding keys in the same order in every run."""
    for space, before in PRISTINE.items():
        now = vars(space)
        now.clear()
        now.update(before)
