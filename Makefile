# Entry points: `make run` starts Tessaron, `make test` runs every test,
# `make package` builds the Debian package. All of them install missing
# dependencies first (scripts/setup is idempotent).
BUILD_DIR ?= build
PACKAGE_BUILD_DIR ?= $(BUILD_DIR)/package
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=Release

.PHONY: setup configure build run test package bench fuzz clean

setup:
	@bash scripts/setup

configure: setup
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS); fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Only the application (the launcher, its page and the libraries it links):
# tests, benchmarks, examples and the Python module wait for `make test`.
run: configure
	@cmake --build $(BUILD_DIR) --target run_app -j $(JOBS)
	@$(BUILD_DIR)/app/run_app

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 1500

# The Debian package, from a build of its own for a baseline x86-64
# processor (the everyday build is optimised for this machine's).
package: setup
	@cmake -C cmake/deb_package_settings.cmake -S . -B $(PACKAGE_BUILD_DIR) -G Ninja >/dev/null
	@cmake --build $(PACKAGE_BUILD_DIR) --target package -j $(JOBS)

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
