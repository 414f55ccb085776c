"""What the module does at the edges of a process's life: a daemon thread
inside it when the interpreter exits, and the first call on the main thread
(which finds that thread's stack).  Each runs in a fresh interpreter.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

DAEMON_AT_EXIT = r"""
import sys, threading, time
from tivok import lazy
from tivok.material.box import Box
from tivok.material.label import Label

hook = sys.argv[1]
inside = threading.Event()  # the thread has reached the hook at least once


class Slow(Box):
    # Runs Python code (which lets the main thread run and exit) from inside
    # the module's frames, in the place the parameter names.
    def __init__(self):
        pass

    @property
    def _children(self):
        if hook == "_children":
            inside.set()
            time.sleep(0)
        return Children([Label("a"), Box(Label("b"))])


class Children(list):
    def __iter__(self):
        if hook == "__iter__":
            inside.set()
            time.sleep(0)
        return super().__iter__()


def through_a_python_callee(node):
    inside.set()
    time.sleep(0)
    return original(node)


original = lazy.estimate_steps
if hook == "global estimate_steps":
    lazy.estimate_steps = through_a_python_callee
tree = Box(*[Slow() for _ in range(50)])
started = threading.Event()


def loop():
    started.set()
    while True:
        original(tree)


threading.Thread(target=loop, daemon=True).start()
started.wait()
inside.wait(60)
print("exiting", flush=True)
"""


@pytest.mark.parametrize("hook", ["_children", "__iter__", "global estimate_steps"])
def test_daemon_thread_inside_the_module_at_exit(hook):
    # The interpreter ends a daemon thread that is still running when the
    # main thread exits with pthread_exit, whose forced unwind runs through
    # the module's frames.  A pure-Python loop exits with status 0, so must
    # this one; the runs repeat because where the thread stands varies.
    for _ in range(5):
        process = subprocess.run(
            [sys.executable, "-c", DAEMON_AT_EXIT, hook],
            capture_output=True,
            text=True,
            timeout=120,
            cwd=ROOT,
        )
        assert (process.returncode, process.stdout) == (0, "exiting\n"), process.stderr[-3000:]


FIRST_CALL = r"""
import os, sys
from tivok import lazy
from tivok.material.box import Box
from tivok.material.label import Label

tree = Box(Label("a"))
os.close(os.open(os.devnull, os.O_RDONLY))
steps = lazy.estimate_steps(tree)
os.close(os.open(os.devnull, os.O_RDONLY))
print(steps, flush=True)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="strace is Linux-only")
def test_first_call_on_the_main_thread_opens_no_file(tmp_path):
    strace = shutil.which("strace")
    if strace is None:
        pytest.fail("strace is needed (Debian package strace; .ci/run installs it)")
    log = tmp_path / "trace"
    process = subprocess.run(
        [
            strace,
            "-f",
            "-qq",
            "-e",
            "trace=open,openat,openat2",
            "-o",
            log,
            sys.executable,
            "-c",
            FIRST_CALL,
        ],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=ROOT,
    )
    assert (process.returncode, process.stdout) == (0, "1\n"), process.stderr[-3000:]
    calls = log.read_text().splitlines()
    # The child opens the null device just before and just after the call.
    start, end = [i for i, line in enumerate(calls) if f'"{os.devnull}"' in line]
    assert calls[start + 1 : end] == []
