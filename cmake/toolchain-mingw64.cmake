# Build for 64-bit Windows with mingw-w64: cross from Debian, or on Windows itself in MSYS2's MINGW64
# environment (the Windows CI workflow). The posix thread model gives std::thread and std::mutex; the
# C++ runtime and winpthread are linked statically so the executable needs no mingw DLL.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# Static libraries that the distribution does not provide as such (yaml-cpp, GoogleTest): on Debian
# scripts/setup-mingw-libs.sh builds them into this prefix; on Windows the CI workflow does.
if(NOT DEFINED ORVANTIS_MINGW_PREFIX)
  if(DEFINED ENV{ORVANTIS_MINGW_PREFIX})
    set(ORVANTIS_MINGW_PREFIX $ENV{ORVANTIS_MINGW_PREFIX})
  elseif(NOT CMAKE_HOST_WIN32)
    set(ORVANTIS_MINGW_PREFIX /opt/orvantis-mingw)
  endif()
endif()
set(ORVANTIS_MINGW_PREFIX "${ORVANTIS_MINGW_PREFIX}" CACHE PATH "Prefix of the mingw-built libraries")

if(CMAKE_HOST_WIN32)
  # MSYS2's own mingw-w64 g++ (posix threads) from the PATH; that prefix first, then MSYS2's packages.
  set(CMAKE_C_COMPILER gcc)
  set(CMAKE_CXX_COMPILER g++)
  set(CMAKE_RC_COMPILER windres)
  list(PREPEND CMAKE_PREFIX_PATH ${ORVANTIS_MINGW_PREFIX})
else()
  set(ORV_MINGW_TRIPLE x86_64-w64-mingw32)
  set(CMAKE_C_COMPILER ${ORV_MINGW_TRIPLE}-gcc-posix)
  set(CMAKE_CXX_COMPILER ${ORV_MINGW_TRIPLE}-g++-posix)
  set(CMAKE_RC_COMPILER ${ORV_MINGW_TRIPLE}-windres)
  set(CMAKE_AR ${ORV_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
  set(CMAKE_RANLIB ${ORV_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

  # Only the mingw sysroot and that prefix are searched: nothing of the Linux /usr may leak in (the
  # prefix also carries Debian's header-only nlohmann-json under a config of its own).
  set(CMAKE_FIND_ROOT_PATH /usr/${ORV_MINGW_TRIPLE} ${ORVANTIS_MINGW_PREFIX})
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
endif()

# GCC 12 reports false -Wrestrict overlaps inside std::string concatenation when optimising (GCC bug
# 105651); with -Werror that would break ordinary code.
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# zlib comes as a DLL and as an archive: take the archive, the executable must not need any DLL beside it.
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Windows 10 API level: GetDpiForWindow, DWM dark title bar, PROC_THREAD_ATTRIBUTE_HANDLE_LIST.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)

# Test executables run under wine, in a prefix of the build tree (created on first use, headless), through
# scripts/wine-test-run.sh: as scripts/test-windows.sh runs them, so that ctest works on its own.
find_program(ORV_WINE wine)
if(ORV_WINE AND NOT CMAKE_HOST_WIN32)
  set(ORV_WINEPREFIX ${CMAKE_SOURCE_DIR}/build/wineprefix CACHE PATH "Wine prefix for the Windows tests")
  set(CMAKE_CROSSCOMPILING_EMULATOR /bin/bash ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-test-run.sh ${ORV_WINEPREFIX})
endif()
