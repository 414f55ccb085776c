import os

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
        raise RuntimeError(f"TIVOK_LAZY_PATH is {expected}, but tivok.lazy would load from {origin}")


_check_module_location()


def _register_hypothesis_profiles():
    """Profiles for `pytest --hypothesis-profile=NAME`: "ci" runs the fuzz
    tests at full length without deadlines and with a fixed seed, "dev" is a
    quick pass.  Nothing is loaded here: without the option every test keeps
    its own settings (the fuzz tests default to "ci")."""
    from hypothesis import HealthCheck, settings

    quiet = [HealthCheck.too_slow, HealthCheck.data_too_large]
    settings.register_profile("ci", max_examples=500, deadline=None, derandomize=True,
                              print_blob=True, suppress_health_check=quiet)
    settings.register_profile("dev", max_examples=50, deadline=None, print_blob=True,
                              suppress_health_check=quiet)


_register_hypothesis_profiles()


# The suite runs in a checkout (make test) or, copied on its own, against an
# installed wheel and stand-in (tools/test-platforms.sh).  Tests find the
# module and the stand-in by importing them; those that build, package,
# cross-compile or read the sources carry the `checkout` marker and are
# skipped where there is no checkout.
_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IN_CHECKOUT = os.path.isfile(os.path.join(_ROOT, "CMakeLists.txt")) and os.path.isdir(
    os.path.join(_ROOT, "src", "module"))


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "checkout: needs the source checkout (sources, build scripts, examples)")


def pytest_runtest_setup(item):
    if item.get_closest_marker("checkout") is not None and not IN_CHECKOUT:
        import pytest

        pytest.skip("needs the source checkout; this run tests an installed wheel")
