// Direct access to the GPIO, system timer and clock manager registers of a
// Broadcom BCM2835-family SoC, mapped from "/dev/mem".
//
// Pins are Broadcom GPIO numbers 0 to 53. Every register access is one
// volatile 32-bit load or store, in program order.
//
// Guards, for every pin operation below:
// - A pin above 53, a mode above 7 or a pull code above 2 makes the call do nothing (reads return 0).
// - A call before gpioInitialise() has returned 0 does nothing and returns 0.
#pragma once

#include <cstdint>

// Scan "/proc/cpuinfo" for the board and map the register blocks.
// Returns 0 on success; on failure writes one line to stderr and returns -1.
int gpioInitialise();

// The board revision code from "/proc/cpuinfo", or 0 when none was found.
// A non-zero code is cached for the life of the process.
std::uint32_t gpioHardwareRevision();

// True when the board's SoC is the BCM2712 (Raspberry Pi 5): its pins sit behind the RP1, which
// these registers do not reach, so gpioInitialise() refuses it.
bool gpioHardwareIsBcm2712();

// Pull codes for gpioSetPullUpDown().
constexpr std::uint32_t PI_PUD_OFF = 0;
constexpr std::uint32_t PI_PUD_DOWN = 1;
constexpr std::uint32_t PI_PUD_UP = 2;

// Clock pull code `pud` into the pad of `pin` alone; both control words end at 0.
void gpioSetPullUpDown(std::uint32_t pin, std::uint32_t pud);

// Set the 3-bit function field of `pin` (0 input, 1 output, 2-7 alternate functions).
void gpioSetMode(std::uint32_t pin, std::uint32_t mode);

// The function code of `pin`, 0 to 7.
int gpioGetMode(std::uint32_t pin);

// The level of `pin`: 0 or 1.
int gpioRead(std::uint32_t pin);

// Drive `pin` low (level 0) or high (any other level).
void gpioWrite(std::uint32_t pin, std::uint32_t level);

// A pulse of `level` lasting `pulseLen` microseconds; the pin ends at the opposite level.
void gpioTrigger(std::uint32_t pin, std::uint32_t pulseLen, std::uint32_t level);

// Levels of pins 0-31 and 32-53, unmasked.
std::uint32_t gpioReadBank1();
std::uint32_t gpioReadBank2();

// Drive low, or high, every pin whose bit is set: bit n is pin n (Bank1) or pin 32 + n (Bank2).
void gpioClearBank1(std::uint32_t bits);
void gpioClearBank2(std::uint32_t bits);
void gpioSetBank1(std::uint32_t bits);
void gpioSetBank2(std::uint32_t bits);

// The low 32 bits of the free-running microsecond counter; wraps about every 71.6 minutes.
std::uint32_t gpioTick();
