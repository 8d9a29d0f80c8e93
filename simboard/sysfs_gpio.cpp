// The simulated sysfs GPIO class: a FUSE file system that answers as the kernel's legacy
// /sys/class/gpio does (error codes, attribute texts, and poll's edge notification).
#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal.h"

namespace simboard {

namespace {

// Keeps the state of the simulated GPIO lines in one SysfsGpio, on which two sides act under one
// mutex: FUSE requests on the loop thread and the SimBoard methods on their caller's. Lookup and
// open decode names and inodes; open creates an OpenFile, whose handle read, write, poll and
// release use. A reported edge raises the line's event count and notifies the files polling it,
// and a read notes the count as seen. startSysfsGpio sets up the state before the loop thread
// starts; stopSysfsGpio ends the thread before it frees anything.
enum class Node { None, Root, Export, Unexport, ChipDir, ChipBase, ChipLabel, ChipNgpio, LineDir, Direction, Edge, Value };

// Inode numbers: fixed ones for the class's own files, then a block of four per line.
constexpr fuse_ino_t kExportIno = 2;
constexpr fuse_ino_t kUnexportIno = 3;
constexpr fuse_ino_t kChipIno = 16;  // + 4 per chip entry: dir, base, label, ngpio
// Chip blocks fill 16 to 4095, which leaves room for (4096 - 16) / 4 = 1020 chips before the lines
// begin.
constexpr fuse_ino_t kLineIno = 4096;
constexpr fuse_ino_t kInosPerLine = 4;

// What a sysfs attribute always reports besides edge events.
constexpr unsigned kDefaultPollMask = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;

// One GPIO line. The level and the counters live on through unexport, while direction and edge are
// reset. event and readsSinceEdge move together on a reported edge: one goes up, the other back to
// 0.
struct Line {
  bool exported = false;
  std::string direction = "in";
  std::string edge = "none";
  int level = 1;
  unsigned event = 1;     // the attribute's change counter; a fresh open has seen 0
  int generation = 0;     // bumped by unexport: open files of an earlier export go stale
  int reads = 0;
  int readsSinceEdge = 0;
  int pollSleeps = 0;
  int edges = 0;
};

// What a handle in fi->fh stands for. It copies the line's generation at open, so a later unexport
// makes it stale even if the line is exported again. seenEvent starts at 0 while a line's event
// starts at 1, so a poll before the first read reports a change at once.
struct OpenFile {
  Node node;
  int line;  // -1 for the class's own files
  int chip;  // for a gpiochip's attributes, else -1
  int generation;
  unsigned seenEvent = 0;
  // Owned by this entry: destroyed when a newer one replaces it, on release or at shutdown.
  fuse_pollhandle* pollHandle = nullptr;
  bool asleep = false;  // its last poll found nothing and nothing was read since
};

// An action staged for the `after`th read of a line, or the `after`th write to a file.
template <typename Key>
struct Reaction {
  Key key;
  int after;
  std::function<void()> action;
};

// Run, once, the action staged for `key` at `count`.
template <typename Key>
void react(std::vector<Reaction<Key>>& reactions, const Key& key, int count) {
  // The count must equal `after` exactly, and the first match in staging order ends the search, so
  // one call runs at most one action.
  for (auto staged = reactions.begin(); staged != reactions.end(); ++staged) {
    if (staged->key == key && staged->after == count) {
      // The action is taken out and erased before it runs, because it may stage further actions
      // and so change the vector under the loop.
      const std::function<void()> action = std::move(staged->action);
      reactions.erase(staged);
      action();
      return;
    }
  }
}

struct Chip {
  int base;
  std::string label;
  int ngpio;
};

}  // namespace

struct SysfsGpio {
  // Recursive because actions run by react inside onRead and onWrite can call SimBoard methods,
  // which lock it again on the same thread.
  std::recursive_mutex mutex;
  std::vector<Chip> chips;  // chips[0] is the SoC's own; listed only when chipEntry
  bool chipEntry = true;
  bool exportDenied = false;
  std::vector<Line> lines;
  std::map<std::uint64_t, OpenFile> files;
  std::uint64_t nextHandle = 1;
  std::vector<Reaction<int>> readReactions;            // by line
  std::vector<Reaction<std::string>> writeReactions;   // by path
  std::map<std::string, int> writeCounts;
  std::map<std::string, int> refusals;                 // by path: the error its writes get
  std::vector<WriteRecord> writes;
  std::vector<OpenRecord> opens;
  std::vector<ReadRecord> reads;

  fuse_session* session = nullptr;
  std::string mountpoint;
  std::thread loop;
  std::atomic<bool> loopDone{false};

  int base() const { return chips[0].base; }
  int lineCount() const { return static_cast<int>(lines.size()); }

  // --- names and inodes ---

  struct Where {
    Node node = Node::None;
    int line = -1;
    int chip = -1;
  };

  static fuse_ino_t lineIno(int line, Node node) {
    const fuse_ino_t first = kLineIno + static_cast<fuse_ino_t>(line) * kInosPerLine;
    switch (node) {
      case Node::Direction: return first + 1;
      case Node::Edge: return first + 2;
      case Node::Value: return first + 3;
      default: return first;
    }
  }

  static fuse_ino_t chipIno(int chip, Node node) {
    const fuse_ino_t first = kChipIno + static_cast<fuse_ino_t>(chip) * 4;
    switch (node) {
      case Node::ChipBase: return first + 1;
      case Node::ChipLabel: return first + 2;
      case Node::ChipNgpio: return first + 3;
      default: return first;
    }
  }

  // What an inode stands for, or Node::None when it does not exist (now).
  Where where(fuse_ino_t ino) const {
    if (ino == FUSE_ROOT_ID) return {Node::Root};
    if (ino == kExportIno) return {Node::Export};
    if (ino == kUnexportIno) return {Node::Unexport};
    if (ino >= kChipIno && ino < kLineIno) {
      const int chip = static_cast<int>((ino - kChipIno) / 4);
      if (!chipEntry || chip >= static_cast<int>(chips.size())) return {};
      static constexpr Node kinds[] = {Node::ChipDir, Node::ChipBase, Node::ChipLabel, Node::ChipNgpio};
      return {kinds[(ino - kChipIno) % 4], -1, chip};
    }
    if (ino >= kLineIno) {
      const int line = static_cast<int>((ino - kLineIno) / kInosPerLine);
      if (line >= lineCount() || !lines[static_cast<std::size_t>(line)].exported) return {};
      static constexpr Node kinds[] = {Node::LineDir, Node::Direction, Node::Edge, Node::Value};
      return {kinds[(ino - kLineIno) % kInosPerLine], line};
    }
    return {};
  }

  std::string chipName(int chip) const { return "gpiochip" + std::to_string(chips[static_cast<std::size_t>(chip)].base); }
  std::string lineName(int line) const { return "gpio" + std::to_string(base() + line); }

  std::string pathOf(const Where& at) const {
    switch (at.node) {
      case Node::Export: return "export";
      case Node::Unexport: return "unexport";
      case Node::ChipBase: return chipName(at.chip) + "/base";
      case Node::ChipLabel: return chipName(at.chip) + "/label";
      case Node::ChipNgpio: return chipName(at.chip) + "/ngpio";
      case Node::Direction: return lineName(at.line) + "/direction";
      case Node::Edge: return lineName(at.line) + "/edge";
      case Node::Value: return lineName(at.line) + "/value";
      default: return "";
    }
  }

  static bool isDir(Node node) { return node == Node::Root || node == Node::ChipDir || node == Node::LineDir; }

  static struct stat attributesOf(fuse_ino_t ino, Node node) {
    struct stat st {};
    st.st_ino = ino;
    st.st_uid = 0;
    st.st_gid = 0;
    st.st_nlink = isDir(node) ? 2 : 1;
    if (isDir(node)) {
      st.st_mode = S_IFDIR | 0755;
    } else if (node == Node::Export || node == Node::Unexport) {
      st.st_mode = S_IFREG | 0200;
    } else if (node == Node::ChipBase || node == Node::ChipLabel || node == Node::ChipNgpio) {
      st.st_mode = S_IFREG | 0444;
    } else {
      st.st_mode = S_IFREG | 0644;
    }
    st.st_size = isDir(node) ? 0 : 4096;  // as sysfs reports every attribute
    st.st_blksize = 4096;
    return st;
  }

  // The number a write to export or unexport names, as the kernel parses it; -1 when malformed.
  static long parseNumber(std::string text) {
    // One newline is taken off, as echo adds one; a second one makes strtol stop early and the
    // text malformed. Base 0 accepts other notations: "26", "0x1a" and "032" all give 26.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.empty()) return -1;
    // strtol sets errno on overflow but does not clear it, so an old value would look like an
    // error.
    errno = 0;
    char* end = nullptr;
    const long number = std::strtol(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || number < 0) return -1;
    return number;
  }

  // A sysfs word, with the one trailing newline sysfs_streq forgives.
  static std::string word(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  std::string contentOf(const Where& at) const {
    switch (at.node) {
      case Node::ChipBase: return std::to_string(chips[static_cast<std::size_t>(at.chip)].base) + "\n";
      case Node::ChipLabel: return chips[static_cast<std::size_t>(at.chip)].label + "\n";
      case Node::ChipNgpio: return std::to_string(chips[static_cast<std::size_t>(at.chip)].ngpio) + "\n";
      case Node::Direction: return lines[static_cast<std::size_t>(at.line)].direction + "\n";
      case Node::Edge: return lines[static_cast<std::size_t>(at.line)].edge + "\n";
      case Node::Value: return lines[static_cast<std::size_t>(at.line)].level != 0 ? "1\n" : "0\n";
      default: return "";
    }
  }

  // --- the state machine of a line ---

  Line& lineAt(int line) { return lines.at(static_cast<std::size_t>(line)); }

  // Notifies the polls on a line's value files. The kernel then polls again and onPoll compares
  // the event counts, so setLevel raises the event before it calls this. Files from before an
  // unexport are passed over.
  void wake(int line) {
    for (auto& [handle, file] : files) {
      if (file.line == line && file.node == Node::Value && file.pollHandle != nullptr &&
          file.generation == lineAt(line).generation) {
        fuse_lowlevel_notify_poll(file.pollHandle);
        file.asleep = false;
      }
    }
  }

  void setLevel(int line, int level) {
    Line& state = lineAt(line);
    // Made 0 or 1 first, so that 1 and 5 compare as the same level and no edge comes of it.
    level = level != 0 ? 1 : 0;
    if (state.level == level) return;
    state.level = level;
    if (!state.exported || state.direction != "in") return;
    const bool reported = state.edge == "both" || (state.edge == "falling" && level == 0) ||
                          (state.edge == "rising" && level == 1);
    if (!reported) return;
    // With edge "falling", a change from 1 to 0 takes event from 1 to 2, and a file that had seen
    // 1 polls as changed; 0 to 1 returns above with just the level updated.
    ++state.event;
    ++state.edges;
    state.readsSinceEdge = 0;
    wake(line);
  }

  // Returns 0 or the errno the write gets. The level is left as it was, so an input driven before
  // the export shows its value afterwards.
  int exportLine(int line) {
    Line& state = lineAt(line);
    if (state.exported) return EBUSY;
    state.exported = true;
    state.direction = "in";
    state.edge = "none";
    return 0;
  }

  int unexportLine(int line) {
    Line& state = lineAt(line);
    if (!state.exported) return EINVAL;
    // Open value files go stale; a poll already asleep is not woken, as on a real kernel.
    state.exported = false;
    state.edge = "none";
    state.direction = "in";
    // Makes files opened before this point stale: read and write give ENODEV, and poll reports a
    // change, also after a new export.
    ++state.generation;
    return 0;
  }

  // The line a write to export or unexport names, or -1.
  int lineNamed(const std::string& text) const {
    const long number = parseNumber(text);
    if (number < base() || number >= base() + lineCount()) return -1;
    return static_cast<int>(number - base());
  }

  // Carries out a write and returns 0 or the errno for it. The checks come before the changes, so
  // a refused write leaves the line as it was.
  int applyWrite(const Where& at, const std::string& data) {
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
        const std::string value = word(data);
        if (value == "in") {
          state.direction = "in";
        } else if (value == "out" || value == "low" || value == "high") {
          state.direction = "out";
          // The level is set directly, not by setLevel, so driving an output makes no edge. Plain
          // "out" drives low.
          state.level = value == "high" ? 1 : 0;
        } else {
          return EINVAL;
        }
        return 0;
      }
      case Node::Edge: {
        Line& state = lineAt(at.line);
        const std::string value = word(data);
        if (value != "none" && value != "rising" && value != "falling" && value != "both") return EINVAL;
        if (state.direction == "out" && value != "none") return EIO;  // no interrupt on an output
        state.edge = value;
        return 0;
      }
      case Node::Value: {
        Line& state = lineAt(at.line);
        // An input's level is set from the board's side by SimBoard::setLevel, so a write to it is
        // turned away.
        if (state.direction != "out") return EPERM;
        const long level = parseNumber(data);
        if (level < 0) return EINVAL;
        state.level = level != 0 ? 1 : 0;
        return 0;
      }
      default:
        return EACCES;
    }
  }

  // Attributes other than value have a fixed count of 1: a poll before the first read reports a
  // change, and after a read from the start they stay quiet unless the file goes stale.
  unsigned eventOf(const OpenFile& file) {
    return file.node == Node::Value ? lineAt(file.line).event : 1;
  }

  bool stale(const OpenFile& file) {
    return file.line >= 0 && file.generation != lineAt(file.line).generation;
  }

  // --- FUSE operations ---

  static SysfsGpio& of(fuse_req_t req) { return *static_cast<SysfsGpio*>(fuse_req_userdata(req)); }

  void replyEntry(fuse_req_t req, fuse_ino_t ino, Node node) {
    fuse_entry_param entry{};
    entry.ino = ino;
    entry.generation = 1;
    entry.attr = attributesOf(ino, node);
    entry.attr_timeout = 0;   // exported lines appear and go at once
    entry.entry_timeout = 0;
    fuse_reply_entry(req, &entry);
  }

  // Resolves a name against what exists now, so a line's directory appears with its export and is
  // ENOENT otherwise. A match replies and returns; anything else falls through to the one error
  // reply, as FUSE needs exactly one reply per request.
  static void onLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    SysfsGpio& fs = of(req);
    std::lock_guard<std::recursive_mutex> lock(fs.mutex);
    const Where dir = fs.where(parent);
    const std::string wanted = name;
    if (dir.node == Node::Root) {
      if (wanted == "export") return fs.replyEntry(req, kExportIno, Node::Export);
      if (wanted == "unexport") return fs.replyEntry(req, kUnexportIno, Node::Unexport);
      for (int chip = 0; fs.chipEntry && chip < static_cast<int>(fs.chips.size()); ++chip) {
        if (wanted == fs.chipName(chip)) return fs.replyEntry(req, chipIno(chip, Node::ChipDir), Node::ChipDir);
      }
      for (int line = 0; line < fs.lineCount(); ++line) {
        if (fs.lines[static_cast<std::size_t>(line)].exported && wanted == fs.lineName(line)) {
          return fs.replyEntry(req, lineIno(line, Node::LineDir), Node::LineDir);
        }
      }
    } else if (dir.node == Node::ChipDir) {
      const std::pair<const char*, Node> entries[] = {
          {"base", Node::ChipBase}, {"label", Node::ChipLabel}, {"ngpio", Node::ChipNgpio}};
      for (const auto& [entryName, node] : entries) {
        if (wanted == entryName) return fs.replyEntry(req, chipIno(dir.chip, node), node);
      }
    } else if (dir.node == Node::LineDir) {
      const std::pair<const char*, Node> entries[] = {
          {"direction", Node::Direction}, {"edge", Node::Edge}, {"value", Node::Value}};
      for (const auto& [entryName, node] : entries) {
        if (wanted == entryName) return fs.replyEntry(req, lineIno(dir.line, node), node);
      }
    }
    fuse_reply_err(req, ENOENT);
  }

  static void onGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    SysfsGpio& fs = of(req);
    std::lock_guard<std::recursive_mutex> lock(fs.mutex);
    const Where at = fs.where(ino);
    if (at.node == Node::None) return static_cast<void>(fuse_reply_err(req, ENOENT));
    const struct stat st = attributesOf(ino, at.node);
    fuse_reply_attr(req, &st, 0);
  }

  // Truncation (a shell's "echo 26 > export") changes nothing on an attribute.
  static void onSetattr(fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info* fi) {
    onGetattr(req, ino, fi);
  }

  static void onReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
    SysfsGpio& fs = of(req);
    std::lock_guard<std::recursive_mutex> lock(fs.mutex);
    const Where dir = fs.where(ino);
    if (!isDir(dir.node)) return static_cast<void>(fuse_reply_err(req, dir.node == Node::None ? ENOENT : ENOTDIR));
    std::vector<std::pair<std::string, std::pair<fuse_ino_t, Node>>> entries = {
        {".", {ino, dir.node}}, {"..", {FUSE_ROOT_ID, Node::Root}}};
    if (dir.node == Node::Root) {
      entries.push_back({"export", {kExportIno, Node::Export}});
      entries.push_back({"unexport", {kUnexportIno, Node::Unexport}});
      // Other chips first, so a reader must pick the SoC's by its label.
      for (std::size_t step = 1; fs.chipEntry && step <= fs.chips.size(); ++step) {
        const int chip = static_cast<int>(step % fs.chips.size());
        entries.push_back({fs.chipName(chip), {chipIno(chip, Node::ChipDir), Node::ChipDir}});
      }
      for (int line = 0; line < fs.lineCount(); ++line) {
        if (fs.lines[static_cast<std::size_t>(line)].exported) {
          entries.push_back({fs.lineName(line), {lineIno(line, Node::LineDir), Node::LineDir}});
        }
      }
    } else if (dir.node == Node::ChipDir) {
      entries.push_back({"base", {chipIno(dir.chip, Node::ChipBase), Node::ChipBase}});
      entries.push_back({"label", {chipIno(dir.chip, Node::ChipLabel), Node::ChipLabel}});
      entries.push_back({"ngpio", {chipIno(dir.chip, Node::ChipNgpio), Node::ChipNgpio}});
    } else {
      entries.push_back({"direction", {lineIno(dir.line, Node::Direction), Node::Direction}});
      entries.push_back({"edge", {lineIno(dir.line, Node::Edge), Node::Edge}});
      entries.push_back({"value", {lineIno(dir.line, Node::Value), Node::Value}});
    }
    std::vector<char> buffer(size);
    std::size_t used = 0;
    // Each entry carries the index of the next as its offset: if a call has room for entries 0 to
    // 4, the kernel comes back with offset 5 and the list, built anew, goes on from there.
    for (std::size_t index = static_cast<std::size_t>(offset); index < entries.size(); ++index) {
      const struct stat st = attributesOf(entries[index].second.first, entries[index].second.second);
      const std::size_t need = fuse_add_direntry(req, buffer.data() + used, size - used, entries[index].first.c_str(),
                                                 &st, static_cast<off_t>(index + 1));
      if (need > size - used) break;
      used += need;
    }
    fuse_reply_buf(req, buffer.data(), used);
  }

  static void onOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    SysfsGpio& fs = of(req);
    std::lock_guard<std::recursive_mutex> lock(fs.mutex);
    const Where at = fs.where(ino);
    const int access = fi->flags & O_ACCMODE;
    // Access is checked here as well as by the mode bits, because root passes those. O_RDWR counts
    // as both reading and writing, so it fails on export and on the chips' files.
    const bool reading = access == O_RDONLY || access == O_RDWR;
    const bool writing = access == O_WRONLY || access == O_RDWR;
    int error = 0;
    if (at.node == Node::None) {
      error = ENOENT;
    } else if (isDir(at.node)) {
      error = EISDIR;
    } else if (at.node == Node::Export || at.node == Node::Unexport) {
      // Write-only attributes; a user without the right may not write them at all.
      if (reading || (at.node == Node::Export && fs.exportDenied)) error = EACCES;
    } else if (writing && (at.node == Node::ChipBase || at.node == Node::ChipLabel || at.node == Node::ChipNgpio)) {
      error = EACCES;
    }
    // Logged with its error before the reply, so refused opens show in opens() too; a missing
    // inode has an empty path.
    fs.opens.push_back({fs.pathOf(at), fi->flags, error});
    if (error != 0) return static_cast<void>(fuse_reply_err(req, error));
    const std::uint64_t handle = fs.nextHandle++;
    fs.files[handle] = OpenFile{at.node, at.line, at.chip, at.line >= 0 ? fs.lineAt(at.line).generation : 0};
    fi->fh = handle;
    fi->direct_io = 1;  // every read reaches the simulator
    fi->keep_cache = 0;
    fuse_reply_open(req, fi);
  }

  static void onRead(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
    const auto arrived = Clock::now();
    SysfsGpio& fs = of(req);
    std::lock_guard<std::recursive_mutex> lock(fs.mutex);
    auto found = fs.files.find(fi->fh);
    if (found == fs.files.end()) return static_cast<void>(fuse_reply_err(req, EBADF));
    OpenFile& file = found->second;
    const Where at{file.node, file.line, file.chip};
    const std::string path = fs.pathOf(at);
    if (fs.stale(file)) {
      fs.reads.push_back({path, offset, "", ENODEV, arrived});
      return static_cast<void>(fuse_reply_err(req, ENODEV));
    }
    const std::string content = fs.contentOf(at);
    // Clamped so that substr does not throw past the end: for "1\n" an offset of 2 or more gives
    // an empty answer, the end of the file.
    const std::size_t start = std::min(static_cast<std::size_t>(offset), content.size());
    const std::string answer = content.substr(start, size);
    // A read from the start (or at the end) takes note of the attribute's changes.
    if (offset == 0 || start == content.size()) file.seenEvent = fs.eventOf(file);
    file.asleep = false;
    fs.reads.push_back({path, offset, answer, 0, arrived});
    if (file.node == Node::Value) {
      Line& line = fs.lineAt(file.line);
      ++line.reads;
      ++line.readsSinceEdge;
      // The answer was copied above, so an action that changes the level does so behind this read:
      // the reader gets the old value and finds a reported edge in its next poll.
      react(fs.readReactions, file.line, line.readsSinceEdge);
    }
    fuse_reply_buf(req, answer.data(), answer.size());
  }

  static void onWrite(fuse_req_t req, fuse_ino_t, const char* buffer, size_t size, off_t, fuse_file_info* fi) {
    SysfsGpio& fs = of(req);
    std::lock_guard<std::recursive_mutex> lock(fs.mutex);
    auto found = fs.files.find(fi->fh);
    if (found == fs.files.end()) return static_cast<void>(fuse_reply_err(req, EBADF));
    const OpenFile& file = found->second;
    const Where at{file.node, file.line, file.chip};
    const std::string data(buffer, size);
    const std::string path = fs.pathOf(at);
    const auto refusal = fs.refusals.find(path);
    int error = ENODEV;
    // A stale file keeps ENODEV. Next, a refusal set for the path wins over the write's own
    // result, and the line is not touched.
    if (!fs.stale(file)) error = refusal != fs.refusals.end() ? refusal->second : fs.applyWrite(at, data);
    fs.writes.push_back({path, data, error});
    // Failed writes are counted and can set off an action too. It runs before the reply, so its
    // effect is in place when the writer goes on.
    react(fs.writeReactions, path, ++fs.writeCounts[path]);
    if (error != 0) return static_cast<void>(fuse_reply_err(req, error));
    fuse_reply_write(req, size);
  }

  static void onPoll(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, fuse_pollhandle* handle) {
    SysfsGpio& fs = of(req);
    std::lock_guard<std::recursive_mutex> lock(fs.mutex);
    auto found = fs.files.find(fi->fh);
    if (found == fs.files.end()) {
      if (handle != nullptr) fuse_pollhandle_destroy(handle);
      return static_cast<void>(fuse_reply_err(req, EBADF));
    }
    OpenFile& file = found->second;
    if (handle != nullptr) {
      if (file.pollHandle != nullptr) fuse_pollhandle_destroy(file.pollHandle);
      file.pollHandle = handle;
    }
    // A stale file counts as changed, so its poller comes back and meets ENODEV on the next read.
    const bool changed = fs.stale(file) || file.seenEvent != fs.eventOf(file);
    if (!changed && file.node == Node::Value) {
      // Marks the sleeper that asleepInPoll looks for; a read or a wake clears it.
      file.asleep = true;
      ++fs.lineAt(file.line).pollSleeps;
    }
    fuse_reply_poll(req, kDefaultPollMask | (changed ? POLLERR | POLLPRI : 0));
  }

  static void onRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    SysfsGpio& fs = of(req);
    std::lock_guard<std::recursive_mutex> lock(fs.mutex);
    auto found = fs.files.find(fi->fh);
    if (found != fs.files.end()) {
      if (found->second.pollHandle != nullptr) fuse_pollhandle_destroy(found->second.pollHandle);
      fs.files.erase(found);
    }
    fuse_reply_err(req, 0);
  }

  static const fuse_lowlevel_ops& operations() {
    static const fuse_lowlevel_ops ops = [] {
      fuse_lowlevel_ops o{};
      o.lookup = onLookup;
      o.getattr = onGetattr;
      o.setattr = onSetattr;
      o.readdir = onReaddir;
      o.open = onOpen;
      o.read = onRead;
      o.write = onWrite;
      o.poll = onPoll;
      o.release = onRelease;
      return o;
    }();
    return ops;
  }
};

namespace {

// The file system's thread is stopped by a signal that interrupts its read of /dev/fuse.
void ignoreSignal(int) {}

void installWakeSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = ignoreSignal;  // no SA_RESTART: the blocked read returns EINTR
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR2, &action, nullptr);
  });
}

}  // namespace

SysfsGpio* startSysfsGpio(const Config& config, const std::string& mountpoint, std::string& error) {
  auto fs = std::make_unique<SysfsGpio>();
  // The SoC's chip must go in first: base() and the line names use chips[0], and the lines belong
  // to it alone, so extra chips are listed but have no lines.
  fs->chips.push_back({config.chipBase, config.chipLabel, config.ngpio});
  for (const ChipEntry& extra : config.extraChips) fs->chips.push_back({extra.base, extra.label, extra.ngpio});
  fs->chipEntry = config.chipEntry;
  fs->exportDenied = config.exportDenied;
  fs->lines.resize(static_cast<std::size_t>(config.ngpio));
  for (Line& line : fs->lines) line.level = config.initialLevel;
  fs->mountpoint = mountpoint;

  // default_permissions: the kernel checks modes, as it does for sysfs.
  const char* argv[] = {"simboard", "-o", "default_permissions,fsname=sysfs,subtype=simgpio"};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  fs->session = fuse_session_new(&args, &SysfsGpio::operations(), sizeof(fuse_lowlevel_ops), fs.get());
  fuse_opt_free_args(&args);
  if (fs->session == nullptr) {
    error = "cannot start the simulated sysfs GPIO class (fuse_session_new)";
    return nullptr;
  }
  if (fuse_session_mount(fs->session, mountpoint.c_str()) != 0) {
    fuse_session_destroy(fs->session);
    error = "cannot mount the simulated sysfs GPIO class on " + mountpoint + " (is /dev/fuse there?)";
    return nullptr;
  }
  installWakeSignal();
  SysfsGpio* raw = fs.get();
  fs->loop = std::thread([raw] {
    // Only this thread takes the wake signal.
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, SIGUSR2);
    pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
    fuse_session_loop(raw->session);
    raw->loopDone = true;
  });
  // The caller owns the object from here and gives it back to stopSysfsGpio, which deletes it.
  return fs.release();
}

void stopSysfsGpio(SysfsGpio* fs) {
  fuse_session_exit(fs->session);
  // One signal may come before the thread blocks in its read and be lost, so it is repeated every
  // 2 ms until loopDone is set. The loop thread sets that after its last use of the session.
  while (!fs->loopDone) {
    pthread_kill(fs->loop.native_handle(), SIGUSR2);
    std::this_thread::sleep_for(Millis(2));
  }
  fs->loop.join();
  {
    std::lock_guard<std::recursive_mutex> lock(fs->mutex);
    for (auto& [handle, file] : fs->files) {
      if (file.pollHandle != nullptr) fuse_pollhandle_destroy(file.pollHandle);
    }
    fs->files.clear();
  }
  fuse_session_unmount(fs->session);
  fuse_session_destroy(fs->session);
  delete fs;
}

// --- the board's view of its lines ---

namespace {

// Run `use` on the board's file system with its lock held, and return what it returns.
template <typename Use>
auto withGpio(SimBoard::State& state, Use use) {
  if (state.gpio == nullptr) {
    std::fprintf(stderr, "simboard: this board was built without sysfs\n");
    std::abort();
  }
  std::lock_guard<std::recursive_mutex> lock(state.gpio->mutex);
  // The result is returned by value, so strings and logs are copied while the lock is held.
  return use(*state.gpio);
}

}  // namespace

int SimBoard::chipBase() const { return state_->config.chipBase; }
int SimBoard::ngpio() const { return state_->config.ngpio; }

void SimBoard::setLevel(int line, int level) {
  withGpio(*state_, [&](SysfsGpio& fs) { fs.setLevel(line, level); });
}

// `k` counts reads of the line's value file since the last reported edge, or since the start if
// there was none. If the count is already past `k`, the action waits until an edge starts it over.
void SimBoard::afterRead(int line, int k, std::function<void()> action) {
  withGpio(*state_, [&](SysfsGpio& fs) { fs.readReactions.push_back({line, k, std::move(action)}); });
}

// `k` counts from the first write to `path`, failed ones included, so it must be higher than the
// number made so far.
void SimBoard::afterWrite(std::string path, int k, std::function<void()> action) {
  withGpio(*state_, [&](SysfsGpio& fs) { fs.writeReactions.push_back({std::move(path), k, std::move(action)}); });
}

// An error of 0 lifts the refusal; another replaces the one before. `path` is relative to the
// class, such as "gpio538/direction".
void SimBoard::refuseWrites(std::string path, int error) {
  withGpio(*state_, [&](SysfsGpio& fs) {
    if (error == 0) {
      fs.refusals.erase(path);
    } else {
      fs.refusals[std::move(path)] = error;
    }
  });
}

// Has the effect of a write to the unexport file but leaves no record in writes(). A line that is
// not exported is left alone.
void SimBoard::unexport(int line) {
  withGpio(*state_, [&](SysfsGpio& fs) { fs.unexportLine(line); });
}

// Unlike the counters below, which throw for a line out of range, this gives nullopt.
std::optional<LineState> SimBoard::line(int line) {
  return withGpio(*state_, [&](SysfsGpio& fs) -> std::optional<LineState> {
    if (line < 0 || line >= fs.lineCount()) return std::nullopt;
    const Line& state = fs.lineAt(line);
    return LineState{state.exported, state.direction, state.edge, state.level};
  });
}

int SimBoard::readsSinceEdge(int line) {
  return withGpio(*state_, [&](SysfsGpio& fs) { return fs.lineAt(line).readsSinceEdge; });
}

int SimBoard::reads(int line) {
  return withGpio(*state_, [&](SysfsGpio& fs) { return fs.lineAt(line).reads; });
}

int SimBoard::pollSleeps(int line) {
  return withGpio(*state_, [&](SysfsGpio& fs) { return fs.lineAt(line).pollSleeps; });
}

int SimBoard::edges(int line) {
  return withGpio(*state_, [&](SysfsGpio& fs) { return fs.lineAt(line).edges; });
}

// True while a value file's last poll found nothing and neither a read nor a wake followed; with
// several readers one sleeper is enough.
bool SimBoard::asleepInPoll(int line) {
  return withGpio(*state_, [&](SysfsGpio& fs) {
    for (const auto& [handle, file] : fs.files) {
      if (file.line == line && file.node == Node::Value && file.asleep) return true;
    }
    return false;
  });
}

std::vector<WriteRecord> SimBoard::writes() {
  return withGpio(*state_, [](SysfsGpio& fs) { return fs.writes; });
}

std::vector<OpenRecord> SimBoard::opens() {
  return withGpio(*state_, [](SysfsGpio& fs) { return fs.opens; });
}

std::vector<ReadRecord> SimBoard::readLog() {
  return withGpio(*state_, [](SysfsGpio& fs) { return fs.reads; });
}

}  // namespace simboard
