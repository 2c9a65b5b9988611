# Cross-builds vxmend for 64-bit Windows with MinGW-w64 (posix threads) from
# Linux. Debian: apt-get install g++-mingw-w64-x86-64-posix (and wine to run
# the tests):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_PREFIX}-windres)

# Libraries and headers from the cross toolchain only, programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ runtime, libgcc and winpthread linked in, so that vxmend.exe (and
# the test programs) run without any MinGW DLL beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests and test listing run the .exe files through wine.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(VXMEND_WINE NAMES wine wine64)
  if(VXMEND_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VXMEND_WINE})
  endif()
endif()
