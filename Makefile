# Quick start: `make run` (set up everything and run the example), `make test`.
SHELL := /bin/bash
PYTHON ?= $(shell command -v python3.13 2>/dev/null || echo python3)
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
BUILD ?= build
STAGE := $(abspath $(BUILD))/stage
STAMP := $(VENV)/.deps-stamp

.PHONY: run test build bench deps clean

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

# Install the package itself (all extras) and run the main example.
run: $(STAMP)
	$(PIP) install -q --no-build-isolation './[all]'
	cd examples && ../$(PY) main.py

clean:
	rm -rf $(BUILD)
