# Thin wrapper: the real build is CMake.
BUILD ?= build
JOBS ?= 2
CMAKE_FLAGS ?=

.PHONY: run test build deps test-deps bench-deps bench clean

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

# Always configured with the tests on: a build without them fails here
# instead of passing with nothing run.
test: test-deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DTOLVAREN_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j$(JOBS) --timeout 600

bench-deps:
	bash scripts/install-deps.sh --bench

bench: bench-deps build
	bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)
