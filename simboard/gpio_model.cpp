// The GPIO lines of the simulated board, by the rules the kernel's sysfs GPIO class follows
// (see gpio_model.h): its error codes, its attribute texts and its edge notification.
#include "gpio_model.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace simboard {

using gpio::Node;
using gpio::Where;

namespace gpio {

bool isDir(Node node) { return node == Node::Root || node == Node::ChipDir || node == Node::LineDir; }

// The last return serves the three files of a line, but Node::None reaches it too, so a mode does
// not show that the node exists.
mode_t modeOf(Node node) {
  if (isDir(node)) return S_IFDIR | 0755;
  if (node == Node::Export || node == Node::Unexport) return S_IFREG | 0200;
  if (node == Node::ChipBase || node == Node::ChipLabel || node == Node::ChipNgpio) return S_IFREG | 0444;
  return S_IFREG | 0644;
}

}  // namespace gpio

namespace {

// The table's length is part of its type, so an entry added to a table is searched without a count
// to update. The nullptr for a node not found lets entryName go on to the next table.
template <std::size_t N>
const char* nameIn(const gpio::Entry (&table)[N], Node node) {
  for (const gpio::Entry& entry : table) {
    if (entry.node == node) return entry.name;
  }
  return nullptr;
}

// The name of a file node within its directory, from the directories' tables.
const char* entryName(Node node) {
  // No node stands in two tables, so their order does not matter. Directories and Node::None are
  // in none of them and get the empty name.
  if (const char* name = nameIn(gpio::kClassFiles, node)) return name;
  if (const char* name = nameIn(gpio::kChipFiles, node)) return name;
  if (const char* name = nameIn(gpio::kLineFiles, node)) return name;
  return "";
}

// The number a write to export, unexport or value names, as the kernel parses it; -1 when
// malformed.
long parseNumber(std::string_view data) {
  // strtol needs a terminating NUL, which a string_view does not promise, hence the copy.
  std::string text(data);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // Without this check an empty write would pass as 0, since strtol returns 0 and leaves end at
  // the terminator.
  if (text.empty()) return -1;
  // strtol sets errno on overflow but does not clear it on success, so an older error would look
  // like a malformed number.
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose: "26" and "0x1a" both give 26, and "032" is octal and gives 26
  // as well.
  const long number = std::strtol(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || number < 0) return -1;
  return number;
}

// A sysfs word, with the one trailing newline sysfs_streq forgives.
std::string_view word(std::string_view text) {
  // Only one newline goes: "in\n" becomes "in", while "in\n\n" keeps one and matches no keyword.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

bool isChipNode(Node node) {
  return node == Node::ChipDir || node == Node::ChipBase || node == Node::ChipLabel || node == Node::ChipNgpio;
}

bool isLineNode(Node node) {
  return node == Node::LineDir || node == Node::Direction || node == Node::Edge || node == Node::Value;
}

}  // namespace

// Needs at least one chip, as chips_.at(0) throws on an empty list. The lines are sized from
// chips_ and not from setup.chips, which has been moved from by then; this relies on chips_ being
// declared before lines_ in the class.
GpioModel::GpioModel(Setup setup, std::function<void()> changed)
    : changed_(std::move(changed)),
      chips_(std::move(setup.chips)),
      chipEntry_(setup.chipEntry),
      exportDenied_(setup.exportDenied),
      lines_(static_cast<std::size_t>(chips_.at(0).ngpio)) {
  // Any nonzero level becomes 1. The level is set directly, so the starting state counts as no
  // edge.
  for (Line& line : lines_) line.level = setup.initialLevel != 0 ? 1 : 0;
}

// The waker is called with this same lock held, so once another thread's call with nullptr
// returns, the old waker is neither running nor called again.
void GpioModel::setPollWaker(std::function<void(std::uint64_t)> wake) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  wake_ = std::move(wake);
}

// Runs at most one action a call: the first staged for this key at exactly this count. A second
// one with the same key and count stays staged. Callers hold the lock and finish their own
// bookkeeping first, because the action may call back into the model.
template <typename Key>
void GpioModel::react(std::vector<Reaction<Key>>& reactions, const Key& key, int count) {
  for (auto staged = reactions.begin(); staged != reactions.end(); ++staged) {
    if (staged->key == key && staged->after == count) {
      // The action is moved out and its entry erased before it runs, since it may stage another
      // reaction in this same vector and so invalidate the iterator. For the same reason the loop
      // is left straight afterwards.
      const std::function<void()> action = std::move(staged->action);
      reactions.erase(staged);
      action();
      return;
    }
  }
}

// --- names ---

std::string GpioModel::chipName(int chip) const {
  // The name carries the chip's base and not its index: chip 0 with base 512 is "gpiochip512".
  return "gpiochip" + std::to_string(chips_[static_cast<std::size_t>(chip)].base);
}

std::string GpioModel::lineName(int line) const { return "gpio" + std::to_string(base() + line); }

// The path is relative to the class directory, such as "gpio26/value" with base 0. The logs,
// refusals and write reactions are all keyed by this spelling, so a test must name files in the
// same way.
std::string GpioModel::pathOf(const Where& at) const {
  if (at.node == Node::Export || at.node == Node::Unexport) return entryName(at.node);
  if (gpio::isDir(at.node) || at.node == Node::None) return "";
  return (at.chip >= 0 ? chipName(at.chip) : lineName(at.line)) + "/" + entryName(at.node);
}

// Also called with the lock already held, by children and open, which the recursive mutex allows.
// The range is checked before lineAt, which would throw for an index outside the lines.
bool GpioModel::exists(const Where& at) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (at.node == Node::Root || at.node == Node::Export || at.node == Node::Unexport) return true;
  if (isChipNode(at.node)) return chipEntry_ && at.chip >= 0 && at.chip < static_cast<int>(chips_.size());
  if (isLineNode(at.node)) return at.line >= 0 && at.line < lineCount() && lineAt(at.line).exported;
  return false;
}

std::vector<gpio::Named> GpioModel::children(const Where& dir) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<gpio::Named> entries;
  // A directory that has gone, such as that of an unexported line, lists nothing, and child then
  // finds no name in it.
  if (!exists(dir)) return entries;
  switch (dir.node) {
    case Node::Root: {
      for (const gpio::Entry& entry : gpio::kClassFiles) entries.push_back({entry.name, {entry.node}});
      // Other chips first, so a reader must pick the SoC's by its label.
      for (std::size_t step = 1; chipEntry_ && step <= chips_.size(); ++step) {
        // The modulo puts index 0 last: three chips come out as 1, 2, 0, and a single chip as 0.
        const int chip = static_cast<int>(step % chips_.size());
        entries.push_back({chipName(chip), {Node::ChipDir, -1, chip}});
      }
      for (int line = 0; line < lineCount(); ++line) {
        if (lineAt(line).exported) entries.push_back({lineName(line), {Node::LineDir, line}});
      }
      break;
    }
    case Node::ChipDir:
      for (const gpio::Entry& entry : gpio::kChipFiles) entries.push_back({entry.name, {entry.node, -1, dir.chip}});
      break;
    case Node::LineDir:
      for (const gpio::Entry& entry : gpio::kLineFiles) entries.push_back({entry.name, {entry.node, dir.line}});
      break;
    default:
      break;
  }
  return entries;
}

// Looks the name up in the listing itself, so exactly the listed names resolve. The answer can be
// outdated by the time it is used, since the lock is not kept; open therefore checks existence
// again.
Where GpioModel::child(const Where& dir, std::string_view name) {
  for (const gpio::Named& entry : children(dir)) {
    if (entry.name == name) return entry.where;
  }
  return {};
}

// --- a line's rules ---

std::string GpioModel::contentOf(const Where& at) const {
  // The indexes are not checked here, so the place must come from a file that open accepted. Each
  // readable attribute ends in a newline, which counts towards its length for reads with an
  // offset.
  switch (at.node) {
    case Node::ChipBase: return std::to_string(chips_[static_cast<std::size_t>(at.chip)].base) + "\n";
    case Node::ChipLabel: return chips_[static_cast<std::size_t>(at.chip)].label + "\n";
    case Node::ChipNgpio: return std::to_string(chips_[static_cast<std::size_t>(at.chip)].ngpio) + "\n";
    case Node::Direction: return lines_[static_cast<std::size_t>(at.line)].direction + "\n";
    case Node::Edge: return lines_[static_cast<std::size_t>(at.line)].edge + "\n";
    case Node::Value: return lines_[static_cast<std::size_t>(at.line)].level != 0 ? "1\n" : "0\n";
    default: return "";
  }
}

// A level change on an input is an edge when the line's edge setting reports it: the value
// attribute's event counter moves, and every poll asleep on the line's value files wakes.
void GpioModel::setLevel(int line, int level) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Line& state = lineAt(line);
  level = level != 0 ? 1 : 0;
  // Setting the level a line already has is no change: no event, no wake-up and no call to
  // changed_.
  if (state.level == level) return;
  state.level = level;
  // The level is stored in any case; this decides only whether it counts as an edge. With the edge
  // set to falling, 1 to 0 is reported and 0 to 1 passes silently, as does any change on an
  // unexported line.
  const bool reported = state.exported && state.direction == "in" &&
                        (state.edge == "both" || (state.edge == "falling" && level == 0) ||
                         (state.edge == "rising" && level == 1));
  if (reported) reportEdge(line);
  changed_();
}

void GpioModel::reportEdge(int line) {
  Line& state = lineAt(line);
  ++state.event;
  ++state.edges;
  // Restarts the count that afterRead works by, so its k means the kth read after the latest
  // reported edge.
  state.readsSinceEdge = 0;
  for (auto& [handle, file] : files_) {
    if (file.at.line == line && file.at.node == Node::Value && file.generation == state.generation) {
      file.asleep = false;
      // Each current value file of the line is woken, whether or not its last poll slept. The
      // waker is empty while no file system serves the model.
      if (wake_) wake_(handle);
    }
  }
}

// Returns 0 or an errno value, as unexportLine does. Direction and edge start afresh, while the
// level, the event counter and the generation carry over from before.
int GpioModel::exportLine(int line) {
  Line& state = lineAt(line);
  if (state.exported) return EBUSY;
  state.exported = true;
  state.direction = "in";
  state.edge = "none";
  return 0;
}

int GpioModel::unexportLine(int line) {
  Line& state = lineAt(line);
  if (!state.exported) return EINVAL;
  // Open value files go stale; a poll already asleep is not woken, as on a real kernel.
  state.exported = false;
  state.edge = "none";
  state.direction = "in";
  // Files opened earlier keep the old number and so stay stale even after a new export: one opened
  // at generation 0 no longer matches generation 1.
  ++state.generation;
  return 0;
}

void GpioModel::unexport(int line) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The error is dropped, so unexporting a line that is not exported changes nothing. This path
  // also leaves no entry in the write log.
  unexportLine(line);
  changed_();
}

// The line a write to export or unexport names (its sysfs number), or -1.
int GpioModel::lineNamed(std::string_view text) const {
  const long number = parseNumber(text);
  // Checked as a long, before the narrowing to int. With base 512 and 54 lines, 512 to 565 become
  // 0 to 53. The -1 of a malformed number lies below any base from 0 up and is refused here too.
  if (number < base() || number >= base() + lineCount()) return -1;
  return static_cast<int>(number - base());
}

// Returns 0 or the errno value the writer gets; a refused write leaves the line as it was. It
// checks neither staleness nor staged refusals, which write settles first.
int GpioModel::applyWrite(const Where& at, std::string_view data) {
  switch (at.node) {
    case Node::Export: {
      const int line = lineNamed(data);
      return line < 0 ? EINVAL : exportLine(line);
    }
    case Node::Unexport: {
      const int line = lineNamed(data);
      return line < 0 ? EINVAL : unexportLine(line);
    }
    case Node::Direction: {
      Line& state = lineAt(at.line);
      const std::string_view value = word(data);
      if (value == "in") {
        state.direction = "in";
      } else if (value == "out" || value == "low" || value == "high") {
        state.direction = "out";
        // "out" and "low" both start the output at 0. The level is set without setLevel, so the
        // program's own output raises no edge.
        state.level = value == "high" ? 1 : 0;
      } else {
        return EINVAL;
      }
      return 0;
    }
    case Node::Edge: {
      Line& state = lineAt(at.line);
      const std::string_view value = word(data);
      // The word is checked before the direction, so an unknown one gets EINVAL even on an output,
      // where "none" is still accepted.
      if (value != "none" && value != "rising" && value != "falling" && value != "both") return EINVAL;
      if (state.direction == "out" && value != "none") return EIO;  // no interrupt on an output
      state.edge = value;
      return 0;
    }
    case Node::Value: {
      Line& state = lineAt(at.line);
      // On an input the refusal comes before parsing, so even a malformed value gets EPERM there.
      if (state.direction != "out") return EPERM;
      const long level = parseNumber(data);
      if (level < 0) return EINVAL;
      // Any nonzero number drives the line high: writing "5" reads back as "1".
      state.level = level != 0 ? 1 : 0;
      return 0;
    }
    default:
      return EACCES;
  }
}

// --- open files ---

// Only a value file's attribute changes (by edges); the others never report an event.
unsigned GpioModel::eventOf(const OpenFile& file) const {
  // A fresh file has seen event 0, which differs from the constant 1 as well, so a poll before the
  // first read reports an event on any file. After a read from the start, the constant keeps the
  // other files quiet.
  return file.at.node == Node::Value ? lines_[static_cast<std::size_t>(file.at.line)].event : 1;
}

bool GpioModel::stale(const OpenFile& file) const {
  // Files outside a line's directory carry line -1 and never go stale; testing that first also
  // keeps -1 from being used as an index.
  return file.at.line >= 0 && file.generation != lines_[static_cast<std::size_t>(file.at.line)].generation;
}

GpioModel::Opened GpioModel::open(const Where& at, int flags) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The access mode is a field to compare and not a set of bits: O_RDONLY is 0 on Linux and could
  // not be found by masking alone.
  const int access = flags & O_ACCMODE;
  const bool reading = access == O_RDONLY || access == O_RDWR;
  const bool writing = access == O_WRONLY || access == O_RDWR;
  int error = 0;
  if (!exists(at)) {
    error = ENOENT;
  } else if (gpio::isDir(at.node)) {
    error = EISDIR;
  } else if (at.node == Node::Export || at.node == Node::Unexport) {
    // Write-only attributes; a user without the right may not write them at all.
    if (reading || (at.node == Node::Export && exportDenied_)) error = EACCES;
  } else if (writing && isChipNode(at.node)) {
    error = EACCES;
  }
  // Refused opens are logged as well, with their error, so tests can see attempts that failed.
  opens_.push_back({pathOf(at), flags, error});
  Opened opened{error, 0};
  if (error == 0) {
    opened.handle = nextHandle_++;
    // Remembers the line's generation at opening, which stale later compares with the current one.
    files_[opened.handle] = OpenFile{at, at.line >= 0 ? lineAt(at.line).generation : 0};
  }
  changed_();
  return opened;
}

GpioModel::Answer GpioModel::read(std::uint64_t handle, std::size_t size, std::int64_t offset,
                                  Clock::time_point arrived) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto found = files_.find(handle);
  if (found == files_.end()) return {EBADF, ""};
  OpenFile& file = found->second;
  const std::string path = pathOf(file.at);
  if (stale(file)) {
    reads_.push_back({path, offset, "", ENODEV, arrived});
    changed_();
    return {ENODEV, ""};
  }
  const std::string content = contentOf(file.at);
  // An offset past the end is cut back to it and yields an empty answer, which is end of file. For
  // "0\n", offset 0 with size 1 gives "0", and offset 2 gives nothing.
  const std::size_t start = std::min(static_cast<std::size_t>(offset), content.size());
  // The answer is fixed before any reaction runs, so a level changed by one shows only in the next
  // read.
  Answer answer{0, content.substr(start, size)};
  // A read from the start (or at the end) takes note of the attribute's changes.
  if (offset == 0 || start == content.size()) file.seenEvent = eventOf(file);
  file.asleep = false;
  reads_.push_back({path, offset, answer.data, 0, arrived});
  if (file.at.node == Node::Value) {
    const int line = file.at.line;
    Line& state = lineAt(line);
    // Every successful read counts, whatever its offset: a program that reads on to end of file
    // adds two and reaches a staged k sooner.
    ++state.reads;
    ++state.readsSinceEdge;
    // Comes after the file has noted the current event, so an edge made by the reaction is still
    // unseen and the next poll reports it.
    react(readReactions_, line, state.readsSinceEdge);
  }
  changed_();
  return answer;
}

int GpioModel::write(std::uint64_t handle, std::string_view data) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto found = files_.find(handle);
  if (found == files_.end()) return EBADF;
  const OpenFile& file = found->second;
  const std::string path = pathOf(file.at);
  const auto refusal = refusals_.find(path);
  int error = ENODEV;
  // A stale file gets ENODEV ahead of everything else; next comes a staged refusal, which keeps
  // the write from taking effect; only then do the line's own rules apply.
  if (!stale(file)) error = refusal != refusals_.end() ? refusal->second : applyWrite(file.at, data);
  writes_.push_back({path, std::string(data), error});
  changed_();
  // Counts are kept by path for the model's whole life. Failed writes count too, and unexporting
  // the line does not reset them.
  react(writeReactions_, path, ++writeCounts_[path]);
  return error;
}

GpioModel::PollAnswer GpioModel::poll(std::uint64_t handle, pid_t poller) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto found = files_.find(handle);
  if (found == files_.end()) return {EBADF, false};
  OpenFile& file = found->second;
  // The counters decide: a fresh value file has seen 0 against 1, so its first poll returns at
  // once; a read brings it to 1, and the next edge moves the line to 2. A stale file also reports
  // an event, and its next read then fails with ENODEV.
  const bool event = stale(file) || file.seenEvent != eventOf(file);
  if (!event && file.at.node == Node::Value) {
    file.asleep = true;
    file.poller = poller;
    ++lineAt(file.at.line).pollSleeps;
  }
  changed_();
  return {0, event};
}

void GpioModel::release(std::uint64_t handle) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  files_.erase(handle);
  changed_();
}

// --- the board's hand and eyes ---

void GpioModel::afterRead(int line, int k, std::function<void()> action) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Reads already made since the latest edge are counted in k. If k of them have gone by, the
  // action waits for a later edge to restart the count.
  readReactions_.push_back({line, k, std::move(action)});
}

void GpioModel::afterWrite(std::string path, int k, std::function<void()> action) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Here k counts from the model's start, so it must exceed the number of writes the path has
  // already had.
  writeReactions_.push_back({std::move(path), k, std::move(action)});
}

void GpioModel::refuseWrites(std::string path, int error) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Error 0 lifts the refusal; any other value stays in force for each later write to the path.
  if (error == 0) {
    refusals_.erase(path);
  } else {
    refusals_[std::move(path)] = error;
  }
}

std::optional<LineState> GpioModel::line(int line) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // An index outside the lines gives no state here, while the counter queries below throw
  // std::out_of_range for it.
  if (line < 0 || line >= lineCount()) return std::nullopt;
  const Line& state = lineAt(line);
  return LineState{state.exported, state.direction, state.edge, state.level};
}

int GpioModel::readsSinceEdge(int line) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return lineAt(line).readsSinceEdge;
}

int GpioModel::reads(int line) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return lineAt(line).reads;
}

int GpioModel::pollSleeps(int line) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return lineAt(line).pollSleeps;
}

int GpioModel::edges(int line) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return lineAt(line).edges;
}

std::vector<pid_t> GpioModel::pollersAsleep(int line) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<pid_t> pollers;
  for (const auto& [handle, file] : files_) {
    // Judged for each open file, so a thread whose polls slept on two files is listed twice. The
    // generation is not compared: a sleeper on a file gone stale stays listed, as unexporting does
    // not wake it.
    if (file.at.line == line && file.at.node == Node::Value && file.asleep) pollers.push_back(file.poller);
  }
  return pollers;
}

std::vector<WriteRecord> GpioModel::writes() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Returns a copy made under the lock, as the other two logs do, so a caller can go through it
  // while the model goes on recording.
  return writes_;
}

std::vector<OpenRecord> GpioModel::opens() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return opens_;
}

std::vector<ReadRecord> GpioModel::readLog() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return reads_;
}

}  // namespace simboard
