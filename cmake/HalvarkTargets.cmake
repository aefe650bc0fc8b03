# Helpers shared by every directory's CMakeLists.txt.
#
# hk_firmware_library(NAME [EXCLUDE_HOST_ONLY])
#   Builds every .c/.cpp below the current directory into the static library
#   NAME, with the firmware's compile flags. Sources in a directory named
#   "host" are host-only (they use host threads, sockets or files) and are
#   left out of the arm build. A directory with no sources yet still gives
#   a (empty) static library, so later work only adds files.
# hk_link_firmware(TARGET)
#   Links TARGET against every firmware library, resolving the references
#   the libraries make to each other in any order.

option(HK_SANITIZE "Build the host tree with AddressSanitizer and UBSan" ON)

# Include roots: sources include each other from the repository root
# ("hal/HK_HAL.hpp"); generated code lands under build/generated.
add_library(hk_includes INTERFACE)
target_include_directories(hk_includes INTERFACE
  ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)

add_library(hk_firmware_flags INTERFACE)
target_link_libraries(hk_firmware_flags INTERFACE hk_includes)
target_compile_options(hk_firmware_flags INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>
  -Wall -Wextra -Wdouble-promotion -Werror)
if(HK_TARGET STREQUAL "arm")
  target_compile_options(hk_firmware_flags INTERFACE
    -Os -ffunction-sections -fdata-sections)
  target_compile_definitions(hk_firmware_flags INTERFACE HK_TARGET_ARM=1)
else()
  target_compile_definitions(hk_firmware_flags INTERFACE HK_TARGET_HOST=1)
endif()

# Host-wide flags: everything in the host build (GoogleTest included) is
# built the same way so the sanitizers see one consistent world.
# The sanitized tree favours checking over speed; the unsanitized one (the
# benchmark tree) is optimised as the chip's build would be.
if(HK_TARGET STREQUAL "host")
  if(HK_SANITIZE)
    add_compile_options(-O1 -g -fno-omit-frame-pointer)
  else()
    add_compile_options(-O2 -g)
  endif()
  if(HK_SANITIZE)
    # The vptr check needs RTTI, which firmware code is built without.
    add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  else()
    # The optimised tree is position-dependent: i386 position-independent
    # code reaches every global through a PC thunk, which cost halvark-sim
    # a quarter of its time. The text goes to 0xB0000000, outside every
    # range of the chip's memory map (the default, 0x08048000, lies in the
    # chip's flash; that is why the toolchain asks for PIE).
    set(CMAKE_POSITION_INDEPENDENT_CODE OFF)
    add_compile_options(-fno-pie)
    add_link_options(-no-pie -Wl,-Ttext-segment=0xB0000000)
  endif()
endif()

set_property(GLOBAL PROPERTY HK_LIBRARIES "")

function(hk_firmware_library name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(HK_TARGET STREQUAL "arm")
    list(FILTER sources EXCLUDE REGEX "/host/")
  endif()
  if(NOT sources)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "// ${name} has no sources yet.\n")
    set(sources ${stub})
  endif()
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC hk_firmware_flags)
  set_property(GLOBAL APPEND PROPERTY HK_LIBRARIES ${name})
endfunction()

function(hk_link_firmware target)
  get_property(libs GLOBAL PROPERTY HK_LIBRARIES)
  list(JOIN libs "," joined)
  target_link_libraries(${target} PRIVATE hk_includes
    "$<LINK_GROUP:RESCAN,${joined}>")
endfunction()

# The arm build's size table: text, data and bss of each firmware library
# and their total, against the flash the firmware image may occupy.
function(hk_add_size_report)
  get_property(libs GLOBAL PROPERTY HK_LIBRARIES)
  set(args "")
  foreach(lib IN LISTS libs)
    list(APPEND args "${lib}=$<TARGET_FILE:${lib}>")
  endforeach()
  add_custom_target(size ALL
    COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/size_table.py
            --size ${CMAKE_SIZE} --out ${PROJECT_BINARY_DIR}/size.txt ${args}
    DEPENDS ${libs}
    COMMENT "Firmware size on the Cortex-M4F"
    VERBATIM)
endfunction()
