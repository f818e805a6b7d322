# The two commands of the README:
#   make run   installs what is missing, builds, writes a default config and starts zendrovad
#   make test  installs what is missing, builds with sanitizers and runs every test (the
#              runtime's and buffer pool's tests once more in a Release build)
JOBS ?= $(shell nproc)
ASAN_DIR := build/asan
RELEASE_DIR := build/release
RELEASE_TEST_DIR := build/release-tests

.PHONY: all deps build run test fuzz bench clean
# The fuzzing time shared by every target: a short round in `make test`, a long one in
# `make fuzz`.
FUZZ_SECONDS ?= 60
FUZZ_LONG_SECONDS ?= 1800

all: build

deps:
	@bash scripts/install-deps.sh

# Release build: libraries, daemon and every benchmark at build/release/bench/<name>.
build: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# A single-node daemon in the foreground on ./run (configuration written on the first
# run, with fresh random credentials that it prints); Ctrl-C stops it.
run: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target zendrovad
	bash scripts/run.sh

# Tests run under AddressSanitizer and UndefinedBehaviorSanitizer; the benchmarks are
# compiled too (not run) so that they keep building. A tracked source that clang-format
# would change fails the run first. Coroutine frames are recycled, and the heap is jemalloc,
# only in builds without sanitizers, so the runtime's and the buffer pool's tests run once
# more optimised, as the daemon has them.
test: deps
	bash scripts/check-format.sh
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZV_SANITIZE=ON -DZV_BUILD_BENCH=ON
	cmake --build $(ASAN_DIR) -j $(JOBS)
	bash scripts/fuzz.sh $(FUZZ_SECONDS)
	cd $(ASAN_DIR) && ctest -j $(JOBS) --output-on-failure --no-tests=error
	cmake -S . -B $(RELEASE_TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_TESTS=ON -DZV_BUILD_BENCH=OFF
	cmake --build $(RELEASE_TEST_DIR) -j $(JOBS) --target zendrova_io_runtime_test zendrova_io_alloc_test
	$(RELEASE_TEST_DIR)/zendrova_io/zendrova_io_runtime_test
	$(RELEASE_TEST_DIR)/zendrova_io/zendrova_io_alloc_test

# Every fuzz target (the zv_fuzz lines of the libraries) under libFuzzer, sharing
# FUZZ_LONG_SECONDS between them (`make test` runs the same for FUZZ_SECONDS). Needs clang.
fuzz: deps
	bash scripts/fuzz.sh $(FUZZ_LONG_SECONDS)

# Every benchmark runs, one that fails too; the target then fails, naming them.
bench: build
	@failed=""; for b in $(RELEASE_DIR)/bench/*; do \
		[ -f "$$b" ] && [ -x "$$b" ] || continue; \
		echo "== $$b"; "$$b" || failed="$$failed $$b"; \
	done; [ -z "$$failed" ] || { echo "failed:$$failed" >&2; exit 1; }

clean:
	rm -rf build
