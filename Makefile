# Two entry points do all set-up on a fresh machine:
#   make demo   - find near-duplicate documents in a real corpus
#   make test   - build everything and run the C++ core tests and pytest
# Both create .venv with CPython 3.12 when missing, install what is needed
# (pip packages, and Debian packages with apt-get when missing), and build and
# install the module into .venv.

SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c
.DEFAULT_GOAL := test

VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip --disable-pip-version-check -q
STAMPS := $(VENV)/.stamps
BOOST_HEADER := /usr/include/boost/unordered/unordered_flat_map.hpp
CPP_BUILD := build/cpp-tests
JOBS ?= 2

.PHONY: test demo bench install system-deps cpp-tests pytest clean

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
	@if [ ! -f $(BOOST_HEADER) ]; then \
	  echo "installing Boost headers (boost::unordered_flat_map) with apt-get"; \
	  sudo=""; [ "$$(id -u)" -eq 0 ] || sudo="sudo"; \
	  $$sudo apt-get update -qq; \
	  if apt-cache show libboost1.81-dev >/dev/null 2>&1; then pkg=libboost1.81-dev; else pkg=libboost-dev; fi; \
	  DEBIAN_FRONTEND=noninteractive $$sudo apt-get install -y -qq $$pkg >/dev/null; \
	fi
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

# The Debian license texts: a few hundred to a few thousand copied and lightly
# edited documents on any Debian machine. The glob is expanded by velmora-dedup.
DEMO_INPUTS ?= /usr/share/common-licenses '/usr/share/doc/*/copyright'
DEMO_OUT ?= build/demo

demo: install $(STAMPS)/demo
	$(VENV)/bin/velmora-dedup $(DEMO_INPUTS) --output-dir $(DEMO_OUT) $(ARGS)

cpp-tests: system-deps $(STAMPS)/dev
	$(VENV)/bin/cmake -S . -B $(CPP_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DVELMORA_BUILD_MODULE=OFF -DVELMORA_BUILD_TESTS=ON >/dev/null
	$(VENV)/bin/cmake --build $(CPP_BUILD) -j $(JOBS)
	$(CPP_BUILD)/velmora_core_tests

pytest: install
	$(PY) -m pytest

test: cpp-tests pytest

bench: install $(STAMPS)/bench
	$(PY) bench/run_all.py

clean:
	rm -rf build
