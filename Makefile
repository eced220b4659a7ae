# Quick start: `make run` (set up everything and run the example), `make test`.
SHELL := /bin/bash
PYTHON ?= $(shell command -v python3.13 2>/dev/null || echo python3)
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
BUILD ?= build
STAGE := $(abspath $(BUILD))/stage
STAMP := $(VENV)/.deps-stamp

DIST ?= dist
FUZZ_SEED ?= $(shell date +%s)
FUZZ_DURATION ?= 300

.PHONY: run test build bench deps clean wheel fuzz venv-check soak

# Virtual environment with every system and PyPI dependency, and the stand-in
# sibling packages.
$(STAMP): pyproject.toml siblings/velk_core/pyproject.toml siblings/velk_inference/pyproject.toml
	@test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PIP) install -q --upgrade pip
	$(PIP) install -q -r <($(PY) tools/deps.py all test build)
	$(PIP) install -q -e siblings/velk_core -e siblings/velk_inference
	touch $(STAMP)

deps: $(STAMP)

# In-place development build: the importable tree is $(BUILD)/stage.
$(BUILD)/build.ninja: $(STAMP) CMakeLists.txt cmake/modules.cmake
	PATH=$(abspath $(VENV))/bin:$$PATH cmake -S . -B $(BUILD) -G Ninja \
	    -DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_BUILD_TYPE=Release > /dev/null

build: $(BUILD)/build.ninja
	PATH=$(abspath $(VENV))/bin:$$PATH cmake --build $(BUILD) $(if $(TARGETS),--target $(TARGETS)) $(if $(KEEP_GOING),-- -k 0)

test: build
	PYTHONPATH=$(STAGE) $(PY) -m pytest $(PYTEST_ARGS)

bench: build
	@for b in bench/bench_*.py; do PYTHONPATH=$(STAGE) $(PY) $$b || exit 1; done

# The venv must run the Python that $(PYTHON) names (3.13 or later): a .venv
# left by another Python (say, from before `make clean`) is made again.
venv-check:
	@want=$$($(PYTHON) -c 'import sys; print("%d.%d" % sys.version_info[:2])') || exit 1; \
	if [ "$$(printf '%s\n' 3.13 "$$want" | sort -V | head -n1)" != 3.13 ]; then \
	    echo "$(PYTHON) is Python $$want; velk-tools needs Python 3.13 (make PYTHON=python3.13 ...)" >&2; exit 1; fi; \
	if [ -e $(VENV) ]; then \
	    have=$$($(PY) -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null); \
	    if [ "$$have" != "$$want" ]; then \
	        echo "$(VENV) runs Python $${have:-(none)}, not $$want: making it again"; rm -rf $(VENV); fi; \
	fi

# Install the package itself (all extras) and run the main example.
run: venv-check
	@$(MAKE) --no-print-directory deps
	$(PIP) install -q --no-build-isolation './[all]'
	cd examples && ../$(PY) main.py

# The package's wheel and the stand-in sibling packages' wheels, side by side
# in $(DIST): `pip install $(DIST)/*.whl` installs the package with them.  The
# package's wheel is repaired by auditwheel to the manylinux tag this machine's
# C and C++ libraries allow; its own shared libraries (velk_tools/_lib, found
# by rpath) stay where they are and nothing is grafted in.
WHEEL_RAW := $(abspath $(BUILD))/wheel-raw
wheel: $(STAMP)
	rm -rf $(WHEEL_RAW) && mkdir -p $(DIST) && rm -f $(DIST)/velk_tools-*.whl
	PATH=$(abspath $(VENV))/bin:$$PATH $(PIP) wheel -q --no-deps --no-build-isolation -w $(WHEEL_RAW) \
	    -C build-dir=$(abspath $(BUILD))/wheel .
	PATH=$(abspath $(VENV))/bin:$$PATH $(VENV)/bin/auditwheel repair -w $(DIST) $(WHEEL_RAW)/velk_tools-*.whl
	$(PIP) wheel -q --no-deps --no-build-isolation -w $(DIST) siblings/velk_core siblings/velk_inference

# A long fuzz pass over every public callable (FUZZ_SEED, FUZZ_DURATION
# seconds per batch); `make test` runs a short seeded one.
fuzz: build
	PYTHONPATH=$(STAGE) $(PY) tests/fuzz/fuzz_harness.py --seed $(FUZZ_SEED) --duration $(FUZZ_DURATION)

# The long fault sweep of every sandbox back end (`make soak SEED=1 DURATION=600`):
# prints runs, faults injected, cancellations, leaks and secrets found; fails when
# a leak, a secret or another fault outside the known findings turns up.
SEED ?= 1
DURATION ?= 600
soak: build
	PYTHONPATH=$(STAGE) $(PY) tests/sweep/soak.py --seed $(SEED) --duration $(DURATION)

clean:
	rm -rf $(BUILD)
