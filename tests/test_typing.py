"""Type information of tivok.lazy: the stub against the runtime, and user code.

* stubtest compares tivok/lazy.pyi with the imported extension module, with
  tests/stubtest-allowlist.txt for what the runtime intentionally does
  differently; a stub broken on purpose shows that the comparison bites.
* mypy --strict checks the sample application in examples/, and small
  snippets show that the stub's types reach user code (what it accepts and
  what it rejects).
* The sample application also runs, headless.
* The README's type-check commands pass exactly as written, and its usage
  example passes mypy --strict as a user's own file outside the checkout
  (the component package's types come from its py.typed).
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy", reason="mypy is in the typing dependency group (make test installs it)")
# The stub and the stand-in are read from their sources, the sample from examples/.
pytestmark = pytest.mark.checkout

ROOT = Path(__file__).resolve().parent.parent
ALLOWLIST = ROOT / "tests" / "stubtest-allowlist.txt"


def run(args, *, cwd=ROOT, env=None, timeout=300):
    environment = dict(os.environ, QT_QPA_PLATFORM="offscreen", **(env or {}))
    return subprocess.run(
        [sys.executable, *args],
        cwd=cwd,
        env=environment,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def stubtest(where, cwd):
    """stubtest on the tivok package in `where`, run in `cwd` (where it
    leaves its .mypy_cache).  The stand-in component package comes from
    standin/ (mypy does not read the editable install's path)."""
    env = {
        "PYTHONPATH": str(where),
        "MYPYPATH": os.pathsep.join([str(where), str(ROOT / "standin")]),
    }
    return run(
        ["-m", "mypy.stubtest", "tivok.lazy", "--allowlist", str(ALLOWLIST)], cwd=cwd, env=env
    )


@pytest.mark.type_check
def test_stub_matches_the_runtime(tmp_path):
    result = stubtest(ROOT, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found in 1 module" in result.stdout


def test_allowlist_entries_carry_their_reasons():
    lines = ALLOWLIST.read_text().splitlines()
    entries = [i for i, line in enumerate(lines) if line.strip() and not line.startswith("#")]
    for i in entries:
        assert i > 0 and lines[i - 1].startswith("#"), f"entry {lines[i]!r} has no comment above it"


# Each change makes the stub wrong in one way; stubtest must name each one.
BROKEN_STUB = [
    (
        "def estimate_steps(node: Component)",
        "def estimate_steps(tree: Component)",
        'tivok.lazy.estimate_steps is inconsistent, stub parameter "tree" differs from runtime parameter "node"',
    ),
    (
        "onProgress: Callable",
        "on_progress: Callable",
        'tivok.lazy.Lazy.__init__ is inconsistent, stub parameter "on_progress" differs from runtime parameter "onProgress"',
    ),
    (
        "        parent: QWidget | None = None,\n",
        "        *,\n        parent: QWidget | None = None,\n",
        'tivok.lazy.Lazy.__init__ is inconsistent, runtime parameter "parent" is not keyword-only',
    ),
    ("__test__: dict[str, object]\n", "", "tivok.lazy.__test__ is not present in stub"),
    (
        "class Lazy(QWidget):",
        "def reveal() -> None: ...\n\nclass Lazy(QWidget):",
        "tivok.lazy.reveal is not present at runtime",
    ),
]


@pytest.mark.type_check
def test_stubtest_reports_a_broken_stub(tmp_path):
    # A copy of the package, with the built module and a stub gone wrong.
    package = tmp_path / "tivok"
    shutil.copytree(
        ROOT / "tivok",
        package,
        ignore=shutil.ignore_patterns("__pycache__", "lazy.pyi", "demo.py"),
    )
    stub = (ROOT / "tivok" / "lazy.pyi").read_text()
    for old, new, _ in BROKEN_STUB:
        assert stub.count(old) == 1, old
        stub = stub.replace(old, new)
    (package / "lazy.pyi").write_text(stub)

    env = {"PYTHONPATH": str(tmp_path)}
    imported = run(["-c", "import tivok.lazy; print(tivok.lazy.__file__)"], cwd=tmp_path, env=env)
    assert Path(imported.stdout.strip()).parent == package, imported.stdout + imported.stderr

    result = stubtest(tmp_path, cwd=tmp_path)
    assert result.returncode == 1, result.stdout + result.stderr
    for _, _, error in BROKEN_STUB:
        assert f"error: {error}" in result.stdout
    assert f"Found {len(BROKEN_STUB)} errors" in result.stdout


@pytest.fixture(scope="module")
def mypy(tmp_path_factory):
    """Runs mypy --strict from the repository (its pyproject.toml configures
    it), with a cache shared by the runs of this module."""
    cache = tmp_path_factory.mktemp("mypy-cache")

    def check(*paths):
        return run(
            [
                "-m",
                "mypy",
                "--strict",
                "--cache-dir",
                str(cache),
                "--no-error-summary",
                *map(str, paths),
            ]
        )

    return check


@pytest.mark.type_check
def test_examples_type_check_strictly(mypy):
    result = mypy(ROOT / "examples")
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == ""


ACCEPTED = """\
from PySide6.QtWidgets import QLabel, QWidget

from tivok.lazy import Lazy, estimate_steps
from tivok.material.box import Box


def progress(done: int, total: int) -> None: ...


class Page(QWidget):
    def __init__(self) -> None:
        super().__init__()
        root = Box(QLabel("content"))
        reveal_type(estimate_steps(root))
        lazy = Lazy(root, QLabel("Loading..."), progress, lambda: None, self)
        reveal_type(lazy)
        widget: QWidget = lazy
        Lazy(root_component=root, onProgress=print, onFinished=self.update, parent=widget)
        Lazy(root, None, None, None, None)
"""

# snippet -> (error code, part of the message)
REJECTED = {
    "estimate_steps()": ("call-arg", 'Missing positional argument "node"'),
    "steps: str = estimate_steps(Box())": ("assignment", 'expression has type "int"'),
    "Lazy()": ("call-arg", 'Missing positional argument "root_component"'),
    "Lazy(42)": ("arg-type", 'incompatible type "int"; expected "Component"'),
    'Lazy(Box(), fallback="Loading...")': ("arg-type", 'Argument "fallback" to "Lazy"'),
    "Lazy(Box(), onProgress=estimate_steps)": ("arg-type", 'Argument "onProgress" to "Lazy"'),
    "Lazy(Box(), onFinished=estimate_steps)": ("arg-type", 'Argument "onFinished" to "Lazy"'),
    "Lazy(Box(), onFinished=5)": ("arg-type", 'Argument "onFinished" to "Lazy"'),
    "Lazy(Box(), spacing=1)": ("call-arg", 'Unexpected keyword argument "spacing"'),
    "Lazy(Box(), None, None, None, None, None)": ("call-arg", 'Too many arguments for "Lazy"'),
    # The names the module imports are attributes, but not part of its typed API.
    "from tivok.lazy import QTimer": (
        "attr-defined",
        'Module "tivok.lazy" has no attribute "QTimer"',
    ),
    "from tivok.lazy import QWidget": (
        "attr-defined",
        'does not explicitly export attribute "QWidget"',
    ),
}

SNIPPET_HEADER = (
    "from tivok.lazy import Lazy, estimate_steps\nfrom tivok.material.box import Box\n\n"
)


@pytest.mark.type_check
def test_stub_types_reach_user_code(mypy, tmp_path):
    accepted = tmp_path / "accepted.py"
    accepted.write_text(ACCEPTED)
    rejected = {}
    for i, snippet in enumerate(REJECTED):
        path = tmp_path / f"rejected_{i}.py"
        path.write_text(SNIPPET_HEADER + snippet + "\n")
        rejected[path.name] = snippet

    result = mypy(*sorted(tmp_path.glob("*.py")))
    assert result.returncode == 1, result.stdout + result.stderr
    reports = {}
    for line in result.stdout.splitlines():
        match = re.match(r"(?:.*/)?([\w.]+\.py):(\d+): (error|note): (.*)", line)
        assert match, line
        reports.setdefault(match[1], []).append((int(match[2]), match[3], match[4]))

    # (Older mypy releases spell int as builtins.int.)
    assert [
        (line, kind, text.replace("builtins.", ""))
        for line, kind, text in reports.pop("accepted.py")
    ] == [
        (14, "note", 'Revealed type is "int"'),
        (16, "note", 'Revealed type is "tivok.lazy.Lazy"'),
    ]
    for name, snippet in rejected.items():
        code, message = REJECTED[snippet]
        errors = [text for _, kind, text in reports.pop(name, []) if kind == "error"]
        assert len(errors) == 1 and errors[0].endswith(f"[{code}]") and message in errors[0], (
            snippet,
            errors,
        )
    assert reports == {}


def test_example_application_runs(tmp_path):
    result = run(
        [
            str(ROOT / "examples" / "catalogue.py"),
            "--offscreen",
            "--sections",
            "2",
            "--cards",
            "12",
        ],
        cwd=tmp_path,
        timeout=120,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    # Scrollbar 3 (the title and two sections) + per section
    # (Section 1 + Grid 12 + 12 cards x (Paper 1 + Stack 2)).
    steps = 3 + 2 * (1 + 12 + 12 * 3)
    fields = dict(item.split("=") for item in result.stdout.splitlines()[-1].split())
    # Progress is reported at most once per event-loop turn, the last time complete.
    assert 1 <= int(fields.pop("progress_calls")) <= steps
    assert fields == {
        "steps": str(steps),
        "last": f"{steps}/{steps}",
        "finished": "1",
        "revealed": "True",
    }


README = ROOT / "README.md"


def readme_block(language, containing):
    """The one fenced block of the README in `language` holding `containing`."""
    blocks = re.findall(rf"^ *```{language}\n(.*?)^ *```", README.read_text(), re.M | re.S)
    found = [block for block in blocks if containing in block]
    assert len(found) == 1, (containing, found)
    return found[0]


@pytest.mark.type_check
def test_readme_type_checks_pass_as_written(tmp_path):
    # The commands name the checkout's .venv, which `make build` makes and `make test` gives mypy.
    if not (ROOT / ".venv" / "bin" / "python").exists():
        pytest.skip("no .venv in the checkout")
    commands = [line.strip() for line in readme_block("sh", "mypy --strict").splitlines()]
    assert len(commands) == 2 and "mypy.stubtest tivok.lazy" in commands[1], commands
    environment = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    environment.pop("MYPYPATH", None)
    for command in commands:
        result = subprocess.run(
            command,
            shell=True,
            cwd=ROOT,
            env=environment,
            capture_output=True,
            text=True,
            timeout=300,
        )
        assert result.returncode == 0, (command, result.stdout + result.stderr)
        assert "Success: no issues found" in result.stdout, (command, result.stdout)


@pytest.mark.type_check
def test_a_users_script_type_checks_strictly_outside_the_checkout(tmp_path):
    # The README's usage example as a user's own file: no configuration of
    # this repository applies, the component package's types come from its
    # py.typed.
    (tmp_path / "app.py").write_text(readme_block("python", "app = QApplication([])"))
    result = run(["-m", "mypy", "--strict", "--no-error-summary", "app.py"], cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == ""
