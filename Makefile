# The README's commands. `make run` and `make test` install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CTEST_ARGS ?=

.PHONY: all deps configure build run test bench package clean

all: build

deps:
	@bash scripts/install-deps

$(BUILD)/build.ninja:
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

configure: $(BUILD)/build.ninja

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: deps build
	@bash scripts/run

test: deps build
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure $(CTEST_ARGS)

bench: deps build
	@cmake --build $(BUILD) --target benches -j $(JOBS) >/dev/null
	@bash scripts/bench

# The Debian package, in the build folder.
package: deps build
	@cmake --build $(BUILD) --target package

clean:
	rm -rf $(BUILD)
