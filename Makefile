# Halvark: the two commands of the README, and the steps they are made of.
#   make sim    set up, build the host tree, run halvark-sim (SIM_ARGS=...)
#   make test   set up, build both targets, run every test, print the sizes

JOBS      ?= $(shell nproc)
HOST_DIR  ?= build/host
ARM_DIR   ?= build/arm
SIM_ARGS  ?=

.PHONY: all setup host arm test sim size clean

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

sim: host
	$(HOST_DIR)/sim/halvark-sim $(SIM_ARGS)

clean:
	rm -rf build
