# Halvark: the two commands of the README, and the steps they are made of.
#   make sim    set up, build the host tree, run halvark-sim (SIM_ARGS=...)
#   make test   set up, build both targets and the optimised benchmark tree,
#               run every test, print the linked image's size table, run
#               the kernel tests on the emulated core, boot the image on the
#               emulated board and print the Cortex-M4F benchmark table,
#               after a bounded fuzz run
#   make bench-m4  build the arm tree and print the Cortex-M4F benchmark table
#   make bench  build an optimised host tree without sanitizers and run the
#               host benchmarks (figures of this machine, not of the chip)
#   make bench-link  run halvark-sim in real time and time the ground-station
#               transfers over the USB console and a 57600-baud port
#   make fuzz   build the fuzz targets (clang, native) and run each for FUZZ_SECONDS

JOBS      ?= $(shell nproc)
HOST_DIR  ?= build/host
ARM_DIR   ?= build/arm
BENCH_DIR ?= build/bench
SIM_ARGS  ?=
BENCH_M4  = $(ARM_DIR)/bench/m4/hk_bench_m4.elf
FUZZ_DIR  ?= build/fuzz
FUZZ_SECONDS ?= 30
# make test runs each of the (fifty-odd) fuzz targets for a shorter time.
TEST_FUZZ_SECONDS ?= 8

.PHONY: all setup host arm test sim size clean bench-m4 bench bench-build bench-link fuzz

all: host arm

setup:
	@tools/setup

$(HOST_DIR)/build.ninja:
	cmake -S . -B $(HOST_DIR) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/host-i386.cmake

$(ARM_DIR)/build.ninja:
	cmake -S . -B $(ARM_DIR) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake

host: setup $(HOST_DIR)/build.ninja
	ninja -C $(HOST_DIR) -j $(JOBS)

arm: setup $(ARM_DIR)/build.ninja
	ninja -C $(ARM_DIR) -j $(JOBS)

test: host arm bench-build
	ctest --test-dir $(HOST_DIR) -j $(JOBS) --output-on-failure
	$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(TEST_FUZZ_SECONDS)
	@cat $(ARM_DIR)/size.txt
	@cat $(HOST_DIR)/ekf3_accuracy.txt 2>/dev/null || true
	@tests/chip/run_kernel_tests $(ARM_DIR)/hk_kernel_tests-flash.bin
	@tests/chip/run_boot $(ARM_DIR)/halvark-emu-flash.bin
	@bench/m4/run $(BENCH_M4)

bench-m4: arm
	@bench/m4/run $(BENCH_M4)

$(BENCH_DIR)/build.ninja:
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/host-i386.cmake -DHK_SANITIZE=OFF

# The optimised tree is built by make test too: -O2 finds warnings the
# sanitized -O1 tree and the -Os chip tree do not.
bench-build: setup $(BENCH_DIR)/build.ninja
	ninja -C $(BENCH_DIR) -j $(JOBS)

bench: bench-build
	@for b in $(BENCH_DIR)/bench/bench_*; do echo "== $$b"; $$b || exit 1; done

# Real time (--speedup 1), so it takes minutes; make test does not run it.
bench-link: bench-build
	@bench/link/run_link_bench.py $(BENCH_DIR)/sim/halvark-sim

fuzz: setup
	cmake -S fuzz -B $(FUZZ_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++-14
	ninja -C $(FUZZ_DIR) -j $(JOBS)
	@for t in $(FUZZ_DIR)/fuzz_*; do [ -x "$$t" ] || continue; n=$$(basename $$t); \
	  mkdir -p $(FUZZ_DIR)/corpus/$$n; echo "fuzz: $$n for $(FUZZ_SECONDS) s"; \
	  $$t -max_total_time=$(FUZZ_SECONDS) -artifact_prefix=$(FUZZ_DIR)/$$n- -print_final_stats=1 \
	    $(FUZZ_DIR)/corpus/$$n 2>$(FUZZ_DIR)/$$n.log || { tail -n 40 $(FUZZ_DIR)/$$n.log; exit 1; }; \
	  grep -E "^stat::number_of_executed_units" $(FUZZ_DIR)/$$n.log; done

sim: host
	$(HOST_DIR)/sim/halvark-sim $(SIM_ARGS)

clean:
	rm -rf build
