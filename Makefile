# Entry points for a fresh Debian machine: `make test` and `make run`.
BUILD      ?= build/release
ASAN_BUILD ?= build/asan
FUZZ_BUILD ?= build/fuzz
TSAN_BUILD ?= build/tsan
TIDY_BUILD ?= build/tidy
# Seconds each fuzz target runs: FUZZ_SECONDS for `make fuzz`, CI_FUZZ_SECONDS in `make test`.
FUZZ_SECONDS    ?= 60
CI_FUZZ_SECONDS ?= 5
JOBS       ?= $(shell nproc)
# Test cases at a time: twice the cores. Many of them wait on the clock (stall
# limits, time-outs, restarted children) rather than compute; two per core keep
# the cores busy through those waits (at -j 2 on 2 cores the release cases
# compute for about half their wall time, the ASan ones for three quarters).
TEST_JOBS  ?= $(shell echo $$(( $(JOBS) * 2 )))
DATA_DIR   ?= $(CURDIR)/.data

RELEASE_FLAGS = -DCMAKE_BUILD_TYPE=Release
ASAN_FLAGS    = -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DGATEWAY_SANITIZE=ON -DGATEWAY_BENCH=OFF
TSAN_FLAGS    = -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DGATEWAY_TSAN=ON -DGATEWAY_BENCH=OFF

.PHONY: deps build build-asan build-tsan test test-release test-asan test-tsan test-fuzz fuzz format format-check tidy run bench clean

deps:
	bash scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(RELEASE_FLAGS)

# The test builds configure every time, so that warnings are errors there
# even in a build directory made before. The tests never run the benchmarks:
# `make bench` builds them in the same directory.
build: deps
	cmake -S . -B $(BUILD) -G Ninja $(RELEASE_FLAGS) -DGATEWAY_WERROR=ON -DGATEWAY_BENCH=OFF
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja $(ASAN_FLAGS) -DGATEWAY_WERROR=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# Builds only the tests labelled tsan (see GATEWAY_TSAN_TESTS); their
# TSAN_OPTIONS, with the suppressions, are set by CMake.
build-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja $(TSAN_FLAGS) -DGATEWAY_WERROR=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS)

test-release: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(TEST_JOBS)

test-tsan: build-tsan
	cd $(TSAN_BUILD) && ctest -L tsan --output-on-failure -j $(TEST_JOBS)

# libFuzzer targets (clang): each runs for a few seconds in CI, longer with `make fuzz`.
test-fuzz: deps
	JOBS=$(JOBS) bash scripts/fuzz.sh $(FUZZ_BUILD) $(CI_FUZZ_SECONDS)

fuzz: deps
	JOBS=$(JOBS) bash scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The format check comes first: it takes seconds, the builds take minutes.
test: format-check test-release test-asan test-tsan test-fuzz

# clang-format (.clang-format) over the tracked C++ files: format-check fails on
# any drift, format rewrites the files.
format-check: deps
	bash scripts/format.sh check

format: deps
	bash scripts/format.sh fix

# clang-tidy (the checks in .clang-tidy) over the compile commands of a release
# configuration with the benchmarks, without precompiled headers (clang cannot
# read GCC's) and without unity builds (it checks each file); it needs no build. Not part of `make test`: a full run
# takes about 17 minutes on 2 cores.
tidy: deps
	cmake -S . -B $(TIDY_BUILD) -G Ninja $(RELEASE_FLAGS) -DGATEWAY_BENCH=ON -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON -DGATEWAY_UNITY=OFF
	JOBS=$(JOBS) bash scripts/tidy.sh $(TIDY_BUILD)

# Starts the gateway in preview mode on 127.0.0.1:8080, keeping its database,
# pepper file and agent settings under $(DATA_DIR), with the user documents in
# the dashboard's Docs panel.
run: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) --target gateway -j $(JOBS)
	env CORVANE_PREVIEW_MODE=1 \
	  CORVANE_HTTP_ADDR=127.0.0.1:8080 \
	  CVN_HOST_PORT=8080 \
	  CORVANE_STATE_DB_PATH=$(DATA_DIR)/state.db \
	  CORVANECTL_SECRET_PEPPER_FILE=$(DATA_DIR)/secret-pepper \
	  CORVANE_DASHBOARD_DOCS_DIR=$(CURDIR)/docs/public/githubrepo \
	  $(BUILD)/gateway

bench: deps
	cmake -S . -B $(BUILD) -G Ninja $(RELEASE_FLAGS) -DGATEWAY_WERROR=ON -DGATEWAY_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)
	bash bench/run.sh $(BUILD)

clean:
	rm -rf build
