# Two entry points do all set-up on a fresh machine:
#   make demo   - find near-duplicate documents in a real corpus
#   make test   - build everything and run the C++ core tests and pytest
# Both create .venv with CPython 3.12 when missing, install what is needed
# (pip packages, the Boost headers among them, and a C++ compiler with apt-get
# when missing), and build and install the module into .venv.

SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c
.DEFAULT_GOAL := test

VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip --disable-pip-version-check -q
STAMPS := $(VENV)/.stamps
CPP_BUILD := build/cpp-tests
SCALAR_BUILD := build/scalar
ARM64_BUILD := build/arm64
CMAKE_NINJA = $(VENV)/bin/cmake -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja)
JOBS ?= 2

.PHONY: test demo bench install system-deps cpp-tests pytest pytest-scalar arm64-tests bench-kernels \
        lint format clean

# ---- set-up ---------------------------------------------------------------

# The first CPython 3.12 found: python3.12 on PATH, then pyenv's.
$(PY):
	@py=""; \
	for c in python3.12 "$$(pyenv prefix 3.12.1 2>/dev/null || true)/bin/python3.12" \
	         $$HOME/.pyenv/versions/3.12*/bin/python3.12 /usr/local/bin/python3.12 /usr/bin/python3.12; do \
	  if "$$c" -c 'import sys; assert sys.version_info[:2] == (3, 12)' >/dev/null 2>&1; then py="$$c"; break; fi; \
	done; \
	if [ -z "$$py" ]; then echo "CPython 3.12 not found (install it, e.g. pyenv install 3.12)" >&2; exit 1; fi; \
	echo "creating $(VENV) with $$py"; \
	"$$py" -m venv $(VENV)

system-deps:
	@command -v c++ >/dev/null || { sudo=""; [ "$$(id -u)" -eq 0 ] || sudo="sudo"; \
	  $$sudo apt-get update -qq; DEBIAN_FRONTEND=noninteractive $$sudo apt-get install -y -qq g++ >/dev/null; }

$(STAMPS)/dev: requirements-dev.txt | $(PY)
	$(PIP) install -r requirements-dev.txt
	@mkdir -p $(STAMPS) && touch $@

$(STAMPS)/bench: bench/requirements.txt | $(PY)
	$(PIP) install -r bench/requirements.txt
	@mkdir -p $(STAMPS) && touch $@

$(STAMPS)/demo: examples/requirements.txt | $(PY)
	$(PIP) install -r examples/requirements.txt
	@mkdir -p $(STAMPS) && touch $@

# Incremental: scikit-build-core keeps its CMake tree under build/.
install: system-deps $(STAMPS)/dev
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PIP) install --no-build-isolation --no-deps .
	$(PY) -c "import Velmora"

# ---- main job and checks ----------------------------------------------------

demo: install $(STAMPS)/demo
	$(PY) examples/dedup_demo.py $(ARGS)

cpp-tests: system-deps $(STAMPS)/dev
	$(VENV)/bin/cmake -S . -B $(CPP_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -DVELMORA_BUILD_MODULE=OFF -DVELMORA_BUILD_TESTS=ON >/dev/null
	$(VENV)/bin/cmake --build $(CPP_BUILD) -j $(JOBS)
	$(CPP_BUILD)/velmora_core_tests

pytest: install
	$(PY) -m pytest

test: cpp-tests pytest

# The second kernel leg: the module built with the scalar kernel forced, in a
# build and install directory of its own, under the whole pytest suite, so the
# Python-level models also check the scalar loops on a CPU with vector forms.
# The core tests of the same configuration confirm that dispatch is forced.
pytest-scalar: system-deps $(STAMPS)/dev
	$(CMAKE_NINJA) -S . -B $(SCALAR_BUILD)/cpp -DVELMORA_BUILD_MODULE=OFF -DVELMORA_BUILD_TESTS=ON \
	  -DVELMORA_FORCE_SCALAR=ON >/dev/null
	$(VENV)/bin/cmake --build $(SCALAR_BUILD)/cpp -j $(JOBS)
	$(SCALAR_BUILD)/cpp/velmora_core_tests
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PIP) install --no-build-isolation --no-deps --upgrade \
	  --target $(SCALAR_BUILD)/site --config-settings=build-dir=$(SCALAR_BUILD)/module \
	  --config-settings=cmake.define.VELMORA_FORCE_SCALAR=ON .
	PYTHONPATH=$(abspath $(SCALAR_BUILD)/site) $(PY) -m pytest -q

# The core and its C++ tests cross-built for 64-bit ARM with Debian's cross
# compiler and run under qemu user-mode emulation; installs both when missing.
arm64-tests: system-deps $(STAMPS)/dev
	@if ! command -v aarch64-linux-gnu-g++ >/dev/null || ! command -v qemu-aarch64 >/dev/null; then \
	  echo "installing g++-aarch64-linux-gnu and qemu-user with apt-get"; \
	  sudo=""; [ "$$(id -u)" -eq 0 ] || sudo="sudo"; \
	  $$sudo apt-get update -qq; \
	  DEBIAN_FRONTEND=noninteractive $$sudo apt-get install -y -qq g++-aarch64-linux-gnu qemu-user >/dev/null; \
	fi
	$(CMAKE_NINJA) -S . -B $(ARM64_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
	  -DVELMORA_BUILD_MODULE=OFF -DVELMORA_BUILD_TESTS=ON >/dev/null
	$(VENV)/bin/cmake --build $(ARM64_BUILD) -j $(JOBS)
	qemu-aarch64 -L /usr/aarch64-linux-gnu $(ARM64_BUILD)/velmora_core_tests

# Sets per second of every kernel form the CPU offers, and where a short
# set's time goes; see bench/bench_kernels.cpp.
bench-kernels: system-deps $(STAMPS)/dev
	$(CMAKE_NINJA) -S . -B build/bench-kernels -DVELMORA_BUILD_MODULE=OFF -DVELMORA_BUILD_BENCH=ON >/dev/null
	$(VENV)/bin/cmake --build build/bench-kernels -j $(JOBS)
	build/bench-kernels/velmora_bench_kernels $(ARGS)

# ---- style: clang-format (.clang-format) and ruff (pyproject.toml) ----------
# lint fails on any difference from the formatted form; format applies it.

CXX_SOURCES = $(shell find src include tests/cpp bench -name '*.cpp' -o -name '*.hpp' | sort)

lint: $(STAMPS)/dev
	$(VENV)/bin/clang-format --dry-run -Werror $(CXX_SOURCES)
	$(VENV)/bin/ruff check .
	$(VENV)/bin/ruff format --check .

format: $(STAMPS)/dev
	$(VENV)/bin/clang-format -i $(CXX_SOURCES)
	$(VENV)/bin/ruff check --fix .
	$(VENV)/bin/ruff format .

bench: install $(STAMPS)/bench
	$(PY) bench/run_all.py

clean:
	rm -rf build
