# Set-up, build, demo and tests. `make demo` and `make test` each do all the
# set-up a fresh machine needs.
SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
JOBS := $(shell nproc 2>/dev/null || echo 2)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
ASAN_DIR := build/asan

export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)

.PHONY: all system-deps venv install module-build-options demo test test-stubs stubs test-python test-efence sanitized-build test-asan test-native fuzzers fuzz test-dask-floor bench clean

all: install

# Debian packages: Eigen 3.4, GoogleTest, and electric-fence for the
# guard-page runs. BLAS and LAPACK come from the Python package
# scipy-openblas32 (a current OpenBLAS), installed in the virtual environment.
system-deps:
	@if [ ! -f /usr/include/eigen3/Eigen/Core ] || [ ! -f /usr/include/gtest/gtest.h ] || \
	    [ ! -e /usr/lib/libefence.so ]; then \
	  $(SUDO) apt-get update && \
	  $(SUDO) apt-get install -y libeigen3-dev libgtest-dev electric-fence; \
	fi
	@if ! command -v clang++ > /dev/null || \
	    [ ! -f "$$(clang++ -print-resource-dir)/lib/linux/libclang_rt.fuzzer-$$(uname -m).a" ]; then \
	  $(SUDO) apt-get update && $(SUDO) apt-get install -y clang libclang-rt-dev; \
	fi

# The package, and the tools `make test` pins, need Python 3.10 or newer.
$(VENV)/.ready-3:
	@$(PYTHON) -c 'import sys; sys.exit(sys.version_info < (3, 10))' || { \
	  echo "VelorinLib needs Python 3.10 or newer; $(PYTHON) is $$($(PYTHON) -V 2>&1)." \
	    "Name another with PYTHON=python3.x." >&2; exit 1; }
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --upgrade pip
	$(PY) -m pip install "pybind11>=2.11,<2.12" "scikit-build-core>=0.11" cmake ninja pytest pytest-xdist numpy \
	  "scipy-openblas32>=0.3.34"
	touch $@

# Dask, for the velorin_dask package and its tests, no older than the floor
# in pyproject.toml's dask extra; a stamp of its own, named after the floor,
# so that an existing environment gets it too.
DASK_FLOOR := $(shell sed -n 's/.*"distributed>=\([0-9.]*\)".*/\1/p' pyproject.toml)
$(VENV)/.dask-ready-$(DASK_FLOOR): $(VENV)/.ready-3
	$(PY) -m pip install "dask>=$(DASK_FLOOR)" "distributed>=$(DASK_FLOOR)" tqdm
	touch $@

# The two measures of terminal text that the drawing tests hold the drawing's
# widths to (the C library's is the other); tools/gen_char_widths.py takes
# its widths from the same version.
$(VENV)/.draw-tests-ready: $(VENV)/.ready-3
	$(PY) -m pip install "wcwidth==0.9.4"
	touch $@

venv: system-deps $(VENV)/.ready-3 $(VENV)/.dask-ready-$(DASK_FLOOR) $(VENV)/.draw-tests-ready

# Builds in build/make/module, apart from the folder of a plain
# `pip install .` (whose isolated build tools differ), so that neither
# rebuilds everything after the other. The native test programs are
# configured there too, built only when named: the optimised ones of
# test-native reuse the module's objects. The install-layout tests build
# their wheel there too, with the same options (`make module-build-options`
# prints them), so that nothing compiles again.
MODULE_BUILD_DIR := build/make/module
MODULE_BUILD_OPTIONS := -C build-dir=$(MODULE_BUILD_DIR) -C cmake.define.VELORIN_WERROR=ON \
  -C cmake.define.VELORIN_BUILD_TESTS=ON
install: venv
	$(PY) -m pip install --no-build-isolation --no-deps . $(PIP_OUTPUT) $(MODULE_BUILD_OPTIONS)

module-build-options:
	@echo $(MODULE_BUILD_OPTIONS)

# The demo shows the compile's progress (a first build takes minutes).
PIP_OUTPUT ?= -q
demo: PIP_OUTPUT := -v
demo: install
	$(PY) examples/demo.py

test: test-stubs test-python test-native test-efence test-asan fuzz

# The shipped type stubs must be those the module gives now (`make stubs`
# writes them), must agree with the module as the type checker's stub tester
# sees it (tools/stubtest-allowlist.txt says what stubs cannot express), and
# the type checker must accept the examples and programs over the main API
# and velorin_dask with them.
STUB_TOOLS := "pybind11-stubgen==3.0.0" "mypy==2.4.1"
$(VENV)/.ready-stubs: $(VENV)/.ready-3
	$(PY) -m pip install -q $(STUB_TOOLS)
	touch $@
stubs: install $(VENV)/.ready-stubs
	$(PY) tools/stubs.py python/VelorinLib.pyi
test-stubs: install $(VENV)/.ready-stubs
	$(PY) tools/stubs.py --check python/VelorinLib.pyi
	MYPYPATH=python $(PY) -m mypy.stubtest VelorinLib --allowlist tools/stubtest-allowlist.txt
	$(VENV)/bin/mypy --strict --no-incremental examples tests/typing

# Test files run side by side, one process per core.
PYTEST := -m pytest -q -p no:cacheprovider -n $(JOBS)
test-python: install
	cd tests && ../$(PY) $(PYTEST)

# A few circuits on the release build with every heap block placed against a
# guard page: a read past any block, ours or a library's, ends the run. The
# processor's faster kernels are forced too (BLAS_KERNELS), whatever it
# detects: some of them read past a vector's end. Blocks keep malloc's own
# alignment here: the loader puts the module's thread-local storage in a block
# it allocates and counts on that alignment (the native guard run of test-native links
# its thread-local storage statically and keeps the tighter default).
EFENCE_RANDOM ?= 30
test-efence: install
	cd tests && printf '%s\n' $(BLAS_KERNELS) | xargs -P $(JOBS) -I{} bash -c 'core={}; \
	  out=$$(OPENBLAS_CORETYPE=$${core#detected} LD_PRELOAD=/usr/lib/libefence.so EF_ALLOW_MALLOC_0=1 \
	    EF_ALIGNMENT=16 ../$(PY) guard_page_run.py --random $(EFENCE_RANDOM) 2>&1); status=$$?; \
	  printf "OpenBLAS kernels: %s\n%s\n" "$$core" "$$out" | grep -v "Electric Fence\|^$$"; exit $$status'

# One build with AddressSanitizer and UBSan serves the native tests and the
# second Python run: -O1 and line tables, which the sanitizers' reports need,
# at half the compile time of -O2 with full debug information.
sanitized-build: venv
	$(VENV)/bin/cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
	  -DVELORIN_SANITIZE=ON -DVELORIN_BUILD_TESTS=ON -DVELORIN_WERROR=ON -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) \
	  -DPython_EXECUTABLE=$(abspath $(PY)) > /dev/null
	$(VENV)/bin/cmake --build $(ASAN_DIR)

# Native C++ tests (GoogleTest through CTest), under the sanitizers; the
# guarded decompositions also optimised, whose kernels differ, and the teams'
# tests, some of which fork while other threads allocate (the sanitizer's
# allocator does not allow that), built from the module's own objects.
RELEASE_NATIVE := $(MODULE_BUILD_DIR)/tests/native
test-native: sanitized-build install
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=0 ../../$(VENV)/bin/ctest --output-on-failure -j $(JOBS)
	$(VENV)/bin/cmake --build $(MODULE_BUILD_DIR) --target test_engine_svd_guard test_engine_svd \
	  test_platform_teams
	$(RELEASE_NATIVE)/test_engine_svd
	$(RELEASE_NATIVE)/test_platform_teams --gtest_brief=1
	printf '%s\n' $(BLAS_KERNELS) | xargs -P $(JOBS) -I{} bash -c 'core={}; \
	  out=$$(OPENBLAS_CORETYPE=$${core#detected} $(RELEASE_NATIVE)/test_engine_svd_guard --gtest_brief=1 2>&1 && \
	    OPENBLAS_CORETYPE=$${core#detected} LD_PRELOAD=/usr/lib/libefence.so EF_ALLOW_MALLOC_0=1 \
	      $(RELEASE_NATIVE)/test_engine_svd_guard --gtest_brief=1 2>&1); status=$$?; \
	  printf "OpenBLAS kernels: %s\n%s\n" "$$core" "$$out" | grep -v "Electric Fence\|^$$"; exit $$status'

# The processor's own OpenBLAS kernels, and the older ones it can also run:
# an over-read may hide in any of them.
BLAS_KERNELS = detected $(shell grep -qw avx512f /proc/cpuinfo && echo SKYLAKEX) \
  $(shell grep -qw avx2 /proc/cpuinfo && echo HASWELL) \
  $(shell grep -qw avx /proc/cpuinfo && echo SANDYBRIDGE) PRESCOTT

# The Python suite again on the sanitized build, less the sweeps and soaks
# whose native paths other tests take and the tests of Python-side code;
# leaks are not checked (the interpreter keeps much alive at exit), any other
# report fails.
test-asan: sanitized-build
	cd tests && LD_PRELOAD="$$(gcc -print-file-name=libasan.so):$$(gcc -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  PYTHONMALLOC=malloc PYTHONPATH=$(abspath $(ASAN_DIR)) VELORIN_EXPECT_BUILD=$(abspath $(ASAN_DIR)) \
	  ../$(PY) $(PYTEST) -m "not sweep and not python_side"

# The OpenQASM reader and the byte-form decoders (pickling) under libFuzzer
# with the sanitizers, from the seed corpora in tests/qasm and
# tests/serialize; FUZZ_SECONDS and SERIALIZE_FUZZ_SECONDS bound the runs.
# Both fuzzers link one set of objects, compiled side by side.
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 60
SERIALIZE_FUZZ_SECONDS ?= 30
FUZZ_SOURCES := $(wildcard src/qasm/*.cpp src/circuit/*.cpp src/composite/*.cpp src/platform/*.cpp)
SERIALIZE_FUZZ_SOURCES := $(FUZZ_SOURCES) $(wildcard src/engine/*.cpp src/runtime/*.cpp src/draw/*.cpp)
fuzz_objects = $(patsubst %.cpp,$(FUZZ_DIR)/obj/%.o,$(1))
FUZZ_CXX := clang++ -std=c++17 -O1 -g1 -fsanitize=address,undefined -fno-sanitize-recover=all \
  -DFUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION -Isrc -I/usr/include/eigen3
OPENBLAS_INCLUDE = $(shell $(PY) -c "import scipy_openblas32 as s; print(s.get_include_dir())")

$(FUZZ_DIR)/obj/%.o: %.cpp
	@mkdir -p $(@D)
	$(FUZZ_CXX) -fsanitize=fuzzer-no-link -MMD -MP -isystem $(OPENBLAS_INCLUDE) -c $< -o $@
-include $(wildcard $(FUZZ_DIR)/obj/*/*/*.d $(FUZZ_DIR)/obj/*/*/*/*.d)

$(FUZZ_DIR)/qasm_fuzz: $(call fuzz_objects,tests/fuzz/qasm_fuzz.cpp $(FUZZ_SOURCES))
	$(FUZZ_CXX) -fsanitize=fuzzer $^ -ldl -o $@
$(FUZZ_DIR)/serialize_fuzz: $(call fuzz_objects,tests/fuzz/serialize_fuzz.cpp $(SERIALIZE_FUZZ_SOURCES))
	$(FUZZ_CXX) -fsanitize=fuzzer $^ -ldl -pthread -o $@

fuzzers: $(FUZZ_DIR)/qasm_fuzz $(FUZZ_DIR)/serialize_fuzz

fuzz: venv
	$(MAKE) -j $(JOBS) fuzzers OPENBLAS_INCLUDE="$(OPENBLAS_INCLUDE)"
	mkdir -p $(FUZZ_DIR)/corpus $(FUZZ_DIR)/serialize-corpus
	$(FUZZ_DIR)/qasm_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -timeout=10 \
	  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=$(FUZZ_DIR)/ $(FUZZ_DIR)/corpus tests/qasm
	$(FUZZ_DIR)/serialize_fuzz -max_total_time=$(SERIALIZE_FUZZ_SECONDS) -max_len=8192 -timeout=10 \
	  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=$(FUZZ_DIR)/serialize- \
	  $(FUZZ_DIR)/serialize-corpus tests/serialize

# velorin_dask's Dask test files against the oldest dask and distributed that
# pyproject.toml admits (DASK_VERSION=... tries another release), in a virtual
# environment of their own under build/; not part of `make test`.
DASK_VERSION ?= $(DASK_FLOOR)
test-dask-floor: install
	tools/dask_release_tests.sh $(DASK_VERSION) $(abspath $(PY)) -n $(JOBS)

# Benchmarks: native programs under bench/ built optimised, then the Python ones.
# BASELINE=<commit> builds that commit beside this one for side-by-side timings;
# quimb gets a virtual environment of its own, used only here.
BASELINE ?=
QUIMB_VENV := build/quimb-venv
bench: install
	@if [ -f bench/CMakeLists.txt ]; then \
	  $(VENV)/bin/cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DVELORIN_BUILD_BENCH=ON -DVELORIN_BUILD_TESTS=OFF \
	    -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) \
	    -DPython_EXECUTABLE=$(abspath $(PY)) > /dev/null && \
	  $(VENV)/bin/cmake --build build/bench && \
	  for b in build/bench/bench/velorin_bench*; do [ -x "$$b" ] && "$$b"; done; \
	fi
	@[ -x $(QUIMB_VENV)/bin/python ] || { $(PYTHON) -m venv $(QUIMB_VENV) && \
	  $(QUIMB_VENV)/bin/pip install -q quimb; } || echo "quimb not installed: compared without it"
	@ref=""; if [ -n "$(BASELINE)" ]; then ref=$$(bench/build_baseline.sh "$(BASELINE)" $(abspath $(PY))); fi; \
	for b in bench/*.py; do [ -f "$$b" ] && BENCH_BASELINE_DIR="$$ref" \
	  BENCH_QUIMB_PYTHON=$(abspath $(QUIMB_VENV))/bin/python $(PY) "$$b"; done; true

clean:
	rm -rf build
