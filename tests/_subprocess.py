"""Running test code in a fresh interpreter.

Module loading happens once per process, so everything that depends on a
first import, a failed import or a second interpreter runs in a child
process.  The child starts with `-P` (the working directory is not put on
sys.path), the given directories first on sys.path and the repository and
its tests folder (the tests' helpers) after them, so that a fake package in
a temporary directory shadows the real one.  The child hands its findings back with `report(value)`, which
prints one JSON line that `run` picks out of the output.
"""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

_MARK = "@@report@@ "

_PRELUDE = f"""\
import json as _json
def report(value):
    print({_MARK!r} + _json.dumps(value), flush=True)
"""


class ChildFailed(AssertionError):
    """A child that failed; `returncode` is its exit status (negative: the
    signal that ended it)."""

    def __init__(self, message, returncode):
        super().__init__(message)
        self.returncode = returncode


#: The environment of a child that runs under the debug allocator, which
#: finds a freed block read or a block freed twice.
DEBUG_MALLOC = {"PYTHONMALLOC": "debug"}


def run(code, *, path=(), env=None, timeout=120, prefix=()):
    """Runs `code` in a new interpreter and returns what it reported.

    `env` adds to (or overrides) the environment of the child; `prefix` is
    a command (valgrind and its options) that runs the interpreter.

    The child must exit with status 0 and call `report` exactly once;
    otherwise ChildFailed carries its status and the end of its output.
    """
    child_env = dict(os.environ)
    child_env["PYTHONPATH"] = os.pathsep.join([*map(str, path), str(ROOT), str(ROOT / "tests")])
    child_env.setdefault("QT_QPA_PLATFORM", "offscreen")
    child_env["PYTHONDONTWRITEBYTECODE"] = "1"
    child_env.update(env or {})
    completed = subprocess.run(
        [
            *prefix,
            sys.executable,
            "-P",
            "-X",
            "faulthandler",
            "-c",
            _PRELUDE + textwrap.dedent(code),
        ],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=child_env,
    )
    reports = [
        line[len(_MARK) :] for line in completed.stdout.splitlines() if line.startswith(_MARK)
    ]
    if completed.returncode != 0 or len(reports) != 1:
        raise ChildFailed(
            f"child exited with {completed.returncode}, {len(reports)} reports\n"
            f"--- stdout ---\n{completed.stdout[-3000:]}\n"
            f"--- stderr ---\n{completed.stderr[-3000:]}",
            completed.returncode,
        )
    return json.loads(reports[0])
