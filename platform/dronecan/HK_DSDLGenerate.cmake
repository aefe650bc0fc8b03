# hk_dsdl_generate(OUT_DIR <dir> OUTPUTS <var>)
#   Adds the build step that runs tools/dsdl_generate.py over the DroneCAN
#   definitions next to this file into <dir>/dronecan, and sets <var> to the
#   files it writes. Used by the firmware build (platform/dronecan/) and by
#   the fuzz build (fuzz/).
set(HK_DSDL_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})

function(hk_dsdl_generate)
  cmake_parse_arguments(arg "" "OUT_DIR;OUTPUTS" "" ${ARGN})
  set(generator ${HK_DSDL_SOURCE_DIR}/../../tools/dsdl_generate.py)
  set(definitions ${HK_DSDL_SOURCE_DIR}/definitions)
  file(GLOB_RECURSE dsdl CONFIGURE_DEPENDS ${definitions}/*.uavcan)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  # The header list comes from the generator itself, so the build and the
  # generator never disagree on file names.
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${generator} --definitions ${definitions} --list
    OUTPUT_VARIABLE listed RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "tools/dsdl_generate.py failed on ${definitions}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${generator})
  string(REPLACE "\n" ";" listed "${listed}")
  set(outputs ${arg_OUT_DIR}/dronecan/HK_DSDLTable.hpp)
  foreach(header IN LISTS listed)
    if(header)
      list(APPEND outputs ${arg_OUT_DIR}/${header})
    endif()
  endforeach()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND Python3::Interpreter ${generator} --definitions ${definitions} --out ${arg_OUT_DIR}
    DEPENDS ${generator} ${dsdl} ${definitions}/signatures.txt
    COMMENT "Generating the DroneCAN data type records"
    VERBATIM)
  set(${arg_OUTPUTS} ${outputs} PARENT_SCOPE)
endfunction()
