# Thin wrapper: the real build is CMake.
BUILD ?= build
JOBS ?= 2
CMAKE_FLAGS ?=

.PHONY: test-linux run test build install deps test-deps bench-deps bench fuzz-deps fuzz clean test-asan test-tsan ci windows windows-deps test-windows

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
# instead of passing with nothing run. The Windows build and its tests under
# Wine follow the Linux ones (WINDOWS_TESTS=off leaves them out).
WINDOWS_TESTS ?= on
test: test-deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DTOLVAREN_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j$(JOBS) --timeout 600
ifneq ($(WINDOWS_TESTS),off)
	$(MAKE) test-windows
endif

# The in-process tests (unit, engine, headless UI) under AddressSanitizer and
# UBSan, and the threaded ones under ThreadSanitizer; CI runs both after `make test`.
# Built at -O1 with line tables only: a sanitizer's reports still name file
# and line, and the builds take half the time of -O2 with full debug info.
SANITIZER_BUILD = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
	-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
test-asan: test-deps
	cmake -S . -B build-asan $(SANITIZER_BUILD) -DTOLVAREN_SANITIZE=address -DTOLVAREN_TESTS=ON -DTOLVAREN_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-asan -j$(JOBS)
	cd build-asan && ctest --output-on-failure --no-tests=error -j$(JOBS) --timeout 600 -L 'unit|threaded'

# `threaded_tests` builds every program with tests labelled threaded.
test-tsan: test-deps
	cmake -S . -B build-tsan $(SANITIZER_BUILD) -DTOLVAREN_SANITIZE=thread -DTOLVAREN_TESTS=ON -DTOLVAREN_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-tsan -j$(JOBS) --target threaded_tests
	cd build-tsan && ctest --output-on-failure --no-tests=error -j$(JOBS) --timeout 600 -L threaded

# The Windows build: cross-compiled with MinGW-w64 against libraries built
# from Debian's source packages into a cache outside the clone (built once,
# then reused), tested under Wine.
WIN_BUILD ?= build-windows
WINDOWS_DEPS ?= $(HOME)/.cache/tolvaren/windows-deps
WIN_CMAKE = cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	-DTOLVAREN_WINDOWS_DEPS=$(WINDOWS_DEPS)/x86_64-w64-mingw32 -DCMAKE_BUILD_TYPE=Release \
	-DTOLVAREN_TESTS=ON -DTOLVAREN_BENCH=OFF $(CMAKE_FLAGS)

windows-deps:
	bash scripts/install-deps.sh --windows
	JOBS=$(JOBS) bash scripts/build-windows-deps.sh $(WINDOWS_DEPS)

# dist/tolvaren-windows-x64.zip: the program, one self-contained .exe.
windows: windows-deps
	$(WIN_CMAKE)
	cmake --build $(WIN_BUILD) -j$(JOBS) --target tolvaren
	bash scripts/package-windows.sh $(WIN_BUILD)/src/tolvaren.exe dist/tolvaren-windows-x64.zip

# The unit and headless UI tests, and the real program end to end, under Wine.
# A test there mostly waits for Wine to start the program, not for the CPU:
# more of them run at once than the build's jobs (the real-time and window
# tests still run alone).
WIN_TEST_JOBS ?= 6
test-windows: windows
	bash cmake/wine-run.sh --prepare
	cmake --build $(WIN_BUILD) -j$(JOBS)
	cd $(WIN_BUILD) && ctest --output-on-failure --no-tests=error -j$(WIN_TEST_JOBS) --timeout 600

# What CI runs: the README's test command (Linux, then Windows under Wine)
# with warnings as errors, then the sanitizer runs.
# Every stage runs even when an earlier one fails, so that one failure does not
# hide another; the summary names the failed stages and the run fails at the end.
# The stages share one folder of generated test fixtures.
# The Windows libraries build in the background from the start, beside the
# Linux stage (the build is niced, and the Linux tests leave a core idle
# much of the time); the Windows stage's own `windows-deps` then waits for it
# (the script takes a lock) and reports a failure itself. With a warm cache it
# takes seconds.
CI_STAGES = test-linux test-windows test-asan test-tsan
ci:
	bash scripts/install-deps.sh --windows
	@mkdir -p build
	@(JOBS=$(JOBS) bash scripts/build-windows-deps.sh $(WINDOWS_DEPS) > build/windows-deps.log 2>&1; \
	  echo "ci: Windows libraries ready (exit status $$?; build/windows-deps.log)") &
	@failed=""; \
	for stage in $(CI_STAGES); do \
	  start=$$(date +%s); \
	  if $(MAKE) $$stage WINDOWS_TESTS=off \
	      CMAKE_FLAGS="-DTOLVAREN_WERROR=ON -DTOLVAREN_FIXTURE_CACHE=$(CURDIR)/build/test-fixtures $(CMAKE_FLAGS)"; \
	  then result=passed; \
	  else result=FAILED; failed="$$failed $$stage"; fi; \
	  echo "ci: $$stage $$result in $$(( $$(date +%s) - start )) s"; \
	done; \
	if [ -n "$$failed" ]; then echo "ci: failed stages:$$failed"; exit 1; fi; \
	echo "ci: every stage passed"

# The README's test command without its Windows half (`make ci` runs that as
# a stage of its own).
test-linux:
	$(MAKE) test WINDOWS_TESTS=off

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
	rm -rf $(BUILD) build-asan build-tsan $(WIN_BUILD) dist
