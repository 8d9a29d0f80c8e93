// simboard: run a command on a simulated Raspberry Pi board, and act on the board by hand.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "simboard.h"

namespace {

// Printed on standard output for --help and on standard error by usageError(). Options are parsed
// in main() and the standard input verbs in command(), so a change in either place has to be
// repeated here. The defaults named in the text are not set in this program: main() calls a
// Builder method only for an option that was given.
constexpr char kUsage[] =
    "usage: simboard [OPTION]... [--] COMMAND [ARG]...\n"
    "Run COMMAND on a simulated Raspberry Pi board, in a private mount namespace where\n"
    "/proc/cpuinfo, /dev/mem, /sys/class/gpio and /dev/ttyACM0 are the board's.\n"
    "\n"
    "  --board NAME          cpuinfo and GPIO chip of a preset (default pi3; --list-boards)\n"
    "  --print-cpuinfo NAME  print the preset's /proc/cpuinfo text and exit\n"
    "  --print-chip NAME     print the preset's GPIO chip label and line count and exit\n"
    "  --cpuinfo FILE        /proc/cpuinfo from FILE\n"
    "  --no-cpuinfo          no /proc/cpuinfo at all\n"
    "  --dev-mem STATE       present (default), absent or unmappable\n"
    "  --no-sysfs            no /sys/class/gpio\n"
    "  --chip-base N         sysfs number of the first GPIO line (default 0; 512 on kernels 6.6+)\n"
    "  --port STATE          /dev/ttyACM0: present (default), later, never or unopenable\n"
    "  --timer-slack NS      the command's timer slack in nanoseconds\n"
    "  --emulator \"WORDS\"    put WORDS before the command (default: $SIMBOARD_EMULATOR)\n"
    "\n"
    "While the command runs, each line on standard input acts on the board:\n"
    "  fall PIN, rise PIN    set a line low or high\n"
    "  press PIN             fall, then rise once the program has read the line twice\n"
    "  unexport PIN          unexport the line as another process would\n"
    "  send TEXT             the serial device sends TEXT and a newline\n"
    "  create-port           /dev/ttyACM0 appears (with --port later)\n"
    "  hangup                the serial device is unplugged\n"
    "The exit status is the command's.\n";

// Status 2 marks a bad command line, while a failed setup gives 1. std::exit() does not destroy
// main()'s local objects, so this is called only while options are parsed, before a SimBoard or
// Program exists whose destructor would have to run.
[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "simboard: %s\n\n%s", message.c_str(), kUsage);
  std::exit(2);
}

// Matches the value exactly, case included. Callers name Enum explicitly because it cannot be
// deduced from a nested braced list. No return is needed after the loop, since usageError() never
// comes back.
template <typename Enum>
Enum choose(const std::string& option, const std::string& value,
            std::initializer_list<std::pair<const char*, Enum>> choices) {
  for (const auto& [name, choice] : choices) {
    if (value == name) return choice;
  }
  usageError("unknown value \"" + value + "\" for " + option);
}

// Act on the board as one line of standard input says.
void command(simboard::SimBoard& board, const std::string& line) {
  std::istringstream words(line);
  std::string verb;
  words >> verb;
  int pin = -1;
  if (verb == "fall" || verb == "rise" || verb == "press" || verb == "unexport") {
    if (!(words >> pin) || pin < 0 || pin >= board.ngpio()) {
      std::fprintf(stderr, "simboard: %s needs a line from 0 to %d\n", verb.c_str(), board.ngpio() - 1);
      return;
    }
  }
  if (verb == "fall") {
    board.fall(pin);
  } else if (verb == "rise") {
    board.rise(pin);
  } else if (verb == "press") {
    board.press(pin);
  } else if (verb == "unexport") {
    board.unexport(pin);
  } else if (verb == "send") {
    // Cut the text from the raw line, not from the word stream, so that blanks inside it survive.
    // Only one separating blank is dropped: "send  a" with two blanks sends " a" and a newline,
    // and a bare "send" sends just the newline.
    std::string text = line.substr(line.find("send") + 4);
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    board.serial().send(text + "\n");
  } else if (verb == "create-port") {
    board.serial().create();
  } else if (verb == "hangup") {
    // A blank line leaves the verb empty and is ignored without a message.
    board.serial().hangUp();
  } else if (!verb.empty()) {
    std::fprintf(stderr, "simboard: unknown command \"%s\"\n", verb.c_str());
  }
}

// Copy what is new in `text` since `shown` to `stream`.
void forward(const std::string& text, std::size_t& shown, std::FILE* stream) {
  // `text` is the whole output so far, and `shown` counts the bytes already copied, so each stream
  // needs its own counter. With 5 shown and 8 in the text, 3 bytes are written from offset 5. The
  // flush makes them appear at once even when the stream is a pipe.
  if (text.size() <= shown) return;
  std::fwrite(text.data() + shown, 1, text.size() - shown, stream);
  std::fflush(stream);
  shown = text.size();
}

}  // namespace

int main(int argc, char** argv) {
  simboard::SimBoard::Builder builder;
  int arg = 1;
  // Stops at the first word without a leading dash, which leaves the command's own options alone:
  // in "--board pi1 ls -l", -l belongs to ls.
  for (; arg < argc && argv[arg][0] == '-'; ++arg) {
    const std::string option = argv[arg];
    if (option == "--") {
      ++arg;
      break;
    }
    if (option == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (option == "--list-boards") {
      for (const simboard::BoardPreset& preset : simboard::boardPresets()) {
        std::printf("%-8s %s\n", preset.name, preset.description);
      }
      return 0;
    }
    if (option == "--no-cpuinfo") {
      builder.cpuinfoAbsent();
      continue;
    }
    if (option == "--no-sysfs") {
      builder.withoutSysfs();
      continue;
    }
    // Every option that stands alone has been handled above; from here on each takes the next
    // word. The increment below steps onto that value, and the loop's own increment then steps
    // past it.
    if (arg + 1 >= argc) usageError(option + " needs a value");
    const std::string value = argv[++arg];
    if (option == "--print-cpuinfo" || option == "--print-chip") {
      // For boards that are not simulated here: a guest kernel's /proc/cpuinfo and GPIO chip.
      const simboard::BoardPreset* preset = simboard::findPreset(value);
      if (preset == nullptr) usageError("no board preset \"" + value + "\"");
      if (option == "--print-cpuinfo") {
        std::fputs(preset->cpuinfo, stdout);
      } else {
        std::printf("%s %d\n", preset->chipLabel, preset->ngpio);
      }
      // The flush result becomes the exit status, so a script notices when the text could not be
      // written.
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (option == "--board") {
      if (simboard::findPreset(value) == nullptr) usageError("no board preset \"" + value + "\"");
      builder.board(value);
    } else if (option == "--cpuinfo") {
      // Read before the private namespace is entered, so the path means the caller's own file,
      // even /proc/cpuinfo itself.
      const std::optional<std::string> text = simboard::fileText(value);
      if (!text) usageError("cannot read " + value);
      builder.cpuinfoText(*text);
    } else if (option == "--dev-mem") {
      builder.devMem(choose<simboard::DevMem>(option, value,
                                              {{"present", simboard::DevMem::Present},
                                               {"absent", simboard::DevMem::Absent},
                                               {"unmappable", simboard::DevMem::Unmappable}}));
    } else if (option == "--chip-base") {
      builder.chipBase(std::atoi(value.c_str()));
    } else if (option == "--port") {
      builder.port(choose<simboard::PortNode>(option, value,
                                              {{"present", simboard::PortNode::Present},
                                               {"later", simboard::PortNode::Later},
                                               {"never", simboard::PortNode::Never},
                                               {"unopenable", simboard::PortNode::Unopenable}}));
    } else if (option == "--timer-slack") {
      builder.timerSlack(std::strtoul(value.c_str(), nullptr, 10));
    } else if (option == "--emulator") {
      // Splits at white space only, with no quoting: "qemu-arm -L /usr/lib" becomes three words.
      std::istringstream words(value);
      std::vector<std::string> prefix;
      for (std::string word; words >> word;) prefix.push_back(word);
      builder.emulator(prefix);
    } else {
      usageError("unknown option " + option);
    }
  }
  if (arg >= argc) usageError("no command given");

  // Has to precede build(), so that the board's mounts land in the private namespace, and any
  // thread start.
  const std::string why = simboard::enterPrivateNamespace();
  if (!why.empty()) {
    std::fprintf(stderr, "simboard: cannot enter a private mount namespace: %s\n", why.c_str());
    return 1;
  }
  auto board = builder.build();
  if (!board) return 1;

  // Declared after `board`, so it is destroyed first: the process is gone before the board it runs
  // on is taken down.
  simboard::Program program = board->run(std::vector<std::string>(argv + arg, argv + argc));
  std::size_t outShown = 0;
  std::size_t errShown = 0;
  bool inputOpen = true;
  std::string pending;
  while (program.running()) {
    forward(program.out(), outShown, stdout);
    forward(program.err(), errShown, stderr);
    pollfd input = {0, POLLIN, 0};
    // The 20 ms poll also paces the loop, so output is forwarded about 50 times a second when no
    // input comes. Once input has ended, poll would report it ready every time and the loop would
    // spin, hence the sleep of equal length instead.
    if (!inputOpen || ::poll(&input, 1, 20) <= 0) {
      if (!inputOpen) usleep(20000);
      continue;
    }
    char buffer[4096];
    const ssize_t got = read(0, buffer, sizeof buffer);
    // End of input or a read error only stops the commands; the program runs on and its output is
    // still forwarded.
    if (got <= 0) {
      inputOpen = false;
      continue;
    }
    pending.append(buffer, static_cast<std::size_t>(got));
    // One read may bring several lines or a part of one. "fall 17\nri" runs "fall 17" and keeps
    // "ri" in `pending` until the rest arrives.
    for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
      command(*board, pending.substr(0, newline));
      pending.erase(0, newline + 1);
    }
  }
  const std::optional<int> status = program.waitExit();
  // Picks up what the program wrote between the loop's last forward and its end.
  forward(program.out(), outShown, stdout);
  forward(program.err(), errShown, stderr);
  return status.value_or(1);
}
