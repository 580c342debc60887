# Two commands matter on a fresh machine: `make demo` and `make test`.
# Every target first runs scripts/setup, which installs only what is missing.

PY        := .venv/bin/python
BUILD_DIR ?= build/cp311
SITE      := $(abspath $(BUILD_DIR))/site
JOBS      ?= $(shell nproc)

.PHONY: setup build build-deliverables test test-cpp test-python bench demo serve fuzz clean

setup:
	@scripts/setup

# Builds the three deliverables and the test-only helpers into $(BUILD_DIR) and
# lays the package out in $(BUILD_DIR)/site; rebuilds are incremental. Several
# builds can live side by side: make test BUILD_DIR=build/other
build: setup
	@JOBS=$(JOBS) scripts/build $(BUILD_DIR)

# The three deliverables alone (what `make demo` needs), in the same $(BUILD_DIR).
build-deliverables: setup
	@JOBS=$(JOBS) scripts/build $(BUILD_DIR) deliverables

test-cpp: build
	@$(BUILD_DIR)/talvorin_cpp_tests --gtest_brief=1

# The Python tests run on every core (pytest-xdist's -n auto, set in pyproject.toml).
test-python: build
	@scripts/setup agents
	@PYTHONPATH=$(SITE) $(PY) -m pytest -q tests/python

test: test-cpp test-python

bench: build
	@PYTHONPATH=$(SITE) $(PY) bench/run.py

# Runs each fuzz harness of tests/fuzz for FUZZ_SECONDS under AddressSanitizer
# and UBSan (a clang build of its own in FUZZ_DIR). The committed corpus seeds
# each run and is not written to; new inputs and any crashing input stay in
# FUZZ_DIR. `make test` replays the committed corpus in the plain build.
FUZZ_DIR       ?= build/fuzz
FUZZ_SECONDS   ?= 60
FUZZ_HARNESSES := bundle_reader color_reader protocol_loop
fuzz:
	@scripts/setup fuzz
	@JOBS=$(JOBS) scripts/build-fuzz $(FUZZ_DIR)
	@set -e; for h in $(FUZZ_HARNESSES); do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$h $(FUZZ_DIR)/artifacts/$$h; \
	  echo "fuzz: $$h for $(FUZZ_SECONDS) s"; \
	  $(FUZZ_DIR)/fuzz/fuzz_$$h -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 -timeout=60 \
	    -print_final_stats=1 -artifact_prefix=$(FUZZ_DIR)/artifacts/$$h/ \
	    $(FUZZ_DIR)/corpus/$$h tests/fuzz/corpus/$$h; \
	done

demo: build-deliverables
	@PYTHONPATH=$(SITE):tools $(PY) tools/demo.py

# The render server on the demo avatar (made first by `make demo` when it is
# missing): open the address it prints. SERVE_ARGS adds options, such as
# SERVE_ARGS="--port 8080 --renders 2". Stopped by Ctrl-C (the server then
# exits with 130), it ends quietly: the shell outlives the Ctrl-C (a trap that
# does nothing; the server still gets it) and takes 130 as a clean stop.
SERVE_ARGS ?=
serve: build-deliverables
	@test -d out/demo-avatar || $(MAKE) --no-print-directory demo
	@trap : INT; PYTHONPATH=$(SITE) $(PY) -m talvorin serve out/demo-avatar $(SERVE_ARGS) || [ $$? -eq 130 ]

clean:
	rm -rf build
