# Two commands matter on a fresh machine: `make demo` and `make test`.
# Every target first runs scripts/setup, which installs only what is missing.

PY        := .venv/bin/python
BUILD_DIR ?= build/cp311
SITE      := $(abspath $(BUILD_DIR))/site
JOBS      ?= $(shell nproc)

.PHONY: setup build test test-cpp test-python bench demo clean

setup:
	@scripts/setup

# Builds the three deliverables and the test-only helpers into $(BUILD_DIR) and
# lays the package out in $(BUILD_DIR)/site; rebuilds are incremental. Several
# builds can live side by side: make test BUILD_DIR=build/other
build: setup
	@JOBS=$(JOBS) scripts/build $(BUILD_DIR)

test-cpp: build
	@if [ -x $(BUILD_DIR)/talvorin_cpp_tests ]; then $(BUILD_DIR)/talvorin_cpp_tests --gtest_brief=1; fi

test-python: build
	@PYTHONPATH=$(SITE) $(PY) -m pytest -q tests/python

test: test-cpp test-python

bench: build
	@PYTHONPATH=$(SITE) $(PY) bench/run.py

demo: build
	@PYTHONPATH=$(SITE):tools $(PY) tools/demo.py

clean:
	rm -rf build
