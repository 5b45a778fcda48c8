# The two commands: `make demo` and `make test`. Both set up a fresh Debian 12
# machine (as root) first; see README.md.
.PHONY: demo test setup build clean

JOBS ?= $(shell nproc)

setup:
	scripts/setup.sh

build: setup
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

demo: build
	scripts/demo.sh

test:
	scripts/test.sh

clean:
	rm -rf build build-ci
