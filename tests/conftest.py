import os
import time

import pytest

# Qt must be able to run headless; set before anything imports PySide6.
os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")


def _check_module_location():
    """With TIVOK_LAZY_PATH set (the sanitizer run sets it to the tree it
    built), `tivok.lazy` must come from that directory: a run that silently
    tested the development build instead would prove nothing."""
    expected = os.environ.get("TIVOK_LAZY_PATH")
    if not expected:
        return
    import importlib.util
    import sys
    from pathlib import Path

    expected = Path(expected).resolve()
    if str(expected) not in sys.path[:1]:
        sys.path.insert(0, str(expected))
    spec = importlib.util.find_spec("tivok.lazy")
    origin = Path(spec.origin).resolve() if spec is not None and spec.origin else None
    if origin is None or expected not in origin.parents:
        raise RuntimeError(
            f"TIVOK_LAZY_PATH is {expected}, but tivok.lazy would load from {origin}"
        )


_check_module_location()


def _register_hypothesis_profiles():
    """Profiles for `pytest --hypothesis-profile=NAME`: "ci" runs the fuzz
    tests at full length without deadlines and with a fixed seed; "brief"
    is "ci" at a tenth of the length, for the passes that run the fuzz
    tests again, against another build of the module or allocator
    (tools/test-generic.sh, tools/test-literal.sh, the debug-allocator pass
    of tools/sanitize.sh), while the full length stays with the development
    build and the ASan build; "dev" is a quick pass with a new seed.
    Nothing is loaded here: without the option every test keeps its own
    settings (the fuzz tests default to "ci")."""
    from hypothesis import HealthCheck, settings

    quiet = [HealthCheck.too_slow, HealthCheck.data_too_large]
    ci = settings(
        max_examples=500,
        deadline=None,
        derandomize=True,
        print_blob=True,
        suppress_health_check=quiet,
    )
    settings.register_profile("ci", ci)
    settings.register_profile("brief", ci, max_examples=50)
    settings.register_profile(
        "dev", max_examples=50, deadline=None, print_blob=True, suppress_health_check=quiet
    )


_register_hypothesis_profiles()


# The packaging tests build wheels and venvs, minutes each on a cold cache:
# the start and end of each is printed as it happens, also from the workers
# of pytest-xdist (whose reports reach these hooks in the main process), so
# that a run never sits silent.
_ANNOUNCED = ("tests/test_packaging.py::",)
_started = {}
_config = None


def pytest_configure(config):
    global _config
    _config = config
    config.addinivalue_line(
        "markers", "checkout: needs the source checkout (sources, build scripts, examples)"
    )


def _announce(line):
    # Looked up here: the terminal reporter registers after this configure.
    reporter = _config.pluginmanager.get_plugin("terminalreporter") if _config else None
    if reporter is not None:
        if reporter._tw.width_of_current_line:  # after a row of progress dots
            reporter.write("\n")
        reporter.write_line(line)


def pytest_runtest_logstart(nodeid, location):
    if nodeid.startswith(_ANNOUNCED):
        _started[nodeid] = time.monotonic()
        _announce(f"started: {nodeid}")


def pytest_runtest_logfinish(nodeid, location):
    if nodeid in _started:
        _announce(f"finished after {time.monotonic() - _started.pop(nodeid):.0f} s: {nodeid}")


@pytest.fixture
def restore_namespaces():
    """The module namespace and the builtins as they were at the start, before
    and after the test (see tests/_estimate.py)."""
    from _estimate import restore_namespaces as restore

    restore()
    yield
    restore()


# The suite runs in a checkout (make test) or, copied on its own, against an
# installed wheel and stand-in (tools/test-platforms.sh).  Tests find the
# module and the stand-in by importing them; those that build, package,
# cross-compile or read the sources carry the `checkout` marker and are
# skipped where there is no checkout.
_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IN_CHECKOUT = os.path.isfile(os.path.join(_ROOT, "CMakeLists.txt")) and os.path.isdir(
    os.path.join(_ROOT, "src", "module")
)


def pytest_runtest_setup(item):
    if item.get_closest_marker("checkout") is not None and not IN_CHECKOUT:
        pytest.skip("needs the source checkout; this run tests an installed wheel")
