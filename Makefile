# Two commands for a newcomer: `make test` and `make demo`. `make` builds everything.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 10
FUZZ_HARNESSES ?=

.PHONY: all configure test demo bench soak fuzz clean install package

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

# libFuzzer harnesses (clang 14), built apart so the gcc build is untouched;
# each runs FUZZ_SECONDS from its seed corpus (FUZZ_HARNESSES: only these).
fuzz:
	@.ci/install-deps
	@test -f $(FUZZ_BUILD)/build.ninja || cmake -S . -B $(FUZZ_BUILD) -G Ninja -DVXDAQ_FUZZ=ON \
		-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target vxdaq_fuzzers
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_HARNESSES)

# The accounting check for DURATION seconds (default 600), seeds from SEED.
DURATION ?= 600
SEED ?= 1
soak: all
	$(BUILD)/bin/vxdaq-acct --seed $(SEED) --duration $(DURATION) --actions 30 --storm

# Installs the build under PREFIX (DESTDIR, when set, in front of it).
PREFIX ?= /usr/local
install: all
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package of this build, in $(BUILD)/package/ (CPack; always for /usr).
package: all
	cd $(BUILD) && cpack --config CPackConfig.cmake

clean:
	rm -rf $(BUILD)
