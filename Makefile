# Two commands for a newcomer: `make test` and `make demo`. `make` builds everything.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all configure test demo bench clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@.ci/install-deps
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300

demo: all
	demo/demo.sh $(BUILD)/bin

bench: all
	bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)
