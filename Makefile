# Thin wrapper: the real build is CMake.
BUILD ?= build
JOBS ?= 2
CMAKE_FLAGS ?=

.PHONY: run test build deps test-deps bench-deps bench fuzz-deps fuzz clean

deps:
	bash scripts/install-deps.sh

test-deps:
	bash scripts/install-deps.sh --test

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS)

run: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS) --target tolvaren
	./$(BUILD)/src/tolvaren

test: test-deps
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 600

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
	rm -rf $(BUILD)
