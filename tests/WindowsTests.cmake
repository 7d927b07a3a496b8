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
set(PELMORA_WINE_ENVIRONMENT
    "WINEPATH=Z:${PELMORA_WINDOWS_PREFIX}/bin\\;Z:${pelmora_gcc_dir}\\;Z:/usr/x86_64-w64-mingw32/lib"
    "QT_PLUGIN_PATH=Z:${PELMORA_WINDOWS_PREFIX}/plugins")

pelmora_add_test(tst_args SOURCES core/tst_args.cpp)
# tst_log is left out: two of its cases assume this system's "\n" on the error output
# and an unwritable file made with chmod. Its case of two processes appending at once
# passes under Wine (built by hand: it found lines lost before AppendFile).
pelmora_add_test(tst_urlreq SOURCES net/tst_urlreq.cpp)
pelmora_add_test(tst_md5digest SOURCES updater/tst_md5digest.cpp)
pelmora_add_test(tst_getzip SOURCES updater/tst_getzip.cpp)
pelmora_add_test(tst_fileversion SOURCES updater/tst_fileversion.cpp
    updater/PeImageBuilder.h updater/PeImageBuilder.cpp)
