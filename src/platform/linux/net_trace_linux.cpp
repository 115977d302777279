/*
 * Samples per-process UDP traffic over IPv4 with eBPF cgroup programs embedded in the binary, and
 * turns what their maps hold into the byte-encoded events a NetTraceSink consumes. start_trace
 * finds the cgroup v2 root in /proc/self/mountinfo, opens it and loads the object. enable_provider
 * attaches every program there. process then drains the maps every kDrainPeriod until stop_trace
 * sets stopping_. One mutex guards all state. Each drain first pushes the sink's watched pids into
 * the "watched" map, then turns the running "totals" into deltas against last_, then empties
 * "dests".
 */
#include "platform/linux/net_trace_linux.hpp"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "platform/linux/fd_linux.hpp"

namespace trelk {

extern const std::uint8_t kNetmonBpf[];
extern const std::size_t kNetmonBpf_size;

namespace {

// Mount points escape space, tab, newline and backslash as three octal digits.
std::string unescape_mount(std::string_view s) {
  // Example: "a\040b" gives 0*64 + 4*8 + 0 = 32, a space, and the index then skips the three
  // digits. A backslash followed by fewer than three characters is copied as it is.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
      out.push_back(static_cast<char>(v));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// libbpf returns negative codes while errno holds positive ones, and both map to the same status:
// -EACCES and EACCES both give Denied with the positive code.
TraceStatus failure_of(int err) {
  if (err < 0) err = -err;
  if (err == EPERM || err == EACCES) return {TraceFailure::Denied, std::uint32_t(err)};
  return {TraceFailure::Other, std::uint32_t(err)};
}

// What each drained record becomes: the same event ids ETW gives.
constexpr std::uint16_t kSentId = 42;      // UDP over IPv4, sent
constexpr std::uint16_t kReceivedId = 43;  // UDP over IPv4, received
// How long process sleeps between drains when no stop arrives.
constexpr auto kDrainPeriod = std::chrono::milliseconds(500);

// Running byte counts for one pid, read from the "totals" map in this layout.
struct Totals {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
};
// Key of the "dests" map; keys are copied straight into it, so its fields and their order must
// match what the kernel writes.
struct Dest {
  std::uint32_t pid = 0;
  std::uint32_t addr = 0;  // network order, as the kernel wrote it
};

// Writes little-endian whatever the host order, so the event bytes are the same on every machine.
void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Byte counts travel as 32-bit values; a larger delta goes as several events.
void deliver(NetTraceSink& sink, std::uint16_t id, std::uint32_t pid, std::uint64_t bytes) {
  // Example: 5,000,000,000 bytes go as 4,294,967,295 and then 705,032,705; zero bytes sends no
  // event.
  while (bytes > 0) {
    std::uint32_t part = bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(bytes);
    // Payload: pid, then the byte count, both little-endian.
    std::uint8_t data[8];
    put_le32(data, pid);
    put_le32(data + 4, part);
    sink.on_event(id, data, sizeof data);
    bytes -= part;
  }
}

class LinuxNetTrace final : public NetTracePort {
 public:
  LinuxNetTrace() {
    // The program keeps no log; libbpf would otherwise print its loader's chatter.
    libbpf_set_print(nullptr);
  }
  ~LinuxNetTrace() override { stop_trace(); }

  TraceStatus start_trace() override {
    std::lock_guard lock(mutex_);
    // Any earlier session is torn down first, so a second start_trace leaves only one loaded
    // object and one cgroup fd.
    close_locked();
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    auto root = cgroup2_root(text.str());
    if (!root) return failure_of(ENOENT);
    cgroup_ = Fd(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cgroup_.valid()) return failure_of(errno);
    // Cleared so a leftover errno is not reported when bpf_object__open_mem fails without setting
    // one; EINVAL is used then.
    errno = 0;
    object_ = bpf_object__open_mem(kNetmonBpf, kNetmonBpf_size, nullptr);
    if (object_ == nullptr) return failure_of(errno ? errno : EINVAL);
    int err = bpf_object__load(object_);
    if (err != 0) {
      close_locked();
      return failure_of(err);
    }
    stopping_ = false;
    // The freshly loaded maps start from zero, so the first drain must deliver their totals in
    // full.
    last_.clear();
    pushed_watched_.clear();
    return {};
  }

  TraceStatus enable_provider() override {
    std::lock_guard lock(mutex_);
    // Needs a loaded object from start_trace, ESRCH otherwise. If any program fails to attach, the
    // links made so far are destroyed, so either all programs end up attached or none do.
    if (object_ == nullptr) return failure_of(ESRCH);
    bpf_program* program;
    bpf_object__for_each_program(program, object_) {
      bpf_link* link = bpf_program__attach_cgroup(program, cgroup_.get());
      if (link == nullptr) {
        int err = errno;
        destroy_links_locked();
        return failure_of(err ? err : EINVAL);
      }
      links_.push_back(link);
    }
    return {};
  }

  void stop_trace() override {
    std::lock_guard lock(mutex_);
    // Clearing object_ makes any later drain return at once. stopping_ is set under the lock, so
    // process's wait loop ends on this notification.
    close_locked();
    stopping_ = true;
    wake_.notify_all();
  }

  TraceStatus open_consumer() override {
    pthread_setname_np(pthread_self(), "tk-etw");
    std::lock_guard lock(mutex_);
    // Succeeds only when programs are both loaded and attached.
    return object_ != nullptr && !links_.empty() ? TraceStatus{} : failure_of(ESRCH);
  }

  void process(NetTraceSink& sink) override {
    std::unique_lock lock(mutex_);
    // wait_for returns false on timeout, so each kDrainPeriod without a stop runs one drain. The
    // mutex is held during drain_locked, so stop_trace waits for a drain in progress to finish.
    while (!wake_.wait_for(lock, kDrainPeriod, [this] { return stopping_; })) {
      drain_locked(sink);
    }
  }

  void close_consumer() override {}

 private:
  int map_fd(const char* name) {
    bpf_map* map = bpf_object__find_map_by_name(object_, name);
    // -1 when the object has no map of that name; the map calls that follow then fail, and the
    // loops find no keys.
    return map ? bpf_map__fd(map) : -1;
  }

  void drain_locked(NetTraceSink& sink) {
    if (object_ == nullptr) return;
    sync_watched_locked(sink.watched());
    drain_totals_locked(sink);
    drain_dests_locked(sink);
  }

  // Only differences reach the kernel: with {10, 20} pushed and {20, 30} watched now, 10 is
  // deleted and 30 is added.
  void sync_watched_locked(const std::vector<std::uint32_t>& pids) {
    int fd = map_fd("watched");
    std::set<std::uint32_t> now(pids.begin(), pids.end());
    for (auto pid : pushed_watched_) {
      if (!now.contains(pid)) bpf_map_delete_elem(fd, &pid);
    }
    std::uint8_t one = 1;
    for (auto pid : now) {
      if (!pushed_watched_.contains(pid)) bpf_map_update_elem(fd, &pid, &one, BPF_ANY);
    }
    pushed_watched_ = std::move(now);
  }

  // The kernel keeps running totals; the sink wants what happened since last time.
  void drain_totals_locked(NetTraceSink& sink) {
    int fd = map_fd("totals");
    std::map<std::uint32_t, Totals> seen;
    std::uint32_t key = 0;
    std::uint32_t next = 0;
    // A null previous key yields the first key; the loop ends when no key follows the last one.
    for (void* prev = nullptr; bpf_map_get_next_key(fd, prev, &next) == 0; prev = &key) {
      key = next;
      Totals t;
      if (bpf_map_lookup_elem(fd, &key, &t) == 0) seen[key] = t;
    }
    // Example: 1000 received before and 1500 now delivers 500; 300 now delivers 300.
    for (const auto& [pid, now] : seen) {
      Totals before = last_.contains(pid) ? last_[pid] : Totals{};
      // Lower than before: the kernel dropped the entry (least recently used) and
      // began it again, so all of it is new.
      deliver(sink, kReceivedId, pid,
              now.received >= before.received ? now.received - before.received : now.received);
      deliver(sink, kSentId, pid, now.sent >= before.sent ? now.sent - before.sent : now.sent);
    }
    // Replacing last_ with this pass drops pids the kernel no longer holds, so a pid that
    // reappears counts from zero.
    last_ = std::move(seen);
  }

  void drain_dests_locked(NetTraceSink& sink) {
    int fd = map_fd("dests");
    std::vector<Dest> found;
    Dest key;
    Dest* prev = nullptr;
    // All keys are gathered before any is deleted, so the walk never steps from an entry removed
    // under it.
    while (bpf_map_get_next_key(fd, prev, &key) == 0) {
      found.push_back(key);
      prev = &found.back();
      key = {};
    }
    for (const auto& d : found) {
      // Destination event: pid, a zero byte count, then the IPv4 address. That is twelve bytes
      // against the eight of a volume event, under the same sent id.
      std::uint8_t data[12];
      put_le32(data, d.pid);
      put_le32(data + 4, 0);
      std::memcpy(data + 8, &d.addr, 4);  // already in network order
      sink.on_event(kSentId, data, sizeof data);
      // Each reported key is deleted, so a destination is reported again only once the kernel
      // records it anew.
      bpf_map_delete_elem(fd, &d);
    }
  }

  void destroy_links_locked() {
    for (auto* link : links_) bpf_link__destroy(link);
    links_.clear();
  }

  void close_locked() {
    // Links are destroyed before the object that owns their programs; the cgroup fd goes last.
    destroy_links_locked();
    if (object_ != nullptr) bpf_object__close(object_);
    object_ = nullptr;
    cgroup_.reset();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  Fd cgroup_;
  bpf_object* object_ = nullptr;
  std::vector<bpf_link*> links_;
  std::map<std::uint32_t, Totals> last_;
  std::set<std::uint32_t> pushed_watched_;
};

}  // namespace

// Each mountinfo line has the mount's root in field 3, its mount point in field 4, and the
// filesystem type right after the lone "-" separator. Only a cgroup2 mount of the hierarchy's own
// root "/" counts, and the first one found is returned unescaped.
std::optional<std::string> cgroup2_root(std::string_view mountinfo) {
  std::istringstream lines{std::string(mountinfo)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    auto dash = std::find(f.begin(), f.end(), "-");
    // Lines with fewer than five fields, or with nothing after the separator, are skipped rather
    // than indexed.
    if (f.size() < 5 || dash == f.end() || dash + 1 == f.end()) continue;
    if (*(dash + 1) == "cgroup2" && f[3] == "/") return unescape_mount(f[4]);
  }
  return std::nullopt;
}

std::unique_ptr<NetTracePort> make_linux_net_trace() {
  return std::make_unique<LinuxNetTrace>();
}

}  // namespace trelk
