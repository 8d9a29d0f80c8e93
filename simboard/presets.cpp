// "/proc/cpuinfo" as real Raspberry Pi boards and kernels show it.
#include <string>

#include "simboard.h"

namespace simboard {

namespace {

// The per-core block of a 32-bit ARMv7 kernel.
#define ARMV7_CORE(n)                                      \
  "processor\t: " #n "\n"                                  \
  "model name\t: ARMv7 Processor rev 4 (v7l)\n"            \
  "BogoMIPS\t: 38.40\n"                                    \
  "Features\t: half thumb fastmult vfp edsp neon vfpv3 tls vfpv4 idiva idivt vfpd32 lpae evtstrm crc32\n" \
  "CPU implementer\t: 0x41\n"                              \
  "CPU architecture: 7\n"                                  \
  "CPU variant\t: 0x0\n"                                   \
  "CPU part\t: 0xd03\n"                                    \
  "CPU revision\t: 4\n\n"

// The per-core block of a 64-bit kernel: no "model name" line at all.
#define ARM64_CORE(n)                                      \
  "processor\t: " #n "\n"                                  \
  "BogoMIPS\t: 108.00\n"                                   \
  "Features\t: fp asimd evtstrm crc32 cpuid\n"             \
  "CPU implementer\t: 0x41\n"                              \
  "CPU architecture: 8\n"                                  \
  "CPU variant\t: 0x0\n"                                   \
  "CPU part\t: 0xd08\n"                                    \
  "CPU revision\t: 3\n\n"

// One core needs no number pasted in, so this is an array and not a macro. Its model name says
// ARMv6 while its CPU architecture line says 7, so a parser going by the latter takes kPi1 and
// kZero for ARMv7.
constexpr char kArmv6Core[] =
    "processor\t: 0\n"
    "model name\t: ARMv6-compatible processor rev 7 (v6l)\n"
    "BogoMIPS\t: 697.95\n"
    "Features\t: half thumb fastmult vfp edsp java tst\n"
    "CPU implementer\t: 0x41\n"
    "CPU architecture: 7\n"
    "CPU variant\t: 0x0\n"
    "CPU part\t: 0xb76\n"
    "CPU revision\t: 7\n\n";

// An old-style revision: 000e has bit 23 clear, so it is a plain number to look up, without
// fields. std::string() is needed because + cannot join an array and a literal.
const std::string kPi1 = std::string(kArmv6Core) +
                         "Hardware\t: BCM2835\n"
                         "Revision\t: 000e\n"
                         "Serial\t\t: 00000000a1b2c3d4\n"
                         "Model\t\t: Raspberry Pi Model B Rev 2\n";
// A new-style revision, marked by bit 23: 9000c1 has it set, and its processor field, bits 12 to
// 15, is 0 for the BCM2835.
const std::string kZero = std::string(kArmv6Core) +
                          "Hardware\t: BCM2835\n"
                          "Revision\t: 9000c1\n"
                          "Serial\t\t: 00000000b2c3d4e5\n"
                          "Model\t\t: Raspberry Pi Zero W Rev 1.1\n";
// Hardware reads BCM2835 though the chip is a BCM2836; the revision tells it, with processor field
// 1 in a21041. The macros expand to adjacent literals, which the language joins without a +.
const std::string kPi2 = ARMV7_CORE(0) ARMV7_CORE(1) ARMV7_CORE(2) ARMV7_CORE(3)
    "Hardware\t: BCM2835\n"
    "Revision\t: a21041\n"
    "Serial\t\t: 00000000c3d4e5f6\n"
    "Model\t\t: Raspberry Pi 2 Model B Rev 1.1\n";
// kZero2 has the same processor field, 2; the type field, bits 4 to 11, tells the two apart: 08 in
// a02082, 12 in 902120.
const std::string kPi3 = ARMV7_CORE(0) ARMV7_CORE(1) ARMV7_CORE(2) ARMV7_CORE(3)
    "Hardware\t: BCM2835\n"
    "Revision\t: a02082\n"
    "Serial\t\t: 00000000d4e5f607\n"
    "Model\t\t: Raspberry Pi 3 Model B Rev 1.2\n";
const std::string kZero2 = ARMV7_CORE(0) ARMV7_CORE(1) ARMV7_CORE(2) ARMV7_CORE(3)
    "Hardware\t: BCM2835\n"
    "Revision\t: 902120\n"
    "Serial\t\t: 00000000e5f60718\n"
    "Model\t\t: Raspberry Pi Zero 2 W Rev 1.0\n";
const std::string kPi4Kernel32 = ARMV7_CORE(0) ARMV7_CORE(1) ARMV7_CORE(2) ARMV7_CORE(3)
    "Hardware\t: BCM2711\n"
    "Revision\t: c03114\n"
    "Serial\t\t: 10000000f6071829\n"
    "Model\t\t: Raspberry Pi 4 Model B Rev 1.4\n";
// The board of kPi4Kernel32, with the same revision and serial, under a 64-bit kernel: the model
// name and Hardware lines are gone, so the family has to come from the revision or the Model line.
const std::string kPi4Kernel64 = ARM64_CORE(0) ARM64_CORE(1) ARM64_CORE(2) ARM64_CORE(3)
    "Revision\t: c03114\n"
    "Serial\t\t: 10000000f6071829\n"
    "Model\t\t: Raspberry Pi 4 Model B Rev 1.4\n";
const std::string kPi3Kernel64 = ARM64_CORE(0) ARM64_CORE(1) ARM64_CORE(2) ARM64_CORE(3)
    "Revision\t: a02082\n"
    "Serial\t\t: 00000000d4e5f607\n"
    "Model\t\t: Raspberry Pi 3 Model B Rev 1.2\n";
const std::string kPi5 = ARM64_CORE(0) ARM64_CORE(1) ARM64_CORE(2) ARM64_CORE(3)
    "Revision\t: c04170\n"
    "Serial\t\t: 1a2b3c4d5e6f7081\n"
    "Model\t\t: Raspberry Pi 5 Model B Rev 1.0\n";
// An old kernel's text with neither family named, and a code whose processor field is 0.
const std::string kNoModel =
    "Processor\t: ARM1176 rev 7 (v6l)\n"
    "BogoMIPS\t: 697.95\n"
    "Features\t: swp half thumb fastmult vfp edsp java tst\n\n"
    "Hardware\t: BCM2708\n"
    "Revision\t: 0010\n"
    "Serial\t\t: 00000000a1b2c3d4\n";

#undef ARMV7_CORE
#undef ARM64_CORE

}  // namespace

const std::vector<BoardPreset>& boardPresets() {
  // Built on the first call from the strings above, which must be constructed by then, so no other
  // file's static initialiser may call this. The list does not change afterwards, so pointers into
  // it stay valid until exit.
  static const std::vector<BoardPreset> presets = {
      {"pi1", "Raspberry Pi 1 Model B (BCM2835, ARMv6, revision 000e)", kPi1.c_str(), "pinctrl-bcm2835", 54},
      {"zero", "Raspberry Pi Zero W (BCM2835, ARMv6, revision 9000c1)", kZero.c_str(), "pinctrl-bcm2835", 54},
      {"pi2", "Raspberry Pi 2 Model B (BCM2836, ARMv7, revision a21041)", kPi2.c_str(), "pinctrl-bcm2835", 54},
      {"pi3", "Raspberry Pi 3 Model B, 32-bit kernel (BCM2837, ARMv7, revision a02082)", kPi3.c_str(),
       "pinctrl-bcm2835", 54},
      {"zero2", "Raspberry Pi Zero 2 W, 32-bit kernel (BCM2837, ARMv7, revision 902120)", kZero2.c_str(),
       "pinctrl-bcm2835", 54},
      {"pi3-64", "Raspberry Pi 3 Model B, 64-bit kernel (no model name line, revision a02082)",
       kPi3Kernel64.c_str(), "pinctrl-bcm2835", 54},
      {"pi4-32", "Raspberry Pi 4 Model B, 32-bit kernel (BCM2711, ARMv7, revision c03114)", kPi4Kernel32.c_str(),
       "pinctrl-bcm2711", 58},
      {"pi4-64", "Raspberry Pi 4 Model B, 64-bit kernel (no model name line, revision c03114)",
       kPi4Kernel64.c_str(), "pinctrl-bcm2711", 58},
      {"pi5", "Raspberry Pi 5 (BCM2712, 64-bit kernel, revision c04170)", kPi5.c_str(), "pinctrl-rp1", 54},
      {"nomodel", "an old kernel's text: no model name line, revision 0010", kNoModel.c_str(),
       "pinctrl-bcm2835", 54},
  };
  return presets;
}

// Matches the whole name, case included: "pi3" does not find "pi3-64", and "pi4" gives nullptr,
// since those entries are "pi4-32" and "pi4-64". Builder's constructor relies on "pi3" being here.
const BoardPreset* findPreset(std::string_view name) {
  for (const BoardPreset& preset : boardPresets()) {
    if (name == preset.name) return &preset;
  }
  return nullptr;
}

}  // namespace simboard
