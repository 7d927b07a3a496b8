# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (POSIX thread model)
# against the libraries that scripts/windows-toolchain builds.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DPELMORA_WINDOWS_PREFIX="$(scripts/windows-toolchain --prefix)"
#
# The prefix may come from the environment variable of the same name instead. Test
# programs run under Wine, as CMake's cross-compiling emulator.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PELMORA_MINGW_TRIPLE x86_64-w64-mingw32)
# The -posix compilers by their own names: the win32 thread model has no std::thread
# or std::mutex, and the alternatives could point at it.
set(CMAKE_C_COMPILER ${PELMORA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELMORA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PELMORA_MINGW_TRIPLE}-windres)

if(NOT PELMORA_WINDOWS_PREFIX AND DEFINED ENV{PELMORA_WINDOWS_PREFIX})
    set(PELMORA_WINDOWS_PREFIX "$ENV{PELMORA_WINDOWS_PREFIX}")
endif()
set(PELMORA_WINDOWS_PREFIX "${PELMORA_WINDOWS_PREFIX}" CACHE PATH
    "The Windows libraries built by scripts/windows-toolchain (its --prefix)")
# try_compile() projects read this file again and must see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PELMORA_WINDOWS_PREFIX)

# Libraries, headers and CMake packages come only from the Windows side: the
# toolchain's prefix and Debian's mingw-w64 files (zlib); programs (moc, rcc, uic
# built for this machine by the Qt build) from this machine.
set(CMAKE_FIND_ROOT_PATH ${PELMORA_WINDOWS_PREFIX} /usr/${PELMORA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must not answer with this machine's libraries.
if(PELMORA_WINDOWS_PREFIX)
    set(ENV{PKG_CONFIG_LIBDIR} "${PELMORA_WINDOWS_PREFIX}/lib/pkgconfig")
    set(ENV{PKG_CONFIG_PATH} "")
endif()

# Debian 12 has no wine64 on PATH; wine starts 64-bit programs itself.
find_program(PELMORA_WINE NAMES wine wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(PELMORA_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${PELMORA_WINE})
endif()
