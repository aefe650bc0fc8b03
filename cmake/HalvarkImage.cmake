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

# The size table of the linked image, printed by make test.
function(hk_add_image_size_report name)
  add_custom_target(image_size ALL
    COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/image_size.py
            --elf $<TARGET_FILE:${name}> --map ${CMAKE_CURRENT_BINARY_DIR}/${name}.map
            --size ${CMAKE_SIZE} --root ${PROJECT_SOURCE_DIR} --out ${PROJECT_BINARY_DIR}/size.txt
    DEPENDS ${name}
    COMMENT "Size of the linked firmware image"
    VERBATIM)
endfunction()

# The emulated-board image and the start sector's stand-in that jumps to
# it, for the boot test on QEMU's netduinoplus2 (tests/chip/run_boot).
function(hk_add_emulator_image)
  hk_add_chip_image(halvark-emu
    DEFINITIONS HK_BOARD_EMULATOR=1
    SOURCES ${PROJECT_SOURCE_DIR}/board_port/emulator/HK_EmulatorBoard.cpp
            ${PROJECT_SOURCE_DIR}/board_port/emulator/HK_EmulatorFlash.cpp)
  set(stub_ld ${PROJECT_SOURCE_DIR}/tests/chip/start_stub.ld)
  add_executable(start_stub ${PROJECT_SOURCE_DIR}/tests/chip/start_stub.S)
  set_target_properties(start_stub PROPERTIES SUFFIX .elf LINK_DEPENDS ${stub_ld})
  set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/chip/start_stub.S PROPERTIES
    LANGUAGE C COMPILE_OPTIONS "-x;assembler-with-cpp")
  target_link_options(start_stub PRIVATE -nostdlib -nostartfiles -T${stub_ld})
  # The flash as the board holds it: the start sector, the two storage
  # sectors erased (0xFF), then the image at 0x08010000.
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/halvark-emu-flash.bin
    COMMAND ${HK_OBJCOPY} -O binary --gap-fill 0xFF --pad-to 0x08010000
            $<TARGET_FILE:start_stub> ${PROJECT_BINARY_DIR}/start_stub.bin
    COMMAND cat ${PROJECT_BINARY_DIR}/start_stub.bin ${PROJECT_BINARY_DIR}/halvark-emu.bin
            > ${PROJECT_BINARY_DIR}/halvark-emu-flash.bin
    DEPENDS start_stub halvark-emu
    VERBATIM)
  add_custom_target(emulator_flash ALL DEPENDS ${PROJECT_BINARY_DIR}/halvark-emu-flash.bin)
endfunction()
