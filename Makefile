# Thin wrapper: the real build is CMake.
BUILD ?= build
JOBS ?= 2
CMAKE_FLAGS ?=

.PHONY: run test build install deps test-deps bench-deps bench fuzz-deps fuzz clean test-asan test-tsan ci

deps:
	bash scripts/install-deps.sh

test-deps:
	bash scripts/install-deps.sh --test

# A first configuration builds the program alone (`make run` installs no
# test tools); `make test` turns the tests on.
$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DTOLVAREN_TESTS=OFF $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS)

run: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS) --target tolvaren
	./$(BUILD)/src/tolvaren

# Installs the program, its desktop entry, icons and metainfo under PREFIX
# (`make install PREFIX=$$HOME/.local` for one user; the default needs root).
PREFIX ?= /usr/local
install: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS) --target tolvaren tolvaren_icons
	cmake --install $(BUILD) --prefix $(PREFIX)

# Always configured with the tests on: a build without them fails here
# instead of passing with nothing run.
test: test-deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DTOLVAREN_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j$(JOBS) --timeout 600

# The in-process tests (unit, engine, headless UI) under AddressSanitizer and
# UBSan, and the threaded ones under ThreadSanitizer; CI runs both after `make test`.
test-asan: test-deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVAREN_SANITIZE=address -DTOLVAREN_TESTS=ON -DTOLVAREN_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-asan -j$(JOBS)
	cd build-asan && ctest --output-on-failure --no-tests=error -j$(JOBS) --timeout 600 -L 'unit|threaded'

TSAN_TARGETS = util_tests audio_tests scanner_tests scan_update_tests picker_tests musicbrainz_tests tagger_tests cover_tests desktop_platform_tests
test-tsan: test-deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVAREN_SANITIZE=thread -DTOLVAREN_TESTS=ON -DTOLVAREN_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-tsan -j$(JOBS) --target $(TSAN_TARGETS)
	cd build-tsan && ctest --output-on-failure --no-tests=error -j$(JOBS) --timeout 600 -L threaded

# What CI runs: the README's test command with warnings as errors, then the sanitizer runs.
ci:
	$(MAKE) test CMAKE_FLAGS="-DTOLVAREN_WERROR=ON $(CMAKE_FLAGS)"
	$(MAKE) test-asan CMAKE_FLAGS="-DTOLVAREN_WERROR=ON $(CMAKE_FLAGS)"
	$(MAKE) test-tsan CMAKE_FLAGS="-DTOLVAREN_WERROR=ON $(CMAKE_FLAGS)"

bench-deps:
	bash scripts/install-deps.sh --bench

bench: bench-deps build
	bash bench/run.sh $(BUILD)

fuzz-deps:
	bash scripts/install-deps.sh --fuzz

# Builds the fuzzers and runs each for FUZZ_SECONDS (default 60); see fuzz/run.sh.
FUZZ_SECONDS ?= 60
fuzz: fuzz-deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run.sh

clean:
	rm -rf $(BUILD) build-asan build-tsan
