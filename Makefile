# Development tasks.  `make test` and `make demo` do all set-up on a fresh
# machine: a .venv with CPython 3.13 and the dependencies from pyproject.toml,
# the stand-in component package (standin/) installed in it as an editable
# distribution, the checkout itself on its path, and an in-place build of the
# extension into tivok/.

VENV      := .venv
PY        := $(VENV)/bin/python
BUILD_DIR := build/dev
CMAKE     := $(VENV)/bin/cmake
QT_ENV    := QT_QPA_PLATFORM=offscreen

.PHONY: build test demo bench clean sanitize wheel

$(VENV)/.deps: pyproject.toml tools/requirements.py standin/pyproject.toml
	@python313="$$(tools/find-python313.sh)" || exit 1; \
	  [ -x $(PY) ] || "$$python313" -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip
	$(PY) tools/requirements.py test dev > $(VENV)/requirements.txt
	$(PY) -m pip install --quiet -r $(VENV)/requirements.txt
	$(PY) -m pip install --quiet --no-deps --editable standin
	$(PY) tools/develop.py
	touch $@

$(BUILD_DIR)/.configured: $(VENV)/.deps CMakeLists.txt
	$(CMAKE) -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -DTIVOK_OUTPUT_DIR=$(CURDIR)/tivok >/dev/null
	touch $@

build: $(BUILD_DIR)/.configured
	$(CMAKE) --build $(BUILD_DIR) -j 4

# The suite, then the estimate and recursion tests again against the
# generic fallback of src/module/platform.h (see tools/test-generic.sh).
test: build
	$(QT_ENV) $(PY) -m pytest
	PYTHON=$(abspath $(PY)) CMAKE=$(abspath $(CMAKE)) tools/test-generic.sh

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

# dist/: the module's manylinux wheels for x86_64 and aarch64 (see
# tools/build-wheel.sh; aarch64 needs debootstrap and qemu-user-static).
wheel: $(VENV)/.deps
	PYTHON=$(abspath $(PY)) tools/build-wheel.sh dist x86_64 aarch64

# The suite against the installed wheels on Debian 13, x86_64 (chroot) and
# arm64 (emulated); needs root.  See tools/test-platforms.sh and
# docs/platforms.md.
test-platforms: $(VENV)/.deps
	PYTHON=$(abspath $(PY)) tools/test-platforms.sh

# The test suite against an ASan+UBSan build in build/asan (the development
# build in tivok/ stays as it is); see tools/sanitize.sh.
sanitize: $(VENV)/.deps
	PYTHON=$(abspath $(PY)) CMAKE=$(abspath $(CMAKE)) tools/sanitize.sh

clean:
	rm -rf build tivok/lazy.*.so
