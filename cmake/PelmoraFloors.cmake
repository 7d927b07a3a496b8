# The floors of the house: which folder's code may include which other folder's
# headers. A folder stands on the floors it names; nothing includes upwards or
# sideways, so no folder's change can ripple down and no circle can form.
# docs/ARCHITECTURE.md draws the same table.
#
# Used two ways:
#   include(cmake/PelmoraFloors.cmake) then pelmora_check_floors(<source dir>)
#       checks at configure time and adds the target pelmora_floors, which checks
#       again whenever a source changes, before any library is compiled;
#   cmake -DPELMORA_FLOORS_ROOT=<dir> -P cmake/PelmoraFloors.cmake
#       checks one tree (what that target runs, and what the test of the rule runs
#       on a tree with a forbidden include).

set(PELMORA_FLOOR_NAMES platform resources core net handover telemetry updater login app tools)

set(PELMORA_FLOOR_platform "")
set(PELMORA_FLOOR_resources "")
set(PELMORA_FLOOR_core platform)
set(PELMORA_FLOOR_net core platform)
set(PELMORA_FLOOR_handover core platform)
set(PELMORA_FLOOR_telemetry net handover core platform)
set(PELMORA_FLOOR_updater telemetry net handover core platform resources)
set(PELMORA_FLOOR_login updater telemetry net handover core platform resources)
set(PELMORA_FLOOR_app login updater telemetry net handover core platform resources)
# Programs for operators and tests use the launcher's shared names and hand-over
# records, never its windows or its run.
set(PELMORA_FLOOR_tools handover net core platform)

set(PELMORA_FLOORS_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

# The files whose includes are checked: the code of every floor (tests may reach all).
function(pelmora_floor_sources root out)
    set(files "")
    foreach(folder IN LISTS PELMORA_FLOOR_NAMES)
        file(GLOB_RECURSE found LIST_DIRECTORIES false
            "${root}/${folder}/*.h" "${root}/${folder}/*.hpp" "${root}/${folder}/*.cpp" "${root}/${folder}/*.in")
        list(APPEND files ${found})
    endforeach()
    set(${out} ${files} PARENT_SCOPE)
endfunction()

# Sets <out> to one line per include that breaks the rule; empty when none does.
function(pelmora_floor_violations root out)
    pelmora_floor_sources("${root}" files)
    set(violations "")
    foreach(file IN LISTS files)
        file(RELATIVE_PATH relative "${root}" "${file}")
        string(REGEX MATCH "^[^/]+" folder "${relative}")
        file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
        foreach(line IN LISTS includes)
            string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\1" target "${line}")
            if(target MATCHES "^\\.\\./")
                # Climbing out of the folder hides which floor a header is on.
                list(APPEND violations "${relative}: includes \"${target}\" by a relative path out of its folder")
                continue()
            endif()
            string(REGEX MATCH "^[^/]+/" first "${target}")
            string(REGEX REPLACE "/$" "" first "${first}")
            if(first STREQUAL "" OR first STREQUAL folder)
                continue()
            endif()
            list(FIND PELMORA_FLOOR_NAMES "${first}" known)
            if(known EQUAL -1)
                continue()
            endif()
            list(FIND PELMORA_FLOOR_${folder} "${first}" allowed)
            if(allowed EQUAL -1)
                list(APPEND violations "${relative}: includes \"${target}\", but ${folder}/ may include only from: ${PELMORA_FLOOR_${folder}}")
            endif()
        endforeach()
    endforeach()
    set(${out} "${violations}" PARENT_SCOPE)
endfunction()

function(pelmora_report_floor_violations violations)
    if(violations)
        list(JOIN violations "\n  " text)
        message(FATAL_ERROR "Includes that reach the wrong floor (see docs/ARCHITECTURE.md):\n  ${text}")
    endif()
endfunction()

function(pelmora_check_floors root)
    pelmora_floor_violations("${root}" violations)
    pelmora_report_floor_violations("${violations}")
    # Again at build time whenever a checked source changes, so an include added
    # after configuring fails the build too.
    pelmora_floor_sources("${root}" files)
    set(stamp "${CMAKE_BINARY_DIR}/floors.checked")
    add_custom_command(OUTPUT "${stamp}"
        COMMAND "${CMAKE_COMMAND}" -DPELMORA_FLOORS_ROOT=${root} -P "${PELMORA_FLOORS_SCRIPT}"
        COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
        DEPENDS ${files} "${PELMORA_FLOORS_SCRIPT}"
        COMMENT "Checking that every include stays on its floor"
        VERBATIM)
    add_custom_target(pelmora_floors DEPENDS "${stamp}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    if(NOT DEFINED PELMORA_FLOORS_ROOT)
        message(FATAL_ERROR "usage: cmake -DPELMORA_FLOORS_ROOT=<source dir> -P ${CMAKE_CURRENT_LIST_FILE}")
    endif()
    pelmora_floor_violations("${PELMORA_FLOORS_ROOT}" violations)
    pelmora_report_floor_violations("${violations}")
    message(STATUS "Every include stays on its floor")
endif()
