# The two commands: `make demo` and `make test`. Both set up a fresh Debian 12
# machine (as root) first; see README.md.
.PHONY: demo test bench fuzz setup configure build server deb clean

JOBS ?= $(shell nproc)
export JOBS
# cmake's own make would otherwise announce every directory it enters.
MAKEFLAGS += --no-print-directory

setup:
	scripts/setup.sh

configure: setup
	cmake --preset dev >/dev/null

# Everything: the server, its tests and the benchmarks.
build: configure
	cmake --build --preset dev -j $(JOBS)

# The server alone, for the demo.
server: configure
	cmake --build --preset dev -j $(JOBS) --target tarnwick

# The Debian package, build/tarnwick_<version>_<arch>.deb (see README.md).
deb: configure
	cmake --build --preset dev -j $(JOBS) --target tarnwick tarnwick_man
	cd build && cpack

demo: server
	scripts/demo.sh

test:
	scripts/test.sh

# Every benchmark side by side with its reference; see bench/README.md.
bench:
	bench/bench.sh $(ARGS)

# Every fuzz target for FUZZ_MINUTES minutes (default 1) each.
fuzz:
	scripts/fuzz.sh

clean:
	rm -rf build build-ci build-asan build-tsan build-tsan-threads
