# Quick start: `make run` (set up everything and run the example), `make test`.
SHELL := /bin/bash
PYTHON ?= $(shell command -v python3.13 2>/dev/null || echo python3)
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
BUILD ?= build
STAGE := $(abspath $(BUILD))/stage
STAMP := $(VENV)/.deps-stamp
CLANG_STAMP := $(VENV)/.clang-stamp

DIST ?= dist
FUZZ_SEED ?= $(shell date +%s)
FUZZ_DURATION ?= 300

# The C++ compiler: clang++ 16 or newer when installed, else CMake's default
# (g++ 12 or newer builds the project correctly too: g++ 12 miscompiles a
# capturing lambda written inside a co_await expression, a pattern the source
# rule of runtime/README.md keeps out of the tree).
# VELK_CXX=... picks one explicitly. Expanded when a recipe runs, after deps.
find_clang = $(shell for c in clang++ clang++-21 clang++-20 clang++-19 clang++-18 clang++-17 clang++-16; do \
    v=$$($$c -dumpversion 2>/dev/null | cut -d. -f1); \
    if [ -n "$$v" ] && [ "$$v" -ge 16 ] 2>/dev/null; then command -v $$c; break; fi; done)
CXX_CHOICE = $(or $(VELK_CXX),$(find_clang))
CLANG_PKG ?= clang-16
SUDO := $(if $(filter 0,$(shell id -u)),,sudo -n)
ASAN_BUILD ?= build-asan

# The system's default sandbox image (DEFAULT_SANDBOX_IMAGE): `make image`
# builds it from docker/qxsandbox-base, `make image-push` publishes it.
IMAGE ?= ghcr.io/velk-tools/qxsandbox-base:1.0.0
DOCKER ?= docker

.PHONY: run test build bench deps clean clang asan FORCE wheel fuzz venv-check soak stubs image image-push sandbox-server

# Virtual environment with every system and PyPI dependency, and the stand-in
# sibling packages (installed as packages, so a change to their files installs
# them again).
SIBLING_FILES := $(shell find siblings/velk_core/velk_core siblings/velk_inference/velk_inference -type f \
    -not -name '*.pyc' 2>/dev/null) siblings/velk_core/pyproject.toml siblings/velk_inference/pyproject.toml
$(STAMP): pyproject.toml $(SIBLING_FILES)
	@test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PIP) install -q --upgrade pip
	$(PIP) install -q -r <($(PY) tools/deps.py all test build)
	$(PIP) install -q --no-deps --force-reinstall siblings/velk_core siblings/velk_inference
	touch $(STAMP)

# The compiler is looked for (and installed when missing) once per venv.
$(CLANG_STAMP): | $(STAMP)
	@$(MAKE) --no-print-directory clang
	@touch $@

# clang++ 16 or newer from the system's packages when missing; without apt
# access the build falls back to the default compiler (g++).
clang:
	@if [ -n "$(find_clang)" ]; then exit 0; fi; \
	if command -v apt-get >/dev/null 2>&1 && { [ -z "$(SUDO)" ] || sudo -n true 2>/dev/null; }; then \
	    echo "Installing $(CLANG_PKG) (the project's C++ compiler)"; \
	    $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q $(CLANG_PKG) >/dev/null 2>&1 || \
	    { $(SUDO) apt-get update -q >/dev/null 2>&1 && \
	      $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q $(CLANG_PKG) >/dev/null 2>&1; } || \
	    echo "warning: could not install $(CLANG_PKG); building with the default C++ compiler (g++)"; \
	else \
	    echo "warning: clang++ 16 or newer is missing and cannot be installed here (needs apt-get as root);" \
	         "building with the default C++ compiler (g++)"; \
	fi

deps: $(STAMP) $(CLANG_STAMP)

# In-place development build: the importable tree is $(BUILD)/stage.
# $(BUILD)/.cxx records the compiler; a different one starts a fresh configure.
$(BUILD)/.cxx: $(STAMP) $(CLANG_STAMP) FORCE
	@mkdir -p $(BUILD); c='$(CXX_CHOICE)'; \
	if [ "$$(cat $@ 2>/dev/null)" != "$$c" ]; then \
	    rm -rf $(BUILD)/CMakeCache.txt $(BUILD)/CMakeFiles; echo "$$c" > $@; fi

# The package's installs and wheels (`make run`, `make wheel`) build in this
# same directory through pip, with the same compiler and flags: they reuse
# its objects, and the C++ is compiled once. Their configuration (SKBUILD set)
# leaves out the test modules, so the development configuration is restored
# before the next development build.
CONFIGURE = PATH=$(abspath $(VENV))/bin:$$PATH cmake -S . -B $(BUILD) -G Ninja -U 'SKBUILD*' \
	    $(if $(CXX_CHOICE),-DCMAKE_CXX_COMPILER=$(CXX_CHOICE)) $(CMAKE_ARGS) \
	    -DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_BUILD_TYPE=$(or $(BUILD_TYPE),Release) > /dev/null

$(BUILD)/build.ninja: $(STAMP) CMakeLists.txt cmake/modules.cmake $(BUILD)/.cxx
	$(CONFIGURE)

# Ninja prints one status line per step ([12/83] Building ...).
build: $(BUILD)/build.ninja
	@if [ ! -f $(BUILD)/CMakeCache.txt ]; then $(CONFIGURE); \
	elif grep -q '^SKBUILD:' $(BUILD)/CMakeCache.txt; then \
	    echo "Configuring $(BUILD) for development again (a package build used it)"; $(CONFIGURE); fi
	PATH=$(abspath $(VENV))/bin:$$PATH cmake --build $(BUILD) $(if $(TARGETS),--target $(TARGETS)) $(if $(KEEP_GOING),-- -k 0)

test: build
	PYTHONPATH=$(STAGE) $(PY) -m pytest $(PYTEST_ARGS)

# The type stubs of the native modules (src/velk_tools/**/*.pyi) and py.typed,
# written from a fresh build's modules themselves; `make test` checks that the
# committed stubs equal a fresh generation.
stubs: build
	PYTHONPATH=$(STAGE) $(PY) tools/gen_stubs.py --stage $(STAGE)

bench: build
	@for b in bench/bench_*.py; do PYTHONPATH=$(STAGE) $(PY) $$b || exit 1; done

# The venv must run the Python that $(PYTHON) names, which must be 3.13 (the
# one Python the package declares and CI tests): a .venv left by another
# Python (say, from before `make clean`) is made again.
venv-check:
	@want=$$($(PYTHON) -c 'import sys; print("%d.%d" % sys.version_info[:2])') || exit 1; \
	if [ "$$want" != 3.13 ]; then \
	    echo "$(PYTHON) is Python $$want; velk-tools needs Python 3.13 (make PYTHON=python3.13 ...)" >&2; exit 1; fi; \
	if [ -e $(VENV) ]; then \
	    have=$$($(PY) -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null); \
	    if [ "$$have" != "$$want" ]; then \
	        echo "$(VENV) runs Python $${have:-(none)}, not $$want: making it again"; rm -rf $(VENV); fi; \
	fi

# The suite under AddressSanitizer and UBSan (slow; not part of `make test`).
# The interpreter is not instrumented: the sanitizer runtime is preloaded, and
# PYTHONMALLOC=malloc routes Python's allocations through it. VELK_SANITIZER
# tells test helpers not to cap the address space (the sanitizer reserves
# terabytes of shadow memory).
asan: $(STAMP)
	@$(MAKE) --no-print-directory build BUILD=$(ASAN_BUILD) BUILD_TYPE=RelWithDebInfo CMAKE_ARGS=-DVELK_SANITIZE=ON
	@cxx='$(or $(CXX_CHOICE),c++)'; \
	rt=$$($$cxx -print-file-name=libclang_rt.asan-x86_64.so); \
	[ -f "$$rt" ] || rt="$$($$cxx -print-file-name=libasan.so) $$($$cxx -print-file-name=libstdc++.so)"; \
	set -x; LD_PRELOAD="$$rt" PYTHONMALLOC=malloc VELK_SANITIZER=address \
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	PYTHONPATH=$(abspath $(ASAN_BUILD))/stage $(PY) -m pytest -p no:cacheprovider $(PYTEST_ARGS)

# Install the package itself (all extras) and run the main example. The C++
# is compiled by the development build (with its progress shown); pip then
# installs the package from that same build directory, compiling nothing again,
# and `make test` finds everything built.
run: venv-check
	@$(MAKE) --no-print-directory deps
	@$(MAKE) --no-print-directory build
	PATH=$(abspath $(VENV))/bin:$$PATH $(if $(CXX_CHOICE),CXX=$(CXX_CHOICE)) $(PIP) install -q --no-build-isolation \
	    -C build-dir=$(abspath $(BUILD)) './[all]'
	cd examples && ../$(PY) main.py

# The package's wheel and the stand-in sibling packages' wheels, side by side
# in $(DIST): `pip install $(DIST)/*.whl` installs the package with them.  The
# package's wheel is repaired by auditwheel to the manylinux tag this machine's
# C and C++ libraries allow; its own shared libraries (velk_tools/_lib, found
# by rpath) stay where they are and nothing is grafted in.
# The wheel is built in the development build directory ($(BUILD)), so the
# objects a development build compiled are reused (see CONFIGURE).
WHEEL_RAW := $(abspath $(BUILD))/wheel-raw
wheel: $(BUILD)/build.ninja
	rm -rf $(WHEEL_RAW) && mkdir -p $(DIST) && rm -f $(DIST)/velk_tools-*.whl
	PATH=$(abspath $(VENV))/bin:$$PATH $(if $(CXX_CHOICE),CXX=$(CXX_CHOICE)) $(PIP) wheel -q --no-deps --no-build-isolation -w $(WHEEL_RAW) \
	    -C build-dir=$(abspath $(BUILD)) .
	PATH=$(abspath $(VENV))/bin:$$PATH $(VENV)/bin/auditwheel repair -w $(DIST) $(WHEEL_RAW)/velk_tools-*.whl
	$(PIP) wheel -q --no-deps --no-build-isolation -w $(DIST) siblings/velk_core siblings/velk_inference

# A long fuzz pass over every public callable (FUZZ_SEED, FUZZ_DURATION
# seconds per batch); `make test` runs a short seeded one.
fuzz: build
	PYTHONPATH=$(STAGE) $(PY) tests/fuzz/fuzz_harness.py --seed $(FUZZ_SEED) --duration $(FUZZ_DURATION)

# The long fault sweep of every sandbox back end (`make soak SEED=1 DURATION=600`):
# prints runs, faults injected, cancellations, leaks and secrets found; fails when
# a leak, a secret or another fault outside the known findings turns up.
# DURATION is the sweep's own time: planning (each back end's operations run
# once unfaulted, to measure them) comes first and takes about two minutes.
SEED ?= 1
DURATION ?= 600
soak: build
	PYTHONPATH=$(STAGE) $(PY) tests/sweep/soak.py --seed $(SEED) --duration $(DURATION)

# The default sandbox image (README.md, "The default sandbox image", says what
# it holds). It must be built and pushed to its registry before the defaults
# that name it (OpenSandbox's image, the E2B default template) work.
image:
	$(DOCKER) build -t $(IMAGE) docker/qxsandbox-base

image-push: image
	$(DOCKER) push $(IMAGE)

# The local OpenSandbox-protocol test server, on its own: it prints the
# OPEN_SANDBOX_DOMAIN to give the OpenSandbox quick starts, and serves until
# interrupted (Ctrl-C).
sandbox-server: $(STAMP)
	PYTHONPATH=tests $(PY) -m opensandbox_server

clean:
	rm -rf $(BUILD)
