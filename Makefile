# Two commands for users: `make demo` and `make test`. Both set up .venv with
# CPython 3.12 on first use.

SHELL := /bin/bash

# A python3.12 that runs, else pyenv's 3.12 install; PYTHON=... overrides.
PYTHON ?= $(shell for p in python3.12 \
	$${PYENV_ROOT:-$$HOME/.pyenv}/versions/3.12.*/bin/python3.12 \
	$$(pyenv root 2>/dev/null)/versions/3.12.*/bin/python3.12; do \
	  "$$p" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null \
	    && { command -v "$$p"; break; }; done)

VENV := .venv
VPY := $(VENV)/bin/python
DEPS_STAMP := $(VENV)/.deps-installed
BUILD_DEPS := "scikit-build-core>=0.10" "pybind11>=2.12,<3" "cmeel-eigen>=3.4" "numpy>=2.0" cmake ninja
# jax and pymc: tests/python/test_models.py runs the examples of models whose
# gradients these libraries derive (about 150 s more of pip install, cache warm);
# arviz: the InferenceData a run can return.
TEST_DEPS := "pytest>=7" pytest-xdist "scipy>=1.11" "numba>=0.60" "mypy>=1.8" "hypothesis>=6.90" tqdm distributed \
	arviz jax pymc
DEMO_DEPS := arviz matplotlib
DEMO_STAMP := $(VENV)/.demo-deps-installed
# The engine tests build at -O1 (quick to compile; their results are the
# same bits at any level), the benchmark at -O3 in a directory of its own.
ENGINE_TEST_DIR := build/engine-tests
ENGINE_BENCH_DIR := build/engine-bench

.PHONY: demo test build pytest gtest engine-test bench test-sanitize clean

demo: build $(DEMO_STAMP)
	$(VPY) examples/demo.py

test: build engine-test pytest

$(VPY):
	@test -n "$(PYTHON)" || { echo "CPython 3.12 not found: install it or pass PYTHON=/path/to/python3.12"; exit 1; }
	"$(PYTHON)" -m venv $(VENV)

$(DEPS_STAMP): $(VPY) Makefile
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q $(BUILD_DEPS) $(TEST_DEPS)
	touch $@

$(DEMO_STAMP): $(DEPS_STAMP)
	$(VPY) -m pip install -q $(DEMO_DEPS)
	touch $@

# The peers compared with in benchmarks/ are installed here and only here.
BENCH_DEPS := emcee mici nutpie jax blackjax arviz

bench: build engine-test
	$(VPY) -m pip install -q $(BENCH_DEPS)
	$(VENV)/bin/cmake -S . -B $(ENGINE_BENCH_DIR) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
	  -DCMAKE_BUILD_TYPE=Release -DZORVI_BUILD_PYTHON=OFF -DZORVI_BUILD_TESTS=ON \
	  -DPython_EXECUTABLE=$(abspath $(VPY))
	$(VENV)/bin/cmake --build $(ENGINE_BENCH_DIR) --target engine_bench
	$(VPY) benchmarks/overhead.py
	$(ENGINE_BENCH_DIR)/engine_bench
	$(VPY) benchmarks/efficiency.py
	$(VPY) benchmarks/automala_tuned.py
	$(VPY) benchmarks/nuts_trees.py
	$(VPY) benchmarks/large_n.py
	$(VPY) benchmarks/compiled.py
	$(VPY) benchmarks/threads.py
	$(VPY) benchmarks/chains.py
	$(VPY) benchmarks/jax_calls.py
	$(VPY) benchmarks/pymc_model.py
	$(VPY) benchmarks/pymc_route.py

# Incremental: the CMake build directory under build/ is reused.
build: $(DEPS_STAMP)
	$(VPY) -m pip install -q --no-build-isolation --no-deps .

# Two workers: a test mostly runs Python callables, on one core.
pytest: build
	$(VPY) -m pytest -q -n 2

# The engine's own C++ tests need GoogleTest; install it when it is missing.
gtest:
	@test -f /usr/include/gtest/gtest.h || { \
	  echo "installing GoogleTest (libgtest-dev)"; \
	  if [ "$$(id -u)" = 0 ]; then SUDO=; else SUDO=sudo; fi; \
	  $$SUDO apt-get update -q && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -q libgtest-dev; }

engine-test: $(DEPS_STAMP) gtest
	$(VENV)/bin/cmake -S . -B $(ENGINE_TEST_DIR) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -DNDEBUG" -DCMAKE_UNITY_BUILD=ON \
	  -DZORVI_BUILD_PYTHON=OFF -DZORVI_BUILD_TESTS=ON -DPython_EXECUTABLE=$(abspath $(VPY))
	$(VENV)/bin/cmake --build $(ENGINE_TEST_DIR) --target engine_tests
	$(VENV)/bin/ctest --test-dir $(ENGINE_TEST_DIR) --output-on-failure

# The extension and the engine tests built with AddressSanitizer and
# UndefinedBehaviorSanitizer, halting on the first report; the whole pytest
# suite runs against that build with the ASan runtime preloaded. Leak
# detection stays off: the interpreter itself keeps memory until exit. An
# allocation too large to serve returns null, as the system allocator's does,
# so that the MemoryError a huge run gets is tested here too. One build
# directory serves both, at -O1 (as ASan advises) with line tables only and
# as a unity build: the sanitizers make each file several times dearer to
# compile, and this keeps a CI run within its time.
SAN := address,undefined
SAN_BUILD := build/sanitize
SAN_SITE := build/sanitize-site
SAN_ENV := LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1:allocator_may_return_null=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 PYTHONMALLOC=malloc

test-sanitize: $(DEPS_STAMP) gtest
	$(VPY) -m pip install -q --no-build-isolation --no-deps --upgrade --target $(SAN_SITE) \
	  -C build-dir=$(SAN_BUILD) -C cmake.build-type=RelWithDebInfo \
	  -C "cmake.define.CMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" -C cmake.define.CMAKE_UNITY_BUILD=ON \
	  -C cmake.define.ZORVI_BUILD_TESTS=ON -C "build.targets=zorvi;engine_tests" \
	  -C cmake.define.ZORVI_SANITIZE=$(SAN) .
	$(VENV)/bin/ctest --test-dir $(SAN_BUILD) --output-on-failure
	$(SAN_ENV) PYTHONPATH=$(SAN_SITE) $(VPY) -m pytest -q -n 2 -p no:cacheprovider

clean:
	rm -rf build $(VENV) *.egg-info
