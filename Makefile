# The two commands of the README, and the build they share.
BUILD ?= build/main
JOBS ?= $(shell nproc)

.PHONY: setup build test run clean

setup:
	@bash scripts/setup

build: setup
	@cmake -S . -B $(BUILD) -G Ninja >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@bash scripts/test-db run ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300

run: build
	@bash scripts/run-hub $(BUILD)

clean:
	rm -rf build
