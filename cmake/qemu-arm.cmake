# qemu-user as the runner of the board's programs on this machine: the armhf sysroot for the
# loader and the C library, a Cortex-A7 (it runs both processor settings; the C library needs
# ARMv7 in any case). Included by the toolchain file (CMAKE_CROSSCOMPILING_EMULATOR) and by the
# host build's suites (SIMBOARD_EMULATOR).
#
# Sets RPI_ARM_EMULATOR (a list, empty without qemu-arm) and RPI_ARM_EMULATOR_SEES_BOARD, true
# only for a qemu older than 8.2: 8.2 and later answer an ARM program's open of /proc/cpuinfo
# with a text of their own, so no simulated board reaches the ARM programs (Debian 12's qemu 7.2
# passes it through); a version it cannot read counts as new. RPI_ARM_EMULATOR_VERSION says which.
find_program(RPI_QEMU_ARM qemu-arm NO_CMAKE_FIND_ROOT_PATH)
set(RPI_ARM_EMULATOR "")
set(RPI_ARM_EMULATOR_SEES_BOARD FALSE)
set(RPI_ARM_EMULATOR_VERSION "")
if(RPI_QEMU_ARM)
  set(RPI_ARM_EMULATOR ${RPI_QEMU_ARM} -L /usr/arm-linux-gnueabihf -cpu cortex-a7)
  execute_process(COMMAND ${RPI_QEMU_ARM} --version OUTPUT_VARIABLE qemu_arm_banner ERROR_QUIET)
  if(qemu_arm_banner MATCHES "version ([0-9]+\\.[0-9]+)")
    set(RPI_ARM_EMULATOR_VERSION ${CMAKE_MATCH_1})
    if(RPI_ARM_EMULATOR_VERSION VERSION_LESS 8.2)
      set(RPI_ARM_EMULATOR_SEES_BOARD TRUE)
    endif()
  endif()
endif()
