# Entry points. `make demo` applies a sample image to the simulated device;
# `make test` builds everything and runs every test: the host build's tests,
# `make lint`, the fuzz targets over their seed corpus (`make fuzz-smoke`), the
# sanitizer build (ASan and UBSan; `make test SANITIZE=0` skips it) and the
# uClibc-ng and ARM builds (`TARGETS=0` skips them). `make sanitize` runs the
# sanitizer build alone; `make fuzz` runs each fuzz target for FUZZ_SECONDS.
# `make package` builds the Debian packages (host and armhf) in PACKAGE_DIR.
# `make format` lays every source out as `make lint` wants it.
BUILD_DIR ?= build
PACKAGE_DIR ?= build-package
JOBS ?= $(shell nproc)
SANITIZE ?= 1
TARGETS ?= 1
FUZZ_SECONDS ?= 60

.PHONY: all deps configure build test demo clean sanitize fuzz fuzz-smoke lint format targets targets-prepare package bench

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake --preset dev >/dev/null

build: configure
	@cmake --build --preset dev

test: targets-prepare build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300
	@$(MAKE) --no-print-directory lint
	@$(MAKE) --no-print-directory fuzz-smoke
ifneq ($(SANITIZE),0)
	@$(MAKE) --no-print-directory sanitize
endif
ifneq ($(TARGETS),0)
	@$(MAKE) --no-print-directory targets
endif

# image_updater_uclibc (build-uclibc) and the 32-bit ARM builds (build-arm),
# with their tests; `make test TARGETS=0` skips them. targets-prepare starts
# the uClibc-ng sysroot builds in the background (cached after the first run).
targets:
	@scripts/targets.sh test

targets-prepare:
ifneq ($(TARGETS),0)
	@scripts/targets.sh prepare
endif

# build-asan: product, simulators and tests with ASan and UBSan (clang).
sanitize: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	@cd build-asan && ctest --output-on-failure -j $(JOBS) --timeout 600

# build-fuzz: the libFuzzer targets; each runs FUZZ_SECONDS, side by side.
fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@FUZZ_BUILD_DIR=$(CURDIR)/build-fuzz tests/fuzz/run.sh all $(FUZZ_SECONDS)

# build-fuzz: each fuzz target over its seed corpus and a few thousand runs,
# and the check that every path the engine takes is redirected.
fuzz-smoke: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@cd build-fuzz && ctest --output-on-failure -j $(JOBS) --timeout 300

# Layout (clang-format), clang-tidy, cppcheck, the documentation check.
lint: deps
	@scripts/lint.sh

format:
	@scripts/lint.sh --fix

demo: build
	@sim/demo.sh $(BUILD_DIR)

# image-updater_<version>_<host arch>.deb and _armhf.deb (packaging/build-debs.sh).
package:
	@PACKAGE_DIR=$(PACKAGE_DIR) JOBS=$(JOBS) packaging/build-debs.sh

# Every build folder: host, sanitizer, fuzz, lint, uClibc-ng, ARM, packages.
clean:
	rm -rf $(BUILD_DIR) $(PACKAGE_DIR) build-asan build-fuzz build-lint build-uclibc build-arm

# Benchmarks (bench/run.sh, in BUILD_DIR): the updater's flash writing beside a
# plain erase/write/fsync loop with the same read-back and flashcp on the
# simulated device, its private memory, the signature check's time, stripped
# sizes; then an update from a stream beside the same update from a file (apply
# time, zstd's speed, the stream's private memory, stream sizes). ROUNDS=N
# (default 5); NAND=1 makes the simulated partitions NAND;
# ARM=1 adds the emulated board (bench/arm.sh: the writer, the loop and
# nandwrite on nandsim with its timing).
bench:
	@ROUNDS=$(ROUNDS) ARM=$(ARM) NAND=$(NAND) JOBS=$(JOBS) bench/run.sh $(BUILD_DIR)
