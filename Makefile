# Two commands matter on a fresh machine: `make demo` and `make test`.
# Every target first runs scripts/setup, which installs only what is missing.

PY        := .venv/bin/python
BUILD_DIR := build/cp311
JOBS      ?= $(shell nproc)

export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)

.PHONY: setup build test test-cpp test-python bench demo clean

setup:
	@scripts/setup

# Builds the three deliverables (and the test-only helpers) and installs the
# package into .venv; the CMake build directory is kept, so rebuilds are incremental.
build: setup
	@$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
	    -Cbuild-dir=$(BUILD_DIR) -Ccmake.define.TALVORIN_TESTING=ON .

test-cpp: build
	@if [ -x $(BUILD_DIR)/talvorin_cpp_tests ]; then $(BUILD_DIR)/talvorin_cpp_tests --gtest_brief=1; fi

test-python: build
	@$(PY) -m pytest -q tests/python

test: test-cpp test-python

bench: build
	@$(PY) bench/run.py

demo: build
	@$(PY) tools/demo.py

clean:
	rm -rf build
