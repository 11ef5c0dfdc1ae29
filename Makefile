# Thin wrapper over CMake/CTest; README.md explains the commands.
SHELL := /bin/bash
.DEFAULT_GOAL := test

BUILD ?= build
BUILD_WIN ?= build-windows
JOBS ?= $(shell nproc)

.PHONY: deps build build-windows test test-native test-windows demo clean

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

build-windows: deps
	cmake -S . -B $(BUILD_WIN) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake
	cmake --build $(BUILD_WIN) -j $(JOBS)

test-native: build
	ctest --test-dir $(BUILD) --output-on-failure --timeout 600

test-windows: build-windows
	scripts/run-windows-tests $(BUILD_WIN)

# Both suites run even when the first fails; the target fails if either did.
test: build build-windows
	@rc=0; \
	$(MAKE) --no-print-directory test-native || rc=1; \
	$(MAKE) --no-print-directory test-windows || rc=1; \
	exit $$rc

# The client on the bundled demo site; headless machines get screenshots.
demo: build
	@scripts/demo

clean:
	rm -rf $(BUILD) $(BUILD_WIN)
