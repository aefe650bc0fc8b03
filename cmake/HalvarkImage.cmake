# The chip image: every firmware library linked with the start-up code and
# the STM32F405 linker script into halvark.elf, halvark.bin beside it, and
# the size table of the linked image (tools/image_size.py, from the link
# map) written to size.txt. The build fails when the image does not fit.
#
# hk_add_chip_image(NAME [DEFINITIONS ...] [SOURCES ...])
#   Links the image NAME.elf and NAME.bin. SOURCES are linked as objects,
#   ahead of the libraries (a board profile's overrides go there).
set(HK_CHIP_LD ${PROJECT_SOURCE_DIR}/platform/stm32/startup/stm32f405.ld)
set(CMAKE_CXX_LINK_GROUP_USING_RESCAN "LINKER:--start-group" "LINKER:--end-group")
set(CMAKE_CXX_LINK_GROUP_USING_RESCAN_SUPPORTED TRUE)
find_program(HK_OBJCOPY arm-none-eabi-objcopy REQUIRED)

function(hk_add_chip_image name)
  cmake_parse_arguments(IMG "" "" "DEFINITIONS;SOURCES" ${ARGN})
  set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_image.cpp)
  file(WRITE ${stub} "// ${name}: the firmware libraries make the whole image.\n")
  add_executable(${name} ${stub} ${IMG_SOURCES})
  set_target_properties(${name} PROPERTIES SUFFIX .elf LINK_DEPENDS ${HK_CHIP_LD})
  target_link_libraries(${name} PRIVATE hk_firmware_flags)
  if(IMG_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${IMG_DEFINITIONS})
  endif()
  hk_link_firmware(${name})
  target_link_options(${name} PRIVATE
    -nostartfiles --specs=nano.specs --specs=nosys.specs
    -T${HK_CHIP_LD} -Wl,--gc-sections -Wl,--no-warn-rwx-segments
    "LINKER:--wrap=_malloc_r,--wrap=_calloc_r,--wrap=_free_r,--wrap=_realloc_r"
    -Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${HK_OBJCOPY} -O binary $<TARGET_FILE:${name}> ${CMAKE_CURRENT_BINARY_DIR}/${name}.bin
    VERBATIM)
endfunction()

# The size table of the linked image, printed by make test, after the
# check that the board's start-up hooks and fault and switch handlers, not
# the start-up code's weak defaults, are in it.
function(hk_add_image_size_report name)
  add_custom_target(image_size ALL
    COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/check_image_symbols.py --elf $<TARGET_FILE:${name}>
            main __early_init __late_init HardFault_Handler UsageFault_Handler
            MemManage_Handler PendSV_Handler TIM4_IRQHandler
    COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/image_size.py
            --elf $<TARGET_FILE:${name}> --map ${CMAKE_CURRENT_BINARY_DIR}/${name}.map
            --size ${CMAKE_SIZE} --root ${PROJECT_SOURCE_DIR} --out ${PROJECT_BINARY_DIR}/size.txt
    DEPENDS ${name}
    COMMENT "Size of the linked firmware image"
    VERBATIM)
endfunction()

# The emulated-board images and the start sector's stand-in that jumps to
# them, for QEMU's netduinoplus2: halvark-emu (the firmware, booted by
# tests/chip/run_boot) and hk_kernel_tests (the kernel tests on the
# emulated core, tests/chip/run_kernel_tests).
set(HK_EMULATOR_SOURCES
  ${PROJECT_SOURCE_DIR}/board_port/emulator/HK_EmulatorBoard.cpp
  ${PROJECT_SOURCE_DIR}/board_port/emulator/HK_EmulatorFlash.cpp)

# NAME-flash.bin: the flash as the board holds it: the start sector, the
# two storage sectors erased (0xFF), then the image at 0x08010000.
function(hk_add_emulator_flash name)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${name}-flash.bin
    COMMAND cat ${PROJECT_BINARY_DIR}/start_stub.bin ${PROJECT_BINARY_DIR}/${name}.bin
            > ${PROJECT_BINARY_DIR}/${name}-flash.bin
    DEPENDS start_stub ${PROJECT_BINARY_DIR}/start_stub.bin ${name}
    VERBATIM)
  add_custom_target(${name}_flash ALL DEPENDS ${PROJECT_BINARY_DIR}/${name}-flash.bin)
endfunction()

function(hk_add_emulator_images)
  set(stub_ld ${PROJECT_SOURCE_DIR}/tests/chip/start_stub.ld)
  set(stub_src ${PROJECT_SOURCE_DIR}/tests/chip/start_stub.S)
  add_executable(start_stub ${stub_src})
  set_target_properties(start_stub PROPERTIES SUFFIX .elf LINK_DEPENDS ${stub_ld})
  set_source_files_properties(${stub_src} PROPERTIES
    LANGUAGE C COMPILE_OPTIONS "-x;assembler-with-cpp")
  target_link_options(start_stub PRIVATE -nostdlib -nostartfiles -T${stub_ld})
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/start_stub.bin
    COMMAND ${HK_OBJCOPY} -O binary --gap-fill 0xFF --pad-to 0x08010000
            $<TARGET_FILE:start_stub> ${PROJECT_BINARY_DIR}/start_stub.bin
    DEPENDS start_stub
    VERBATIM)

  hk_add_chip_image(halvark-emu DEFINITIONS HK_BOARD_EMULATOR=1 SOURCES ${HK_EMULATOR_SOURCES})
  hk_add_emulator_flash(halvark-emu)

  # The kernel tests: the host's kernel test programs that need no host
  # controls, and the chip's own, with a GoogleTest stand-in (tests/chip/shim).
  set(kernel_tests
    ${PROJECT_SOURCE_DIR}/tests/chip/HK_ChipTestMain.cpp
    ${PROJECT_SOURCE_DIR}/tests/chip/kernel/test_kernel_on_chip.cpp
    ${PROJECT_SOURCE_DIR}/tests/platform/kernel/test_mutex.cpp
    ${PROJECT_SOURCE_DIR}/tests/platform/kernel/test_heap_memory.cpp)
  hk_add_chip_image(hk_kernel_tests DEFINITIONS HK_BOARD_EMULATOR=1
    SOURCES ${HK_EMULATOR_SOURCES} ${kernel_tests})
  target_include_directories(hk_kernel_tests BEFORE PRIVATE ${PROJECT_SOURCE_DIR}/tests/chip/shim)
  hk_add_emulator_flash(hk_kernel_tests)
endfunction()
