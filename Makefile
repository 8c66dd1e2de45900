# The two commands of the README, and the build they share.
BUILD ?= build/main
JOBS ?= $(shell nproc)
# The whole suite again, built with GCC's address and undefined-behaviour
# sanitizers in a folder of its own; SANITIZE_TESTS=unit limits it to the
# test programs that use no outside part (the ones labelled `unit`).
SANITIZE_BUILD ?= build/sanitize
SANITIZE_TESTS ?= all
# The fuzz targets (clang with libc++, a project of their own) and how long
# `make fuzz` runs each of them.
FUZZ_BUILD ?= build/fuzz
FUZZ_SECONDS ?= 60
# How many targets run at once (all of them unless set).
FUZZ_JOBS ?=

# What make run starts: the hub, the gateway, the link agent and its relay,
# and the front end the hub serves. make build and make test build the rest
# (the test programs, the launcher, the desktop, the benches).
RUN_TARGETS = pelko-hub pelko-gateway pelko-link pelko-link-relay web
# Every program: what make run starts, the desktop (with copies of the
# programs it carries beside it), the local hub launcher and pelko; not the
# tests and benches that make build adds.
PROGRAM_TARGETS = $(RUN_TARGETS) pelko pelko-local-hub pelko-desktop

.PHONY: setup buildable build build-run build-programs test run clean test-sanitize fuzz fuzz-build gates release

setup:
	@bash scripts/setup

# Before setup and the build write anything: a checkout that another user
# built (make run as root) ends here with one line that says what to do.
buildable:
	@bash scripts/buildable $(BUILD) $(firstword $(MAKECMDGOALS) build)

build: buildable setup
	@[ -f $(BUILD)/build.ninja ] || echo "make: the first build compiles everything, the test programs most of it, well beyond the nine minutes on 8 cores of make run's; later builds redo only what changed."
	@cmake -S . -B $(BUILD) -G Ninja >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

build-run: buildable setup
	@[ -f $(BUILD)/build.ninja ] || echo "make: the first build compiles what make run starts, about nine minutes on 8 cores; later builds redo only what changed."
	@cmake -S . -B $(BUILD) -G Ninja >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)

build-programs: buildable setup
	@[ -f $(BUILD)/build.ninja ] || echo "make: the first build compiles every program, about ten minutes on 8 cores; later builds redo only what changed."
	@[ ! -f $(BUILD)/build.ninja ] || [ -x $(BUILD)/desktop/pelko-desktop ] || echo "make: the desktop, pelko-local-hub and pelko on top of make run's build, about a minute on 8 cores."
	@cmake -S . -B $(BUILD) -G Ninja >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAM_TARGETS)

test: build
	@bash scripts/test-db run ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300

# make run serves on 127.0.0.1:8443, or on the port given as make run
# PORT=9443 (PELKO_RUN_PORT in the environment does the same); its link
# relay takes the next port. A PORT of the environment is some other
# program's, and make run leaves it alone.
run: build-run
	@$(if $(filter command line,$(origin PORT)),PELKO_RUN_PORT='$(PORT)' )bash scripts/run-hub $(BUILD)

test-sanitize: setup
	@bash scripts/test-sanitize $(SANITIZE_BUILD) $(JOBS) $(SANITIZE_TESTS)

fuzz-build: setup
	@cmake -S fuzz -B $(FUZZ_BUILD) -G Ninja >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	@FUZZ_JOBS=$(FUZZ_JOBS) bash scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The release builder's two entries. Neither installs anything nor needs
# root: the machine must already have what scripts/setup installs. The gates
# build everything in the release builder's target folder and run the unit
# tests and the front end's tests and type check; release builds the
# programs RELEASE_PROGRAMS names (package:program, see scripts/release).
PELKO_TARGET_DIR ?= $(CURDIR)/target
GATES_BUILD = $(PELKO_TARGET_DIR)/gates
RELEASE_PROGRAMS ?= pelko-cli:pelko pelko-local-hub:pelko-local-hub pelko-hub:pelko-hub pelko-gateway:pelko-gateway pelko-link:pelko-link

gates:
	@cmake -S . -B $(GATES_BUILD) -G Ninja >/dev/null
	@cmake --build $(GATES_BUILD) -j $(JOBS)
	@ctest --test-dir $(GATES_BUILD) -L unit --output-on-failure -j $(JOBS) --timeout 300
	@[ -d web/node_modules ] || npm ci --prefix web
	@cd web && npx vitest run && npx svelte-kit sync && npx svelte-check --tsconfig ./tsconfig.json --fail-on-warnings

release:
	@bash scripts/release $(RELEASE_PROGRAMS)

clean:
	rm -rf build
