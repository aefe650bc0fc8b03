# hk_mavlink_generate(OUT_DIR <dir> OUTPUTS <var>)
#   Adds the build step that runs tools/mavlink_generate.py over the
#   definitions next to this file (autopilot.xml and what it includes) into
#   <dir>, and sets <var> to the files it writes. Used by the firmware build
#   (platform/mavlink/CMakeLists.txt) and by the fuzz build (fuzz/).
set(HK_MAVLINK_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})

function(hk_mavlink_generate)
  cmake_parse_arguments(arg "" "OUT_DIR;OUTPUTS" "" ${ARGN})
  set(generator ${HK_MAVLINK_SOURCE_DIR}/../../tools/mavlink_generate.py)
  set(definitions ${HK_MAVLINK_SOURCE_DIR}/definitions)
  file(GLOB xml CONFIGURE_DEPENDS ${definitions}/*.xml)
  set(outputs
    ${arg_OUT_DIR}/HK_MAVLinkEnums.hpp
    ${arg_OUT_DIR}/HK_MAVLinkMessages.hpp
    ${arg_OUT_DIR}/HK_MAVLinkMessageTable.cpp
    ${arg_OUT_DIR}/HK_MAVLinkCatalog.hpp)
  foreach(file IN LISTS xml)
    get_filename_component(stem ${file} NAME_WE)
    list(APPEND outputs ${arg_OUT_DIR}/HK_MAVLinkMessages_${stem}.hpp)
  endforeach()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND Python3::Interpreter ${generator}
            --definitions ${definitions} --root autopilot.xml --out ${arg_OUT_DIR}
    DEPENDS ${generator} ${xml}
    COMMENT "Generating the MAVLink message code"
    VERBATIM)
  set(${arg_OUTPUTS} ${outputs} PARENT_SCOPE)
endfunction()
