"""estimate_steps on trees too deep to count: RecursionError, never a crash.

Each scenario runs in a fresh interpreter, so that a stack overflow fails
the test (through the exit status) instead of killing the test run.
"""

import json
import os
import resource
import subprocess
import sys

import pytest

SCRIPT = r"""
import gc, json, sys, threading
from tivok import lazy
from tivok.material.box import Box
from tivok.material.label import Label
from tivok.material.tab import Tab

where, wrapped, limit = sys.argv[1], sys.argv[2] == "wrapped", int(sys.argv[3])
if limit:
    sys.setrecursionlimit(limit)
original = lazy.estimate_steps
if wrapped:
    lazy.estimate_steps = lambda node: original(node)


def deep(depth):
    node = Box(Label("leaf"))
    for _ in range(depth):
        node = Tab(node)
    return node


def cycle():
    node = Box(Label("leaf"))
    node._children.append(Tab(node))
    return node


def attempt(tree):
    try:
        return repr(original(tree))
    except RecursionError:
        return "RecursionError"


def dismantle(tree):
    # Top-down, one node at a time: CPython's own deallocation of a deep
    # chain recurses as deep as its count allows, which on a 1 MiB stack
    # holds with x86_64's frame sizes but not with every architecture's.
    pending = [tree]
    while pending:
        children = pending.pop()._children
        pending.extend(children)
        children.clear()


def walks():
    results = {}
    for name, tree in [("100000 deep", deep(100_000)), ("200000 deep", deep(200_000)), ("cycle", cycle())]:
        results[name] = attempt(tree)
        results[name + ", then shallow"] = original(Box(Tab(Label("x")), Label("y")))
        dismantle(tree)
        del tree
        gc.collect()
    return results


if where == "main":
    results = walks()
elif where == "forked thread":
    # The child of a fork made on a 1 MiB thread has one thread, with the
    # process's id, still running on that thread's stack.
    import os, warnings
    warnings.simplefilter("ignore", DeprecationWarning)
    threading.stack_size(1 << 20)
    box = []

    def fork_and_walk():
        pid = os.fork()
        if pid == 0:
            print(json.dumps(walks()), flush=True)
            os._exit(0)
        box.append(os.waitpid(pid, 0)[1])

    worker = threading.Thread(target=fork_and_walk)
    worker.start()
    worker.join()
    status = os.waitstatus_to_exitcode(box[0])
    sys.exit(f"the forked child ended with status {status}" if status else 0)
elif where == "thread":
    threading.stack_size(1 << 20)
    box = []
    worker = threading.Thread(target=lambda: box.append(walks()))
    worker.start()
    worker.join()
    results = box[0]
else:
    from PySide6.QtCore import QThread

    class Worker(QThread):
        def run(self):
            self.results = walks()

    worker = Worker()
    worker.setStackSize(1 << 20)
    worker.start()
    worker.wait()
    results = worker.results
print(json.dumps(results))
"""

EXPECTED = {
    "100000 deep": "RecursionError",
    "200000 deep": "RecursionError",
    "cycle": "RecursionError",
    "100000 deep, then shallow": 3,
    "200000 deep, then shallow": 3,
    "cycle, then shallow": 3,
}


@pytest.mark.parametrize("limit", [0, 10**6], ids=["default limit", "limit 10**6"])
@pytest.mark.parametrize(
    "wrapped", ["direct", "wrapped"], ids=["direct", "through a Python wrapper"]
)
@pytest.mark.parametrize(
    "where", ["main", "thread", "qthread"], ids=["main thread", "1 MiB thread", "1 MiB QThread"]
)
def test_too_deep_raises_recursion_error(where, wrapped, limit):
    if where != "main" and os.environ.get("TIVOK_GENERIC_PLATFORM"):
        pytest.skip(
            "the generic platform build knows no stack bounds: it bounds recursion by "
            "the interpreter's count alone, which assumes a larger stack than 1 MiB"
        )
    assert walks_in_a_child(where, wrapped, limit) == EXPECTED


def walks_in_a_child(where, wrapped, limit, preexec_fn=None):
    process = subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", SCRIPT, where, wrapped, str(limit)],
        capture_output=True,
        text=True,
        timeout=300,
        preexec_fn=preexec_fn,
    )
    assert process.returncode == 0, (process.returncode, process.stderr[-3000:])
    return json.loads(process.stdout.splitlines()[-1])


def stack_limit_of_the_child(soft):
    hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
    if hard != resource.RLIM_INFINITY and (soft == resource.RLIM_INFINITY or soft > hard):
        pytest.skip("the hard stack limit is lower than the one to try")
    return lambda: resource.setrlimit(resource.RLIMIT_STACK, (soft, hard))


@pytest.mark.parametrize(
    "stack_limit", [8 << 20, resource.RLIM_INFINITY], ids=["ulimit -s 8 MiB", "ulimit -s unlimited"]
)
def test_too_deep_after_a_fork_from_a_thread(stack_limit):
    # The initial thread's stack size follows the stack limit, the child's
    # stack is the 1 MiB of the thread that forked.
    if os.environ.get("TIVOK_GENERIC_PLATFORM"):
        pytest.skip("the generic platform build knows no stack bounds (see above)")
    preexec_fn = stack_limit_of_the_child(stack_limit)
    assert walks_in_a_child("forked thread", "direct", 0, preexec_fn) == EXPECTED


HOOKS_DEEP_IN_THE_WALK = r"""
from tivok import lazy
from tivok.material.label import Label
from tivok.material.tab import Tab

nested = []
for _ in range(9000):
    nested = [nested]


class Hook(Tab):
    __slots__ = ("inner",)

    def __init__(self, inner):
        self.inner = inner

    @property
    def _children(self):
        repr(nested)  # C recursion of the interpreter's own, within the budget it counts
        return [self.inner]


node = Label("leaf")
for depth in range(60_000, 0, -1):
    node = Hook(node) if depth >= 20_000 and depth % 2_000 == 0 else Tab(node)
try:
    lazy.estimate_steps(node)
except RecursionError:
    print("RecursionError")
"""


def test_code_run_deep_in_the_walk_keeps_the_stack_it_counts_on():
    # The walk's own levels count against the interpreter's C recursion
    # budget, so a hook reached deep in a walk cannot overflow the stack.
    process = subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", HOOKS_DEEP_IN_THE_WALK],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert process.returncode == 0, (process.returncode, process.stderr[-3000:])
    assert process.stdout.split() == ["RecursionError"]
