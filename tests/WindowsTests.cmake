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

# The libraries a test loads, as Wine finds them: the toolchain's, the compiler's runtime.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-libgcc-file-name
    OUTPUT_VARIABLE pelmora_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(pelmora_gcc_dir "${pelmora_libgcc}" DIRECTORY)
# Windows separates the folders with ";", which a CMake list would take for its own.
# Wine keeps this system's QT_ variables from Windows programs (they would confuse a
# Windows Qt) and hands on WINEQT_ ones without the prefix. QtTest writes to the
# debugger rather than to its output when no console window is attached, which under
# Wine is never, unless told to log to the error output.
set(PELMORA_WINE_ENVIRONMENT
    "WINEPATH=Z:${PELMORA_WINDOWS_PREFIX}/bin\\;Z:${pelmora_gcc_dir}\\;Z:/usr/x86_64-w64-mingw32/lib"
    "WINEQT_PLUGIN_PATH=Z:${PELMORA_WINDOWS_PREFIX}/plugins"
    "WINEQT_FORCE_STDERR_LOGGING=1")

pelmora_add_test(tst_args SOURCES core/tst_args.cpp)
pelmora_add_test_helper(log_writer SOURCES core/log_writer.cpp LIBS pelmora_base BESIDE tst_log)
pelmora_add_test(tst_log SOURCES core/tst_log.cpp HELPERS log_writer)
pelmora_add_test(tst_urlreq SOURCES net/tst_urlreq.cpp)
pelmora_add_test(tst_md5digest SOURCES updater/tst_md5digest.cpp)
pelmora_add_test(tst_getzip SOURCES updater/tst_getzip.cpp)
pelmora_add_test(tst_fileversion SOURCES updater/tst_fileversion.cpp
    updater/PeImageBuilder.h updater/PeImageBuilder.cpp)
pelmora_add_test(tst_payload SOURCES net/tst_payload.cpp)
pelmora_add_test(tst_xstyledialog SOURCES login/tst_xstyledialog.cpp LIBS pelmora_gui)
pelmora_add_test(tst_authtimeoutdialog SOURCES login/tst_authtimeoutdialog.cpp LIBS pelmora_gui)
pelmora_add_test(tst_resources SOURCES resources/tst_resources.cpp LIBS pelmora_gui)
pelmora_add_test(tst_pelmoradat SOURCES resources/tst_pelmoradat.cpp LIBS Qt5::Gui HELPERS pelmora-dat)
# tst_processstarter is left out: its failures table holds this system's numbers (5 for
# a file it may not run, where Windows refuses with 11). The Windows numbers are
# checked by tests/platform/run-windows-checks.
pelmora_add_test(tst_pelmoracfg SOURCES tools/tst_pelmoracfg.cpp HELPERS pelmora-cfg)
pelmora_add_test(tst_settings SOURCES core/tst_settings.cpp)
# tst_workerpool is left out: its names-leading-out case makes a named pipe (mkfifo).
pelmora_add_test(tst_manifest SOURCES updater/tst_manifest.cpp)
# tst_splash is left out: it starts an X compositing manager (xcompmgr) to show its
# see-through corners; the journey takes the Windows splash's screenshot.
# tst_filemover is left out: it makes its failures with this system's means (a folder on
# another file system for a move that cannot be a rename, modes that refuse a copy).
pelmora_add_test(tst_manifestfetch SOURCES updater/tst_manifestfetch.cpp)
pelmora_add_test(tst_chunkformat SOURCES core/tst_chunkformat.cpp)
pelmora_add_test(tst_chunkedbuild SOURCES updater/tst_chunkedbuild.cpp)
pelmora_add_test(tst_parallelfor SOURCES updater/tst_parallelfor.cpp)
pelmora_add_test(tst_heaptuning SOURCES platform/tst_heaptuning.cpp)
