// The GPIO model served as /sys/class/gpio: a FUSE file system in a thread of its own. This
// file numbers the model's names as inodes and turns FUSE requests into the model's calls;
// the rules are the model's (gpio_model.cpp).
#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "internal.h"

namespace simboard {

using gpio::Node;
using gpio::Where;

// Translates between inode numbers, FUSE requests and calls on a GpioModel. A lookup turns a
// parent inode and a name into a Where and that into an inode; open stores the model's handle in
// fi->fh, and read, write, poll and release pass it back. The kernel's poll handles are kept under
// that same handle in pollHandles, which the request handlers and the model's waker share under
// pollMutex. mount sets the waker before it starts the loop thread, and the destructor ends the
// thread before it takes the session apart. The model must outlive the Impl.
struct SysfsServer::Impl {
  explicit Impl(GpioModel& served) : model(&served) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();

  GpioModel* model;
  fuse_session* session = nullptr;
  bool mounted = false;
  std::thread loop;
  std::atomic<bool> loopDone{false};
  // The kernel's handle for waking each open file's poll, by the model's handle.
  std::mutex pollMutex;
  std::map<std::uint64_t, fuse_pollhandle*> pollHandles;
};

namespace {

// Inodes: the root, the class's own files, then a block per chip entry and one per line,
// each its directory followed by the files of its table.
constexpr fuse_ino_t kClassIno = 2;
constexpr fuse_ino_t kChipIno = 16;
// whereOf takes a number from 4096 on as a line's, so the chips' blocks must end below it.
constexpr fuse_ino_t kLineIno = 4096;
// The table sizes set the block sizes, and the order of a table sets the numbers: encoding and
// decoding both rely on the same tables.
constexpr fuse_ino_t kInosPerChip = 1 + std::size(gpio::kChipFiles);
constexpr fuse_ino_t kInosPerLine = 1 + std::size(gpio::kLineFiles);
static_assert(kClassIno + std::size(gpio::kClassFiles) <= kChipIno, "the class's files overlap the chips");

// What a sysfs attribute always reports besides edge events.
constexpr unsigned kDefaultPollMask = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;

// Position of `node` in the table, or N when it is not there. Callers pass a node of the table: N
// would give a number past its block.
template <std::size_t N>
fuse_ino_t indexIn(const gpio::Entry (&table)[N], Node node) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i].node == node) return i;
  }
  return N;
}

fuse_ino_t inoOf(const Where& at) {
  switch (at.node) {
    case Node::Root: return FUSE_ROOT_ID;
    case Node::Export:
    case Node::Unexport: return kClassIno + indexIn(gpio::kClassFiles, at.node);
    case Node::ChipDir: return kChipIno + static_cast<fuse_ino_t>(at.chip) * kInosPerChip;
    case Node::LineDir: return kLineIno + static_cast<fuse_ino_t>(at.line) * kInosPerLine;
    // A file's number is its directory's plus 1 plus its place in the table. at.chip decides
    // between the two kinds, so it must be negative for a line's file.
    default:
      if (at.chip >= 0) return inoOf({Node::ChipDir, -1, at.chip}) + 1 + indexIn(gpio::kChipFiles, at.node);
      return inoOf({Node::LineDir, at.line}) + 1 + indexIn(gpio::kLineFiles, at.node);
  }
}

// What an inode stands for, or Node::None when it does not exist (now).
Where whereOf(GpioModel& model, fuse_ino_t ino) {
  Where at;
  if (ino == FUSE_ROOT_ID) {
    at = {Node::Root};
  } else if (ino >= kClassIno && ino < kClassIno + std::size(gpio::kClassFiles)) {
    at = {gpio::kClassFiles[ino - kClassIno].node};
  } else if (ino >= kChipIno && ino < kLineIno) {
    const fuse_ino_t slot = (ino - kChipIno) % kInosPerChip;
    at = {slot == 0 ? Node::ChipDir : gpio::kChipFiles[slot - 1].node, -1,
          static_cast<int>((ino - kChipIno) / kInosPerChip)};
  } else if (ino >= kLineIno) {
    const fuse_ino_t slot = (ino - kLineIno) % kInosPerLine;
    at = {slot == 0 ? Node::LineDir : gpio::kLineFiles[slot - 1].node, static_cast<int>((ino - kLineIno) / kInosPerLine)};
  }
  // The arithmetic accepts numbers of lines or chips that are not there, so the model has the last
  // word.
  return model.exists(at) ? at : Where{};
}

struct stat attributesOf(const Where& at) {
  struct stat st {};
  st.st_ino = inoOf(at);
  st.st_mode = gpio::modeOf(at.node);
  st.st_nlink = gpio::isDir(at.node) ? 2 : 1;
  st.st_size = gpio::isDir(at.node) ? 0 : 4096;  // as sysfs reports every attribute
  st.st_blksize = 4096;
  return st;
}

SysfsServer::Impl& servedBy(fuse_req_t req) { return *static_cast<SysfsServer::Impl*>(fuse_req_userdata(req)); }
GpioModel& modelOf(fuse_req_t req) { return *servedBy(req).model; }

void replyEntry(fuse_req_t req, const Where& at) {
  fuse_entry_param entry{};
  entry.ino = inoOf(at);
  entry.generation = 1;
  entry.attr = attributesOf(at);
  entry.attr_timeout = 0;  // exported lines appear and go at once
  entry.entry_timeout = 0;
  fuse_reply_entry(req, &entry);
}

void onLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  GpioModel& model = modelOf(req);
  const Where found = model.child(whereOf(model, parent), name);
  if (found.node == Node::None) return static_cast<void>(fuse_reply_err(req, ENOENT));
  replyEntry(req, found);
}

void onGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  const Where at = whereOf(modelOf(req), ino);
  if (at.node == Node::None) return static_cast<void>(fuse_reply_err(req, ENOENT));
  const struct stat st = attributesOf(at);
  fuse_reply_attr(req, &st, 0);
}

// Truncation (a shell's "echo 26 > export") changes nothing on an attribute.
void onSetattr(fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info* fi) { onGetattr(req, ino, fi); }

void onReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
  GpioModel& model = modelOf(req);
  const Where dir = whereOf(model, ino);
  if (!gpio::isDir(dir.node)) return static_cast<void>(fuse_reply_err(req, dir.node == Node::None ? ENOENT : ENOTDIR));
  // The directories sit right under the root, and the root is its own parent, so ".." is the root.
  std::vector<gpio::Named> entries = {{".", dir}, {"..", {Node::Root}}};
  for (gpio::Named& entry : model.children(dir)) entries.push_back(std::move(entry));
  std::vector<char> buffer(size);
  std::size_t used = 0;
  // The offset given with an entry is the index of the one after it. If entries 0 to 2 fit, the
  // next call comes with offset 3, builds the list again and goes on from there; past the end the
  // reply is empty, which ends the listing.
  for (std::size_t index = static_cast<std::size_t>(offset); index < entries.size(); ++index) {
    const struct stat st = attributesOf(entries[index].where);
    const std::size_t need = fuse_add_direntry(req, buffer.data() + used, size - used, entries[index].name.c_str(),
                                               &st, static_cast<off_t>(index + 1));
    // fuse_add_direntry returns the space an entry needs even when it does not fit, and then
    // writes nothing.
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

void onOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  GpioModel& model = modelOf(req);
  const GpioModel::Opened opened = model.open(whereOf(model, ino), fi->flags);
  if (opened.error != 0) return static_cast<void>(fuse_reply_err(req, opened.error));
  fi->fh = opened.handle;
  fi->direct_io = 1;  // every read reaches the model
  fi->keep_cache = 0;
  fuse_reply_open(req, fi);
}

void onRead(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
  const GpioModel::Answer answer = modelOf(req).read(fi->fh, size, offset, Clock::now());
  if (answer.error != 0) return static_cast<void>(fuse_reply_err(req, answer.error));
  fuse_reply_buf(req, answer.data.data(), answer.data.size());
}

void onWrite(fuse_req_t req, fuse_ino_t, const char* buffer, size_t size, off_t, fuse_file_info* fi) {
  const int error = modelOf(req).write(fi->fh, std::string_view(buffer, size));
  if (error != 0) return static_cast<void>(fuse_reply_err(req, error));
  fuse_reply_write(req, size);
}

void onPoll(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, fuse_pollhandle* handle) {
  SysfsServer::Impl& served = servedBy(req);
  if (handle != nullptr) {
    std::lock_guard<std::mutex> lock(served.pollMutex);
    // A file keeps one handle, the newest; the one it replaces is destroyed here. It is stored
    // before the model is asked, so an edge that arrives in between finds a handle to notify.
    fuse_pollhandle*& kept = served.pollHandles[fi->fh];
    if (kept != nullptr) fuse_pollhandle_destroy(kept);
    kept = handle;
  }
  const GpioModel::PollAnswer answer = served.model->poll(fi->fh, fuse_req_ctx(req)->pid);
  if (answer.error != 0) return static_cast<void>(fuse_reply_err(req, answer.error));
  fuse_reply_poll(req, kDefaultPollMask | (answer.event ? POLLERR | POLLPRI : 0));
}

// Does nothing for a file that was never polled.
void dropPollHandle(SysfsServer::Impl& served, std::uint64_t handle) {
  std::lock_guard<std::mutex> lock(served.pollMutex);
  const auto kept = served.pollHandles.find(handle);
  if (kept == served.pollHandles.end()) return;
  fuse_pollhandle_destroy(kept->second);
  served.pollHandles.erase(kept);
}

void onRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  SysfsServer::Impl& served = servedBy(req);
  served.model->release(fi->fh);
  dropPollHandle(served, fi->fh);
  fuse_reply_err(req, 0);
}

constexpr fuse_lowlevel_ops kOperations = [] {
  fuse_lowlevel_ops ops{};
  ops.lookup = onLookup;
  ops.getattr = onGetattr;
  ops.setattr = onSetattr;
  ops.readdir = onReaddir;
  ops.open = onOpen;
  ops.read = onRead;
  ops.write = onWrite;
  ops.poll = onPoll;
  ops.release = onRelease;
  return ops;
}();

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

std::unique_ptr<SysfsServer> SysfsServer::mount(GpioModel& model, const std::string& mountpoint,
                                                std::string& error) {
  auto impl = std::make_unique<Impl>(model);
  // default_permissions: the kernel checks modes, as it does for sysfs.
  const char* argv[] = {"simboard", "-o", "default_permissions,fsname=sysfs,subtype=simgpio"};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  // impl.get() comes back as the request's user data, so the Impl must stay at this address;
  // moving the unique_ptr does not move it.
  impl->session = fuse_session_new(&args, &kOperations, sizeof kOperations, impl.get());
  fuse_opt_free_args(&args);
  if (impl->session == nullptr) {
    error = "cannot start the simulated sysfs GPIO class (fuse_session_new)";
    return nullptr;
  }
  if (fuse_session_mount(impl->session, mountpoint.c_str()) != 0) {
    error = "cannot mount the simulated sysfs GPIO class on " + mountpoint + " (is /dev/fuse there?)";
    // Returning here runs ~Impl, which finds no thread and mounted still false, and so just
    // destroys the session.
    return nullptr;
  }
  impl->mounted = true;
  Impl* served = impl.get();
  model.setPollWaker([served](std::uint64_t handle) {
    std::lock_guard<std::mutex> lock(served->pollMutex);
    const auto kept = served->pollHandles.find(handle);
    if (kept != served->pollHandles.end()) fuse_lowlevel_notify_poll(kept->second);
  });
  // The handler is in place before the thread exists: SIGUSR2 would otherwise end the process.
  installWakeSignal();
  impl->loop = std::thread([served] {
    // Only this thread takes the wake signal.
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, SIGUSR2);
    pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
    fuse_session_loop(served->session);
    served->loopDone = true;
  });
  return std::make_unique<SysfsServer>(std::move(impl));
}

SysfsServer::Impl::~Impl() {
  if (loop.joinable()) {
    fuse_session_exit(session);
    // A signal that lands before the thread blocks in its read is lost, so it is sent again every
    // 2 ms until the loop reports its end.
    while (!loopDone) {
      pthread_kill(loop.native_handle(), SIGUSR2);
      std::this_thread::sleep_for(Millis(2));
    }
    loop.join();
  }
  // The waker holds a raw pointer to this Impl and uses pollHandles, so it is taken away before
  // the handles are destroyed. The handles go before the session they belong to.
  model->setPollWaker(nullptr);
  for (auto& [handle, kept] : pollHandles) fuse_pollhandle_destroy(kept);
  if (mounted) fuse_session_unmount(session);
  if (session != nullptr) fuse_session_destroy(session);
}

SysfsServer::SysfsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SysfsServer::~SysfsServer() = default;

}  // namespace simboard
