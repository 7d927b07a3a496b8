# The tests that run as Windows programs under Wine: those whose fixtures are files,
# child programs and loopback servers. The rest stand on this system's own fixtures
# (private X servers, other users, System V segments, a session bus, the Python
# service) and stay in the Linux suite; the Windows side of every platform facility
# has its own check program (tests/platform/run-windows-checks) and the whole launcher
# its journey (scripts/windows-journey).
#
# CTest starts each under Wine (the toolchain file's cross-compiling emulator) with the
# toolchain's libraries on the Windows search path. scripts/test-windows gives the run
# a Wine prefix and a display of its own.

add_library(pelmora_test_support STATIC
    support/LogFile.h support/LogFile.cpp
    support/ScratchWorkingDir.h support/ScratchWorkingDir.cpp
    support/HttpTestServer.h support/HttpTestServer.cpp)
target_link_libraries(pelmora_test_support PUBLIC pelmora_base Qt5::Test)
target_include_directories(pelmora_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

# The libraries a test loads, as Wine finds them: the toolchain's, the compiler's runtime.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-libgcc-file-name
    OUTPUT_VARIABLE pelmora_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(pelmora_gcc_dir "${pelmora_libgcc}" DIRECTORY)
# Windows separates the folders with ";", which a CMake list would take for its own.
set(pelmora_wine_path "Z:${PELMORA_WINDOWS_PREFIX}/bin\\;Z:${pelmora_gcc_dir}\\;Z:/usr/x86_64-w64-mingw32/lib")

function(pelmora_add_test_helper name)
    cmake_parse_arguments(ARG "" "BESIDE" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    if(ARG_BESIDE)
        set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${ARG_BESIDE})
    endif()
endfunction()

# pelmora_add_windows_test(<name> SOURCES <files...> [LIBS ...] [HELPERS ...])
function(pelmora_add_windows_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;HELPERS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE pelmora_test_support ${ARG_LIBS})
    foreach(helper IN LISTS ARG_HELPERS)
        add_dependencies(${name} ${helper})
        string(MAKE_C_IDENTIFIER "${helper}" macro)
        string(TOUPPER "${macro}" macro)
        target_compile_definitions(${name} PRIVATE ${macro}_PATH="$<TARGET_FILE:${helper}>")
    endforeach()
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${name})
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300
        ENVIRONMENT "WINEPATH=${pelmora_wine_path};QT_PLUGIN_PATH=Z:${PELMORA_WINDOWS_PREFIX}/plugins")
endfunction()

pelmora_add_windows_test(tst_args SOURCES core/tst_args.cpp)
# tst_log is left out: two of its cases assume this system's "\n" on the error output
# and an unwritable file made with chmod. Its case of two processes appending at once
# passes under Wine (built by hand: it found lines lost before AppendFile).
pelmora_add_windows_test(tst_urlreq SOURCES net/tst_urlreq.cpp)
pelmora_add_windows_test(tst_md5digest SOURCES updater/tst_md5digest.cpp)
pelmora_add_windows_test(tst_getzip SOURCES updater/tst_getzip.cpp)
pelmora_add_windows_test(tst_fileversion SOURCES updater/tst_fileversion.cpp
    updater/PeImageBuilder.h updater/PeImageBuilder.cpp)
