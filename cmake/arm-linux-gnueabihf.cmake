# Cross build for a 32-bit Raspberry Pi (ARM hard-float) with Debian's g++-arm-linux-gnueabihf:
#   cmake -B build/arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake [-DRPI_CPU=armv6]
# RPI_CPU=armv7 (default) suits the Pi 2, 3, 4 and Zero 2 running a 32-bit system; armv6 makes the
# project's own code run on a Pi 1 or Zero, but Debian's armhf C library and start files are ARMv7
# code, so a program linked against them still cannot start there.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(RPI_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${RPI_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${RPI_TRIPLET}-g++)

set(RPI_CPU armv7 CACHE STRING "Board processor: armv7 (Pi 2 and later) or armv6 (Pi 1, Zero)")
set_property(CACHE RPI_CPU PROPERTY STRINGS armv7 armv6)
# The compiler checks run in their own projects: give them the same processor.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RPI_CPU)

if(RPI_CPU STREQUAL "armv7")
  # What Debian's armhf port builds for (Thumb-2 by default).
  set(RPI_CPU_FLAGS "-march=armv7-a+fp -mfpu=vfpv3-d16 -mfloat-abi=hard")
elseif(RPI_CPU STREQUAL "armv6")
  # ARM1176JZF-S: no Thumb-2, so every function is ARM code.
  set(RPI_CPU_FLAGS "-march=armv6+fp -mfpu=vfp -marm -mfloat-abi=hard")
else()
  message(FATAL_ERROR "RPI_CPU must be armv7 or armv6, not \"${RPI_CPU}\"")
endif()
# -Wno-psabi: GCC notes on every std::map or std::vector iterator passed by value that GCC 7.1
# changed how ARM passes it; nothing here links code built by an older compiler.
set(CMAKE_C_FLAGS_INIT "${RPI_CPU_FLAGS} -Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "${RPI_CPU_FLAGS} -Wno-psabi")

# Libraries and headers for the board come from the armhf sysroot only; tools from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${RPI_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Where qemu-user is installed, test discovery and ctest run the ARM binaries through it.
include(${CMAKE_CURRENT_LIST_DIR}/qemu-arm.cmake)
if(RPI_ARM_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RPI_ARM_EMULATOR})
endif()
