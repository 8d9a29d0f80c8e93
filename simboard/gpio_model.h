// The simulated board's GPIO lines as the kernel's legacy sysfs GPIO class keeps them: which
// lines are exported, their direction, edge and level, the files open on them and the edge
// events a poll on a value file reports, with the logs and staged reactions tests drive it by.
// No file system here: an adapter (sysfs_fuse.cpp) serves it at /sys/class/gpio.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simboard.h"

namespace simboard {

// A gpiochip entry: the SoC's own, or another (such as a firmware GPIO expander).
struct Chip {
  int base;
  std::string label;
  int ngpio;
};

namespace gpio {

enum class Node { None, Root, Export, Unexport, ChipDir, ChipBase, ChipLabel, ChipNgpio, LineDir, Direction, Edge, Value };

// What a name of the class stands for: its node, and the line or chip it belongs to (else -1).
struct Where {
  Node node = Node::None;
  int line = -1;
  int chip = -1;
};

// The fixed entries of each kind of directory, in the order a listing gives them.
struct Entry {
  const char* name;
  Node node;
};
inline constexpr Entry kClassFiles[] = {{"export", Node::Export}, {"unexport", Node::Unexport}};
inline constexpr Entry kChipFiles[] = {{"base", Node::ChipBase}, {"label", Node::ChipLabel}, {"ngpio", Node::ChipNgpio}};
inline constexpr Entry kLineFiles[] = {{"direction", Node::Direction}, {"edge", Node::Edge}, {"value", Node::Value}};

struct Named {
  std::string name;
  Where where;
};

bool isDir(Node node);
// File type and permission bits, as sysfs gives them.
mode_t modeOf(Node node);

}  // namespace gpio

class GpioModel {
 public:
  struct Setup {
    std::vector<Chip> chips;  // chips[0] is the SoC's own; its lines are the model's lines
    bool chipEntry = true;    // whether the chips are listed at all
    bool exportDenied = false;
    int initialLevel = 1;
  };

  // `changed` runs after every change the model makes (with its lock held).
  GpioModel(Setup setup, std::function<void()> changed);

  // Called with a file's handle when an edge wakes the polls on it; set by the file system
  // that serves the model, cleared (nullptr) when it stops.
  void setPollWaker(std::function<void(std::uint64_t handle)> wake);

  // --- names ---
  // The entry `name` of directory `dir`, or a Where of Node::None.
  gpio::Where child(const gpio::Where& dir, std::string_view name);
  // The entries of `dir`, without "." and "..".
  std::vector<gpio::Named> children(const gpio::Where& dir);
  // Whether `at` exists now (a line's directory and files only while it is exported).
  bool exists(const gpio::Where& at);

  // --- open files, by the handle open() gave ---
  struct Opened {
    int error;  // 0 when opened
    std::uint64_t handle;
  };
  Opened open(const gpio::Where& at, int flags);
  struct Answer {
    int error;
    std::string data;
  };
  // `arrived`: when the file system took the request, for the read log.
  Answer read(std::uint64_t handle, std::size_t size, std::int64_t offset, Clock::time_point arrived);
  int write(std::uint64_t handle, std::string_view data);
  struct PollAnswer {
    int error;
    bool event;  // POLLERR | POLLPRI: the attribute changed since the file last read it
  };
  // Without an event the poller (the thread `poller`) goes to sleep, until setLevel() reports
  // an edge.
  PollAnswer poll(std::uint64_t handle, pid_t poller);
  void release(std::uint64_t handle);

  // --- what the board does and sees (SimBoard's GPIO calls) ---
  void setLevel(int line, int level);
  void unexport(int line);
  void afterRead(int line, int k, std::function<void()> action);
  void afterWrite(std::string path, int k, std::function<void()> action);
  void refuseWrites(std::string path, int error);
  std::optional<LineState> line(int line);
  int readsSinceEdge(int line);
  int reads(int line);
  int pollSleeps(int line);
  int edges(int line);
  // The threads whose last poll on one of the line's value files found nothing, with no edge
  // or read since: told to sleep (whether they sleep yet is the host's to say).
  std::vector<pid_t> pollersAsleep(int line);
  std::vector<WriteRecord> writes();
  std::vector<OpenRecord> opens();
  std::vector<ReadRecord> readLog();

 private:
  struct Line {
    bool exported = false;
    std::string direction = "in";
    std::string edge = "none";
    int level = 1;
    unsigned event = 1;  // the value attribute's change counter; a fresh open has seen 0
    int generation = 0;  // bumped by unexport: files opened on an earlier export go stale
    int reads = 0;
    int readsSinceEdge = 0;
    int pollSleeps = 0;
    int edges = 0;
  };
  struct OpenFile {
    gpio::Where at;
    int generation;
    unsigned seenEvent = 0;
    bool asleep = false;  // its last poll found nothing, and no edge or read came since
    pid_t poller = 0;     // the thread of that poll
  };
  // An action staged for the `after`th read of a line, or the `after`th write to a file.
  template <typename Key>
  struct Reaction {
    Key key;
    int after;
    std::function<void()> action;
  };
  template <typename Key>
  static void react(std::vector<Reaction<Key>>& reactions, const Key& key, int count);

  int base() const { return chips_[0].base; }
  int lineCount() const { return static_cast<int>(lines_.size()); }
  Line& lineAt(int line) { return lines_.at(static_cast<std::size_t>(line)); }
  std::string chipName(int chip) const;
  std::string lineName(int line) const;
  std::string pathOf(const gpio::Where& at) const;
  std::string contentOf(const gpio::Where& at) const;
  int lineNamed(std::string_view text) const;
  bool stale(const OpenFile& file) const;
  unsigned eventOf(const OpenFile& file) const;
  int exportLine(int line);
  int unexportLine(int line);
  int applyWrite(const gpio::Where& at, std::string_view data);
  void reportEdge(int line);

  // Recursive: a staged reaction runs with the lock held, so that nothing moves between the
  // answer it follows and its effect, and it acts through the public calls (setLevel, ...).
  std::recursive_mutex mutex_;
  std::function<void()> changed_;
  std::function<void(std::uint64_t)> wake_;
  std::vector<Chip> chips_;
  bool chipEntry_;
  bool exportDenied_;
  std::vector<Line> lines_;
  std::map<std::uint64_t, OpenFile> files_;
  std::uint64_t nextHandle_ = 1;
  std::vector<Reaction<int>> readReactions_;           // by line
  std::vector<Reaction<std::string>> writeReactions_;  // by path
  std::map<std::string, int> writeCounts_;
  std::map<std::string, int> refusals_;                // by path: the error its writes get
  std::vector<WriteRecord> writes_;
  std::vector<OpenRecord> opens_;
  std::vector<ReadRecord> reads_;
};

}  // namespace simboard
