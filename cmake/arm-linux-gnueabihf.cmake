# Cross-build for the board (ARMv7, hard float) against a Debian armhf sysroot.
# VANTOR_SYSROOT names the sysroot (scripts/cross makes one); VANTOR_EMULATOR, when set,
# is the command that runs the board's binaries on the build machine (qemu-user), so that
# test discovery and ctest work here too.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# Everything is built by this one compiler: its notes on the GCC 7.1 ABI change are noise.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

if(NOT VANTOR_SYSROOT AND DEFINED ENV{VANTOR_SYSROOT})
  set(VANTOR_SYSROOT "$ENV{VANTOR_SYSROOT}")
endif()
if(NOT VANTOR_SYSROOT)
  message(FATAL_ERROR "set VANTOR_SYSROOT to an armhf sysroot (scripts/cross makes one)")
endif()
set(CMAKE_SYSROOT "${VANTOR_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${VANTOR_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# try_compile projects see these too
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VANTOR_SYSROOT VANTOR_EMULATOR)

set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VANTOR_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${VANTOR_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig:${VANTOR_SYSROOT}/usr/share/pkgconfig")

if(NOT VANTOR_EMULATOR AND DEFINED ENV{VANTOR_EMULATOR})
  set(VANTOR_EMULATOR "$ENV{VANTOR_EMULATOR}")
endif()
if(VANTOR_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VANTOR_EMULATOR} -L "${VANTOR_SYSROOT}")
endif()
