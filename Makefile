# Development tasks.  `make test` and `make demo` do all set-up on a fresh
# machine: a .venv with CPython 3.13, the stand-in component package
# (standin/) installed in it as an editable distribution, the checkout itself
# on its path, and an in-place build of the extension into tivok/.  Each
# command installs what it needs from pyproject.toml: `make build` and `make
# demo` the module's dependencies and the build tools, `make test` (and
# `make wheel`, `make sanitize`) also the test, typing and packaging tools.

VENV      := .venv
PY        := $(VENV)/bin/python
PIP       := $(PY) -m pip install --quiet --disable-pip-version-check
BUILD_DIR := build/dev
CMAKE     := $(VENV)/bin/cmake
QT_ENV    := QT_QPA_PLATFORM=offscreen

.PHONY: build test demo bench clean sanitize wheel test-platforms lint

$(VENV)/.python:
	@python313="$$(tools/find-python313.sh)" || exit 1; \
	  [ -x $(PY) ] || "$$python313" -m venv $(VENV)
	$(PIP) --upgrade pip
	touch $@

# The module's own dependencies (pip has no option that installs only
# those of a project) and the build tools.
$(VENV)/.deps-build: $(VENV)/.python pyproject.toml standin/pyproject.toml
	$(PY) -c 'import tomllib; print(*tomllib.load(open("pyproject.toml", "rb"))["project"]["dependencies"], sep="\n")' \
	  > $(VENV)/requirements.txt
	$(PIP) -r $(VENV)/requirements.txt --group build
	$(PIP) --no-deps --editable standin
	$(PY) tools/develop.py
	touch $@

# Everything else the tests and the packaging targets use.
$(VENV)/.deps: $(VENV)/.deps-build pyproject.toml
	$(PIP) --group test --group typing --group dist --group lint
	touch $@

# A Release build, as `pip install .` and the wheels are (optimised, without
# assertions), so that what the tests and benchmarks measure is what users run.
$(BUILD_DIR)/.configured: $(VENV)/.deps-build CMakeLists.txt Makefile
	$(CMAKE) -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -DTIVOK_OUTPUT_DIR=$(CURDIR)/tivok >/dev/null
	touch $@

build: $(BUILD_DIR)/.configured
	$(CMAKE) --build $(BUILD_DIR) -j 4

# What `make test` runs (the README and .ci/run point here): the whole suite,
# tests/ and standin/tests/, on parallel workers, then the tests marked
# `alone`, which time their own steps (tools/test-suite.sh); then the tests
# that tools/test-generic.sh names against a build of the generic fallback of
# src/module/platform.h, and those that tools/test-literal.sh names against
# a build with every fast path off, whose event logs the differential fuzzer
# compares with this build's.  The fuzz tests run at full length in the
# suite and at a tenth of it (hypothesis profile `brief`) against the other
# two builds.  The suite prints the hash seed it runs with (random unless
# PYTHONHASHSEED is set, which the other passes inherit): dict layouts depend
# on it, so `PYTHONHASHSEED=... make test` runs such a failure again.  A few
# tests need Debian packages that .ci/run installs and `make test` does not
# (the README's Development section says which).
test: build $(VENV)/.deps
	$(QT_ENV) PYTHON=$(abspath $(PY)) tools/test-suite.sh
	PYTHON=$(abspath $(PY)) CMAKE=$(abspath $(CMAKE)) tools/test-generic.sh
	PYTHON=$(abspath $(PY)) CMAKE=$(abspath $(CMAKE)) tools/test-literal.sh

# The formatting (ruff format, clang-format) and lint (ruff check) of the
# sources; `tools/lint.sh --fix` applies what the tools can fix.
lint: $(VENV)/.deps
	RUFF=$(abspath $(VENV)/bin/ruff) CLANG_FORMAT=$(abspath $(VENV)/bin/clang-format) tools/lint.sh

# The demo stops first, naming the Debian packages to install, when there is
# a display but Qt's xcb platform plugin could not load.
demo: build
	$(PY) tools/check-display.py
	$(PY) -m tivok.demo

# The floor walk that bench/estimate.py compares against is a benchmark-only
# extension with its own build (bench/floor); it is never installed.
FLOOR_DIR := build/bench-floor

bench: build
	$(CMAKE) -S bench/floor -B $(FLOOR_DIR) -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -DCMAKE_LIBRARY_OUTPUT_DIRECTORY=$(CURDIR)/$(FLOOR_DIR) >/dev/null
	$(CMAKE) --build $(FLOOR_DIR) >/dev/null
	$(QT_ENV) $(PY) bench/run.py

# dist/: the module's manylinux wheels for x86_64 and aarch64, one for each
# CPython version built and tested (see tools/build-wheel.sh): this
# machine's own (3.13, x86_64) needs nothing more; the others are
# cross-builds against Debian sid roots, which need debootstrap and
# qemu-user-static, and without them are left out with a note naming the tool.
WHEEL_PYTHONS := 3.13 3.14 3.15

wheel: $(VENV)/.deps
	PYTHON=$(abspath $(PY)) PYTHON_VERSIONS="$(WHEEL_PYTHONS)" \
	  tools/build-wheel.sh --skip-unbuildable dist x86_64 aarch64

# The suite against the installed wheels on Debian 13 (CPython 3.13) and
# Debian sid (3.13, 3.14, 3.15), x86_64 (chroot) and arm64 (emulated); needs
# root.  See tools/test-platforms.sh and docs/platforms.md.
test-platforms: $(VENV)/.deps
	PYTHON=$(abspath $(PY)) tools/test-platforms.sh

# The test suite against an ASan+UBSan build in build/asan that also checks
# every fast-path decision where it is used (the development build in tivok/
# stays as it is); see tools/sanitize.sh.
sanitize: $(VENV)/.deps
	PYTHON=$(abspath $(PY)) CMAKE=$(abspath $(CMAKE)) tools/sanitize.sh

clean:
	rm -rf build tivok/lazy.*.so
