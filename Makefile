# Front door over the CMake presets. `make sim` and `make test` work on a fresh Debian machine:
# they install what is missing first.
#   make            build the firmware image and the host tools
#   make sim        build, then talk to the simulated board (options in SIM_ARGS)
#   make web        the same, with the board view in a browser (WEB_PORT, 0: a free port)
#   make debug      build, then debug the firmware on the simulated board with GDB
#   make test       build and run every test
#   make flash PIN=dddd   build with the module's PIN and program a board through an ST-LINK
#   make bench      measure the image and the simulator
#   make fuzz       a longer differential fuzzing run
#   make fuzz-targets   libFuzzer on the ELF loader, the scenario parser and the GDB packet
#                   layer (clang), FUZZ_SECONDS each (default 10)
#   make format     reformat the sources; make format-check checks them
#   make tidy       clang-tidy on the host code (.clang-tidy)

PIN ?=
SIM_ARGS ?=
GDB_PORT ?= 3333
WEB_PORT ?= 8025
FUZZ_CASES ?= 20000
FUZZ_SEED ?= 1
FUZZ_SECONDS ?= 10
JOBS ?= $(shell nproc)

FIRMWARE_DIR := build/firmware
HOST_DIR := build/host
TEST_DIR := build/host-test

SOURCES = $(shell git ls-files '*.cpp' '*.h' '*.hpp' 2>/dev/null)

.PHONY: all deps deps-test firmware host host-test sim web debug test flash bench fuzz \
        fuzz-targets format format-check tidy clean

all: firmware host

deps:
	@scripts/install-deps.sh build

deps-test:
	@scripts/install-deps.sh build test

# Each build also refreshes the root compile_commands.json that editors read: the firmware's
# commands (cross compiler) and the host's (release build) in one file.
firmware: deps
	@cmake --preset firmware -DQUOREL_PIN="$(PIN)" >/dev/null
	@cmake --build --preset firmware -j $(JOBS)
	@cmake -DDIRS="$(FIRMWARE_DIR);$(HOST_DIR)" -P cmake/compile-commands.cmake

host: deps
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS)
	@cmake -DDIRS="$(FIRMWARE_DIR);$(HOST_DIR)" -P cmake/compile-commands.cmake

host-test: deps-test
	@cmake --preset host-test >/dev/null
	@cmake --build --preset host-test -j $(JOBS)

# The build talks on standard error, so that standard output is the board's bytes alone:
# `echo led_1_on | make sim` gives what the terminal received.
sim:
	@$(MAKE) --no-print-directory firmware host >&2
	@$(HOST_DIR)/quorel-sim $(SIM_ARGS)

# The board view: open the address it prints (http://127.0.0.1:$(WEB_PORT)/) in a browser.
web:
	@$(MAKE) --no-print-directory firmware host >&2
	@$(HOST_DIR)/quorel-sim --web $(WEB_PORT) $(SIM_ARGS)

# The simulator serves GDB with the terminal's end on a pseudo-terminal (its path is printed:
# picocom it), and gdb-multiarch attaches; the run ends with GDB. The simulator runs in its own
# session, so that Ctrl-C in GDB reaches the board through GDB and does not end it, and its
# messages go to build/debug.log instead of into GDB's lines.
DEBUG_LOG := build/debug.log
debug: deps-test firmware host
	@setsid $(HOST_DIR)/quorel-sim --pty --gdb $(GDB_PORT) $(SIM_ARGS) 2>$(DEBUG_LOG) & sim=$$!; \
	  for i in $$(seq 50); do grep -q "GDB server on" $(DEBUG_LOG) 2>/dev/null && break; sleep 0.1; done; \
	  grep -h "terminal on\|cannot\|quorel-sim:" $(DEBUG_LOG) | head -3; \
	  echo "quorel-sim's messages: $(DEBUG_LOG)"; \
	  gdb-multiarch -q $(FIRMWARE_DIR)/quorel.elf -ex 'target extended-remote 127.0.0.1:$(GDB_PORT)'; \
	  kill $$sim 2>/dev/null; wait $$sim 2>/dev/null; true

# The release tree too, as `make debug` and `make bench` use it: they start at once afterwards.
test: deps-test firmware host host-test
	@ctest --preset host-test -j $(JOBS)

# The image is checked before anything is installed for programming it.
flash: firmware
	@scripts/flash.sh --check $(FIRMWARE_DIR)/quorel.elf
	@scripts/install-deps.sh flash
	@scripts/flash.sh $(FIRMWARE_DIR)/quorel.elf

bench: firmware host
	@cmake --build --preset host --target quorel-bench quorel-sim-speed >/dev/null
	@status=0; \
	  $(HOST_DIR)/bench/quorel-bench --image $(FIRMWARE_DIR)/quorel.elf --json build/bench.json \
	    || status=$$?; \
	  echo; $(HOST_DIR)/bench/quorel-sim-speed --benchmark_min_time=0.5 || status=1; \
	  exit $$status

fuzz: firmware host-test
	@QUOREL_FUZZ_CASES=$(FUZZ_CASES) QUOREL_FUZZ_SEED=$(FUZZ_SEED) $(TEST_DIR)/tests/robustness/robustness_tests --gtest_filter='Fuzz*'

# Built apart with clang, which libFuzzer needs; the corpus each target grows is kept in
# build/fuzz/corpus for the next run.
fuzz-targets: deps-test firmware
	@cmake -S tests/fuzz -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build/fuzz -j $(JOBS)
	@scripts/run-fuzz.sh build/fuzz $(FUZZ_SECONDS) $(FIRMWARE_DIR)

format:
	@clang-format -i $(SOURCES)

format-check: deps-test
	@clang-format --dry-run --Werror $(SOURCES) && echo "format: clean"

# On the release build's compile commands; the firmware is held to its own size and symbol tests.
# The findings, without colours, stay in build/host/tidy.log.
tidy: deps-test host
	@status=0; \
	  run-clang-tidy -quiet -j $(JOBS) -p $(HOST_DIR) '/(host|tests/firmware|tests/robustness)/' \
	    >$(HOST_DIR)/tidy.raw 2>&1 || status=$$?; \
	  sed 's/\x1b\[[0-9;]*m//g' $(HOST_DIR)/tidy.raw >$(HOST_DIR)/tidy.log; rm -f $(HOST_DIR)/tidy.raw; \
	  if [ $$status -ne 0 ]; then grep -E -A3 '(warning|error): ' $(HOST_DIR)/tidy.log; exit 1; fi
	@echo "tidy: clean"

clean:
	rm -rf build
