# Thin wrapper over CMake/CTest; README.md explains the commands.
SHELL := /bin/bash
.DEFAULT_GOAL := test

BUILD ?= build
BUILD_WIN ?= build-windows
BUILD_ASAN ?= build-asan
BUILD_DEB ?= build-deb
# make install's destination; "~/" is spelled out here because not every
# shell expands it inside PREFIX=~/...
PREFIX ?= $(HOME)/.local
install_prefix = $(patsubst ~/%,$(HOME)/%,$(PREFIX))
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)

# One compiler cache for every checkout: paths below the checkout are hashed
# as relative ones and the build folder is left out, so a fresh clone in
# another folder (as CI makes) reuses what earlier builds stored.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps build build-windows build-asan test test-native test-windows test-asan test-deb fuzz demo clean \
  check-layers install deb dist

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

build-windows: deps
	cmake -S . -B $(BUILD_WIN) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake
	cmake --build $(BUILD_WIN) -j $(JOBS)

# Every project include points down the layers (also a CTest test, label layers).
check-layers:
	@scripts/check-layers

test-native: build
	ctest --test-dir $(BUILD) --output-on-failure --timeout 600

test-windows: build-windows
	scripts/run-windows-tests $(BUILD_WIN)

# clang-16 with ASan+UBSan (cmake/sanitizers.cmake): the native tests and the
# libFuzzer targets in one tree.
build-asan: deps
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++-16 -DMORVIA_SANITIZE=ON
	cmake --build $(BUILD_ASAN) -j $(JOBS)

# The native unit tests under the sanitizers, and every fuzz corpus and
# regression replayed once (label fuzz). Not the page or end-to-end tests.
ASAN_LABELS := ^(core|communities|upstream|proxy|chooser|credentials|presence|shell|app|updates|fuzz)$$
test-asan: build-asan
	ctest --test-dir $(BUILD_ASAN) --output-on-failure --timeout 600 -L '$(ASAN_LABELS)'

# Every fuzz target for FUZZ_SECONDS each (scripts/run-fuzz).
fuzz: build-asan
	scripts/run-fuzz $(BUILD_ASAN) $(FUZZ_SECONDS)

# All suites run even when one fails; the target fails if any did.
test: build build-windows build-asan
	@rc=0; \
	$(MAKE) --no-print-directory test-native || rc=1; \
	$(MAKE) --no-print-directory test-windows || rc=1; \
	$(MAKE) --no-print-directory test-asan || rc=1; \
	$(MAKE) --no-print-directory test-deb || rc=1; \
	exit $$rc

# The Windows setup $(BUILD_WIN)/dist/MorviaCommunitySetup-<version>.exe and the
# MSI $(BUILD_WIN)/dist/MorviaCommunity-<version>.msi.
dist: build-windows
	cmake --build $(BUILD_WIN) --target dist
	@ls -l $(BUILD_WIN)/dist/*.exe $(BUILD_WIN)/dist/*.msi

# The client for this user: PREFIX/bin/morvia-community, a menu entry and
# PREFIX/lib/morvia-community/morvia-uninstall, which removes it again.
install: build
	@case "$(install_prefix)" in /*) ;; *) echo "make install: PREFIX must be an absolute path, not $(PREFIX)" >&2; exit 2 ;; esac
	cmake --install $(BUILD) --prefix "$(install_prefix)" --strip

# The Debian package, $(BUILD_DEB)/morvia-community_<version>_amd64.deb:
# a Release build with Debian's hardening flags, packed by CPack.
deb: deps
	DEB_BUILD_MAINT_OPTIONS=hardening=+all; export DEB_BUILD_MAINT_OPTIONS; \
	CXXFLAGS="$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	LDFLAGS="$$(dpkg-buildflags --get LDFLAGS)" \
	cmake -S . -B $(BUILD_DEB) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
	  -DMORVIA_PACKAGE=deb -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
	cmake --build $(BUILD_DEB) -j $(JOBS)
	cd $(BUILD_DEB) && rm -f *.deb && SOURCE_DATE_EPOCH=$$(git log -1 --format=%ct 2>/dev/null || date +%s) cpack -G DEB
	@ls -l $(BUILD_DEB)/*.deb

# Debian's own checks of the package: no error and no warning.
test-deb: deb
	lintian --fail-on error,warning --display-info $(BUILD_DEB)/*.deb

# The client on the bundled demo site; headless machines get screenshots.
demo: build
	@scripts/demo

clean:
	rm -rf $(BUILD) $(BUILD_WIN) $(BUILD_ASAN) $(BUILD_DEB)
