# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 toolchain (the
# POSIX-threads flavour, whose libstdc++ has std::thread and <expected>).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DTOLVAREN_WINDOWS_DEPS=<prefix> ...
# TOLVAREN_WINDOWS_DEPS is the install prefix that scripts/build-windows-deps.sh
# fills with the libraries; libraries and pkg-config files are looked up there
# and in the toolchain's own folder only, never among the machine's Linux ones.
# Test programs run through Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TOLVAREN_MINGW x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TOLVAREN_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOLVAREN_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TOLVAREN_MINGW}-windres)
set(CMAKE_AR ${TOLVAREN_MINGW}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TOLVAREN_MINGW}-ranlib CACHE FILEPATH "")

# Passed on to the compile checks CMake runs in its own sub-projects.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLVAREN_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${TOLVAREN_MINGW})
if(TOLVAREN_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${TOLVAREN_WINDOWS_DEPS})
  list(PREPEND CMAKE_PREFIX_PATH ${TOLVAREN_WINDOWS_DEPS})
  set(ENV{PKG_CONFIG_LIBDIR} ${TOLVAREN_WINDOWS_DEPS}/lib/pkgconfig:/usr/${TOLVAREN_MINGW}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Every library is static: pkg-config must also name what they link, and
# Debian's MinGW zlib offers both kinds.
set(PKG_CONFIG_ARGN --static)
set(ZLIB_USE_STATIC_LIBS ON)

# Self-contained programs: the C and C++ runtimes and winpthreads linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Windows programs built here (test discovery, the tests) run through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
