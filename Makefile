# The README's commands. `make run` and `make test` install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CTEST_ARGS ?=

# A build to ship: without the test switches, and without the tests.
SHIP ?= $(BUILD)-ship
PREFIX ?= $(HOME)/.local

.PHONY: all deps configure build run test bench package install clean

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

$(SHIP)/build.ninja:
	@cmake -S . -B $(SHIP) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANFO_TEST_SWITCHES=OFF >/dev/null

# The Debian package, in the build to ship's folder.
package: deps $(SHIP)/build.ninja
	@cmake --build $(SHIP) -j $(JOBS)
	@cmake --build $(SHIP) --target package

# Installs the build to ship under PREFIX (~/.local unless given).
install: deps $(SHIP)/build.ninja
	@cmake --build $(SHIP) -j $(JOBS)
	@cmake --install $(SHIP) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(SHIP)
