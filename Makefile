# make run: install what is missing, build optimised, start the server on the embedded defaults.
# make test: install, build with sanitizers, run every test; then build the unit tests
# with ThreadSanitizer and run them, then the fuzz targets.
# make fuzz: build every *_fuzz.cpp under agent/ with clang and libFuzzer and run each for
# FUZZ_SECONDS (30).
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/test
TSAN_DIR := build/tsan
BENCH_DIR := build/bench
FUZZ_DIR := build/fuzz
FUZZ_CXX ?= clang++-16

.PHONY: all deps build test run bench fuzz screenshot clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTLE_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS)

run: build
	$(RELEASE_DIR)/agent/vantle run

test: deps
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTLE_SANITIZE=ON >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)
	@cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTLE_TSAN=ON >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS)
	@cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp" ctest --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory fuzz

fuzz: deps
	@cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
		-DVANTLE_FUZZ=ON -DVANTLE_TESTS=OFF >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target vantle_fuzz_targets
	@scripts/run-fuzz $(FUZZ_DIR)

bench: deps
	@cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTLE_TESTS=OFF -DVANTLE_BENCH=ON >/dev/null
	@cmake --build $(BENCH_DIR) -j $(JOBS)
	@bench/run $(BENCH_DIR)

# make screenshot: the web app's browser test against the fake agent that takes the README's
# picture, refreshing docs/phone.png.
screenshot: deps
	@VANTLE_TEST_OUT=$(CURDIR)/$(TEST_DIR)/webapp-browser VANTLE_DOCS_DIR=$(CURDIR)/docs \
		node --test --test-concurrency=1 tests/webapp/app_browser.test.mjs

clean:
	rm -rf build
