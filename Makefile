# Entry points: `make run` starts Tessaron, `make test` runs every test.
# Both install missing dependencies first (scripts/setup is idempotent).
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=Release

.PHONY: setup configure build run test bench fuzz clean

setup:
	@bash scripts/setup

configure: setup
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS); fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@$(BUILD_DIR)/app/run_app

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 1500

bench: build
	@for b in $(BUILD_DIR)/bench/bench_*; do [ -x "$$b" ] && "$$b" || exit 1; done

# Fuzz the CSV reader with libFuzzer (clang); not part of `make test`.
fuzz: setup
	@cmake -S tests/fuzz -B $(BUILD_DIR)-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build $(BUILD_DIR)-fuzz
	@mkdir -p $(BUILD_DIR)-fuzz/corpus
	@$(BUILD_DIR)-fuzz/fuzz_csv $(BUILD_DIR)-fuzz/corpus tests/fuzz/seeds -max_total_time=$${FUZZ_SECONDS:-180} -max_len=4096 -artifact_prefix=$(BUILD_DIR)-fuzz/

clean:
	@rm -rf $(BUILD_DIR)
