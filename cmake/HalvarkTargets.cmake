# Helpers shared by every directory's CMakeLists.txt.
#
# hk_firmware_library(NAME)
#   Builds every .c/.cpp below the current directory into the static library
#   NAME (hk_<dir>), with the firmware's compile flags. Sources in a
#   directory named "host" are host-only (they use host threads, sockets or
#   files) and are left out of the arm build. A directory with no sources
#   yet still gives a (empty) static library, so later work only adds files.
#   The library sees and links only the directories below it
#   (HK_BELOW_<dir>, see "Layering" below).
# hk_link_firmware(TARGET)
#   Links TARGET against every firmware library, resolving the references
#   the libraries make to each other in any order.

option(HK_SANITIZE "Build the host tree with AddressSanitizer and UBSan" ON)

# Include roots: sources include each other from the repository root
# ("hal/HK_HAL.hpp"); generated code lands under build/generated. This whole
# root is for what sits above the firmware (the simulator, tests and
# benchmarks); each firmware library gets a root of its own (see Layering).
add_library(hk_includes INTERFACE)
target_include_directories(hk_includes INTERFACE
  ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)

# The firmware's compile flags alone, and with the whole include root.
add_library(hk_firmware_options INTERFACE)
target_compile_options(hk_firmware_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>
  -Wall -Wextra -Wdouble-promotion -Werror)
if(HK_TARGET STREQUAL "arm")
  target_compile_options(hk_firmware_options INTERFACE
    -Os -ffunction-sections -fdata-sections)
  target_compile_definitions(hk_firmware_options INTERFACE HK_TARGET_ARM=1)
else()
  target_compile_definitions(hk_firmware_options INTERFACE HK_TARGET_HOST=1)
endif()
add_library(hk_firmware_flags INTERFACE)
target_link_libraries(hk_firmware_flags INTERFACE hk_firmware_options hk_includes)

# Layering. Each firmware directory depends only on those below it; the
# table HK_BELOW_<dir> (top-level CMakeLists.txt) names the directories a
# directory may use directly, and what they may use is open to it as well.
# The build enforces the table rather than a review: a library is compiled
# against an include root of its own, build/include-roots/<dir>, holding one
# symbolic link per directory it may use (and <dir>-generated for their
# generated code), and not against the repository root. A wrong-way include,
# directly or through a header of a lower directory, is then "No such file
# or directory" at the offending line, found by the compiler's own search,
# in both trees and with every compiler. A script scanning include lines
# instead would have to reproduce that search (angle brackets, includes
# named by macros, the includer's own directory) and would be one more step
# a build could skip. The one way around it is a relative include
# ("../core/..."), which the house style does not use: includes name their
# directory from the repository root. Each library also links exactly the
# libraries below it, so the link order follows the layers; programs still
# link all libraries as one rescanned group (hk_link_firmware), because the
# platform stand-ins call back into the board by name at link time only
# (the FAT layer's disk and buffer callbacks, disk_read and ff_memalloc).
# Generated directories that belong to a library besides build/generated/<dir>.
set(HK_GENERATED_platform mavlink dronecan)

function(hk_layers_below dir out)
  if(NOT DEFINED HK_BELOW_${dir})
    message(FATAL_ERROR "No layer given for ${dir}: add HK_BELOW_${dir} to CMakeLists.txt")
  endif()
  set(all "")
  set(pending ${HK_BELOW_${dir}})
  while(pending)
    list(POP_FRONT pending d)
    if(NOT d IN_LIST all)
      list(APPEND all ${d})
      list(APPEND pending ${HK_BELOW_${d}})
    endif()
  endwhile()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

function(hk_layer_include_root name dir)
  hk_layers_below(${dir} below)
  set(root ${PROJECT_BINARY_DIR}/include-roots/${dir})
  set(groot ${PROJECT_BINARY_DIR}/include-roots/${dir}-generated)
  file(REMOVE_RECURSE ${root} ${groot})
  file(MAKE_DIRECTORY ${root} ${groot})
  foreach(d IN LISTS dir below)
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${d} ${root}/${d} SYMBOLIC)
    foreach(g IN ITEMS ${d} ${HK_GENERATED_${d}})
      file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/generated/${g})
      file(CREATE_LINK ${PROJECT_BINARY_DIR}/generated/${g} ${groot}/${g} SYMBOLIC)
    endforeach()
  endforeach()
  target_include_directories(${name} PRIVATE ${root} ${groot})
  foreach(d IN LISTS HK_BELOW_${dir})
    target_link_libraries(${name} PUBLIC hk_${d})
  endforeach()
endfunction()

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
  target_link_libraries(${name} PUBLIC hk_firmware_options)
  string(REGEX REPLACE "^hk_" "" dir ${name})
  hk_layer_include_root(${name} ${dir})
  set_property(GLOBAL APPEND PROPERTY HK_LIBRARIES ${name})
endfunction()

function(hk_link_firmware target)
  get_property(libs GLOBAL PROPERTY HK_LIBRARIES)
  list(JOIN libs "," joined)
  target_link_libraries(${target} PRIVATE hk_includes
    "$<LINK_GROUP:RESCAN,${joined}>")
endfunction()

# CTest entries that keep the layering enforced: each compiles one include
# with exactly a firmware library's include directories and usage
# requirements (an object library built on its own, outside "all"). A
# wrong-way include must fail to build; an allowed one must build, so a
# probe cannot pass because the compile itself is broken. They share one
# lock, as each runs the build tool in this tree.
function(hk_add_layering_probes)
  # name | library directory | header | expected to build
  set(probes
    "board_port_core|board_port|core/param/HK_Param.hpp|NO"
    "board_port_internal_error|board_port|core/internal_error/HK_InternalError.hpp|NO"
    "storage_core|storage|core/internal_error/HK_InternalError.hpp|NO"
    "filesystem_board_port|filesystem|board_port/HK_SDCard.hpp|NO"
    "filesystem_core|filesystem|core/param/HK_Param.hpp|NO"
    "hal_core|hal|core/common/ExpandingString.hpp|NO"
    "core_vehicle|core|vehicle/Trakon.hpp|NO"
    "board_port_filesystem|board_port|filesystem/HK_Filesystem.hpp|YES"
    "core_board_port|core|board_port/BoardSettings.hpp|YES")
  foreach(probe IN LISTS probes)
    string(REPLACE "|" ";" fields "${probe}")
    list(GET fields 0 name)
    list(GET fields 1 dir)
    list(GET fields 2 header)
    list(GET fields 3 builds)
    set(src ${PROJECT_BINARY_DIR}/layering-probes/${name}.cpp)
    file(CONFIGURE OUTPUT ${src} CONTENT "#include \"${header}\"\n")
    set(target hk_layering_probe_${name})
    add_library(${target} OBJECT EXCLUDE_FROM_ALL ${src})
    target_include_directories(${target} PRIVATE
      $<TARGET_PROPERTY:hk_${dir},INCLUDE_DIRECTORIES>)
    target_link_libraries(${target} PRIVATE hk_${dir})
    add_test(NAME build/layering_${name}
             COMMAND ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR} --target ${target})
    if(builds)
      set(will_fail OFF)
    else()
      set(will_fail ON)
    endif()
    set_tests_properties(build/layering_${name} PROPERTIES
      WILL_FAIL ${will_fail} RESOURCE_LOCK hk_build_tree TIMEOUT 120)
  endforeach()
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
