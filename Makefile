# The two commands: `make demo` and `make test`. Each installs what it needs on
# a fresh Debian 12 machine (as root) first; see README.md. `make deb` installs
# only what building the program and its package needs, `make demo` that and
# the system under test, `make test` (and `make build`, `make bench`,
# `make fuzz`) the whole test toolchain too; scripts/setup.sh lists each group.
.PHONY: demo test bench fuzz setup configure build server deb clean

JOBS ?= $(shell nproc)
export JOBS
# cmake's own make would otherwise announce every directory it enters.
MAKEFLAGS += --no-print-directory

# The tree build/ without its tests and benchmarks, which need the test
# toolchain (the objects it shares with the full tree are kept when it switches).
configure_server = cmake --preset dev -DTARNWICK_TESTS=OFF -DTARNWICK_BENCH=OFF >/dev/null

setup:
	scripts/setup.sh test

configure: setup
	cmake --preset dev >/dev/null

# Everything: the server, its tests and the benchmarks.
build: configure
	cmake --build --preset dev -j $(JOBS)

# The server alone, for the demo.
server:
	scripts/setup.sh demo
	$(configure_server)
	cmake --build --preset dev -j $(JOBS) --target tarnwick

# The Debian package, build/tarnwick_<version>_<arch>.deb (see README.md).
deb:
	scripts/setup.sh build
	$(configure_server)
	cmake --build --preset dev -j $(JOBS) --target tarnwick tarnwick_docs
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
