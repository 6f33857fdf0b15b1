# Top-level entry points. `make test` and `make demo` work on a fresh Debian 12 machine.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= 2
# Let ccache share objects between checkouts in different folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all setup configure build test bench bench-runtimes soak demo install package clean

all: build

setup:
	@bash scripts/setup

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

configure: setup $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 600

bench: build
	@bash scripts/bench $(BUILD)

# The soak harness (scripts/soak --help): SOAK_ARGS=--short for the CI form, --steady MINUTES for memory.
soak: build
	@python3 scripts/soak $(BUILD) $(SOAK_ARGS)

# Script runtimes: creation time, memory per table, and the start of 100 tables.
bench-runtimes: build
	@bash scripts/bench $(BUILD) --runtimes

demo: build
	@bash scripts/demo $(BUILD)

# PREFIX=/opt/wsdriver installs there (default: CMake's /usr/local); DESTDIR is honoured.
install: build
	cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

# The Debian package, $(BUILD)/wsdriver_<version>_amd64.deb, from the existing build.
package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)
