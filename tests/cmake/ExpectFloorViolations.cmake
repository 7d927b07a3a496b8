# Runs the floor check on a tree and expects exactly the violations its files plant:
# core/Helper.cpp reaching up into login/, and net/Request.cpp climbing out by "../".
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/PelmoraFloors.cmake)
pelmora_floor_violations("${PELMORA_FLOORS_ROOT}" violations)
list(LENGTH violations count)
list(JOIN violations "\n  " text)
if(NOT count EQUAL EXPECTED_VIOLATIONS)
    message(FATAL_ERROR "expected ${EXPECTED_VIOLATIONS} violations, found ${count}:\n  ${text}")
endif()
foreach(expected "core/Helper.cpp: includes \"login/Window.h\"" "net/Request.cpp: includes \"../handover/Record.h\"")
    string(FIND "${text}" "${expected}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "not reported: ${expected}\nreported:\n  ${text}")
    endif()
endforeach()
# The same tree through the script entry point ends in an error, as a build would.
execute_process(COMMAND ${CMAKE_COMMAND} -DPELMORA_FLOORS_ROOT=${PELMORA_FLOORS_ROOT}
        -P ${CMAKE_CURRENT_LIST_DIR}/../../cmake/PelmoraFloors.cmake
    RESULT_VARIABLE result ERROR_VARIABLE output)
if(result EQUAL 0 OR NOT output MATCHES "Includes that reach the wrong floor")
    message(FATAL_ERROR "the check let the tree pass (exit ${result}):\n${output}")
endif()
