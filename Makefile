# Halvark: the two commands of the README, and the steps they are made of.
#   make sim    set up, build the host tree, run halvark-sim (SIM_ARGS=...)
#   make test   set up, build both targets, run every test, print the sizes
#               and the Cortex-M4F benchmark table
#   make bench-m4  build the arm tree and print the Cortex-M4F benchmark table
#   make bench  build an optimised host tree without sanitizers and run the
#               host benchmarks (figures of this machine, not of the chip)

JOBS      ?= $(shell nproc)
HOST_DIR  ?= build/host
ARM_DIR   ?= build/arm
BENCH_DIR ?= build/bench
SIM_ARGS  ?=
BENCH_M4  = $(ARM_DIR)/bench/m4/hk_bench_m4.elf

.PHONY: all setup host arm test sim size clean bench-m4 bench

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

test: host arm
	ctest --test-dir $(HOST_DIR) -j $(JOBS) --output-on-failure
	@echo "Firmware size on the Cortex-M4F (arm build, unlinked libraries):"
	@cat $(ARM_DIR)/size.txt
	@bench/m4/run $(BENCH_M4)

bench-m4: arm
	@bench/m4/run $(BENCH_M4)

$(BENCH_DIR)/build.ninja:
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/host-i386.cmake -DHK_SANITIZE=OFF

bench: setup $(BENCH_DIR)/build.ninja
	ninja -C $(BENCH_DIR) -j $(JOBS)
	@for b in $(BENCH_DIR)/bench/bench_*; do echo "== $$b"; $$b || exit 1; done

sim: host
	$(HOST_DIR)/sim/halvark-sim $(SIM_ARGS)

clean:
	rm -rf build
