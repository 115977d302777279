#include "platform/linux/game_route_linux.hpp"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <grp.h>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/linux/fd_linux.hpp"
#include "platform/linux/gio_linux.hpp"
#include "platform/linux/net_trace_linux.hpp"
#include "platform/linux/netlink_linux.hpp"
#include "platform/linux/tunnel_linux.hpp"

namespace trelk {

extern const std::uint8_t kPergameBpf[];
extern const std::size_t kPergameBpf_size;

namespace {

constexpr const char* kNoCgroup = "Нет иерархии cgroup v2 для маршрутизации игр";
constexpr const char* kNoProgram = "Не удалось загрузить программу пометки сокетов";
constexpr const char* kNoAttach = "Не удалось подключить программу пометки сокетов";
constexpr const char* kNoJoin = "Не удалось перевести процесс в группу игр";
constexpr const char* kNoScope = "systemd не создал область для игры";
constexpr const char* kNoProcess = "Процесс не найден";
constexpr const char* kNoTunnelLink = "Нет интерфейса туннеля";
constexpr const char* kNoRoute = "Не удалось добавить маршрут для игр";
constexpr const char* kNoRule = "Не удалось добавить правило маршрутизации для игр";

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool process_exists(std::uint32_t pid) {
  return pid > 0 && ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

// The parent of `pid` (4th field of /proc/PID/stat, after the parenthesised name).
std::uint32_t parent_of(std::uint32_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(text.substr(name_end + 1));
  std::string state;
  std::uint32_t parent = 0;
  fields >> state >> parent;
  return parent;
}

// `root` and every process descending from it now, parents before children.
std::vector<std::uint32_t> process_tree(std::uint32_t root) {
  std::multimap<std::uint32_t, std::uint32_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<std::uint32_t>(std::stoul(name));
    children.emplace(parent_of(pid), pid);
  }
  std::vector<std::uint32_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [from, to] = children.equal_range(tree[i]);
    for (auto it = from; it != to; ++it) tree.push_back(it->second);
  }
  return tree;
}

int write_pid(const std::string& cgroup, std::uint32_t pid) {
  Fd fd(::open((cgroup + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  const std::string text = std::to_string(pid);
  return ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0
                                                                                          : errno;
}

std::vector<std::uint32_t> read_pids(const std::string& cgroup) {
  std::istringstream in(read_file(cgroup + "/cgroup.procs"));
  std::vector<std::uint32_t> pids;
  for (std::uint32_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

bool systemd_runs() {
  return ::access("/run/systemd/system", F_OK) == 0;
}

// --- Policy rules and the games' table over rtnetlink. ---

// One request with an acknowledgement: 0 or its errno.
int acked(nlmsghdr* header) {
  header->nlmsg_flags |= NLM_F_ACK;
  return linux_nl::exchange(NETLINK_ROUTE, header, [](const nlmsghdr*) {});
}

struct RuleSpec {
  unsigned char family;
  std::uint32_t priority;
  unsigned char action;   // FR_ACT_TO_TBL or FR_ACT_UNREACHABLE
  std::uint32_t table;    // with FR_ACT_TO_TBL
  bool suppress_default;  // "suppress_prefixlength 0"
};

int add_rule(const RuleSpec& rule) {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* header = mnl_nlmsg_put_header(buffer.data());
  header->nlmsg_type = RTM_NEWRULE;
  header->nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
  auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(header, sizeof(fib_rule_hdr)));
  frh->family = rule.family;
  frh->action = rule.action;
  frh->table = static_cast<unsigned char>(rule.table < 256 ? rule.table : RT_TABLE_UNSPEC);
  mnl_attr_put_u32(header, FRA_PRIORITY, rule.priority);
  mnl_attr_put_u32(header, FRA_FWMARK, kGameMark);
  mnl_attr_put_u32(header, FRA_FWMASK, 0xFFFFFFFFu);
  if (rule.action == FR_ACT_TO_TBL) mnl_attr_put_u32(header, FRA_TABLE, rule.table);
  if (rule.suppress_default) mnl_attr_put_u32(header, FRA_SUPPRESS_PREFIXLEN, 0);
  // Marked as ours, so that a later start finds what a killed run left.
  mnl_attr_put_u8(header, FRA_PROTOCOL, kTrelkRouteProtocol);
  return acked(header);
}

// Every message of a dump of `type` for `family` that `keep` selects, whole.
std::vector<std::vector<char>> dump_selected(std::uint16_t type, unsigned char family,
                                             const std::function<bool(const nlmsghdr*)>& keep) {
  std::vector<std::vector<char>> kept;
  rtgenmsg body{};
  body.rtgen_family = family;
  linux_nl::dump(type, &body, sizeof body, [&](const nlmsghdr* message) {
    if (keep(message)) {
      const auto* bytes = reinterpret_cast<const char*>(message);
      kept.emplace_back(bytes, bytes + message->nlmsg_len);
    }
  });
  return kept;
}

// The attribute `type` of a message whose fixed header is `header_size` bytes long.
const nlattr* attribute(const nlmsghdr* message, std::size_t header_size, std::uint16_t type) {
  const auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(message));
  const auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(message, header_size));
  const nlattr* found = nullptr;
  while (mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr)))) {
    if (mnl_attr_get_type(attr) == type) found = attr;
    attr = mnl_attr_next(attr);
  }
  return found;
}

bool our_rule(const nlmsghdr* message) {
  const nlattr* protocol = attribute(message, sizeof(fib_rule_hdr), FRA_PROTOCOL);
  const nlattr* mark = attribute(message, sizeof(fib_rule_hdr), FRA_FWMARK);
  return protocol && mnl_attr_get_u8(protocol) == kTrelkRouteProtocol && mark &&
         mnl_attr_get_u32(mark) == kGameMark;
}

bool in_game_table(const nlmsghdr* message) {
  const auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
  const nlattr* table = attribute(message, sizeof(rtmsg), RTA_TABLE);
  return (table ? mnl_attr_get_u32(table) : rt->rtm_table) == kGameTable;
}

// Sends each dumped message back as a deletion; true when any was there.
bool delete_all(std::vector<std::vector<char>> messages, std::uint16_t delete_type) {
  for (auto& bytes : messages) {
    auto* header = reinterpret_cast<nlmsghdr*>(bytes.data());
    header->nlmsg_type = delete_type;
    header->nlmsg_flags = 0;
    acked(header);
  }
  return !messages.empty();
}

bool remove_rules_and_table() {
  bool removed = false;
  for (unsigned char family : {AF_INET, AF_INET6}) {
    removed |= delete_all(dump_selected(RTM_GETRULE, family, our_rule), RTM_DELRULE);
    removed |= delete_all(dump_selected(RTM_GETROUTE, family, in_game_table), RTM_DELROUTE);
  }
  return removed;
}

int add_default_route(unsigned ifindex) {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* header = mnl_nlmsg_put_header(buffer.data());
  header->nlmsg_type = RTM_NEWROUTE;
  header->nlmsg_flags = NLM_F_CREATE | NLM_F_REPLACE;
  auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(rtmsg)));
  rt->rtm_family = AF_INET;
  rt->rtm_dst_len = 0;
  rt->rtm_table = RT_TABLE_UNSPEC;
  rt->rtm_protocol = kTrelkRouteProtocol;
  rt->rtm_scope = RT_SCOPE_LINK;
  rt->rtm_type = RTN_UNICAST;
  mnl_attr_put_u32(header, RTA_TABLE, kGameTable);
  mnl_attr_put_u32(header, RTA_OIF, ifindex);
  return acked(header);
}

// --- systemd's transient scopes. ---

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";

// Asks systemd for a scope holding `pid`; its cgroup path (relative to the root)
// once the process is in it, or the failure's text.
Result<std::string> start_scope(std::uint32_t pid) {
  // The system bus itself (no private address to pass): GCC at -O1 mistakes the
  // empty optional of connect_bus for a string read uninitialised.
  BusConnection bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  if (!bus) return Result<std::string>::failure(kNoScope);
  const std::string unit = game_scope_name(pid);
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a(sv)"));
  g_variant_builder_add(&properties, "(sv)", "Description",
                        g_variant_new_string("trelk: a game routed through the tunnel"));
  g_variant_builder_add(&properties, "(sv)", "CollectMode",
                        g_variant_new_string("inactive-or-failed"));
  GVariantBuilder pids;
  g_variant_builder_init(&pids, G_VARIANT_TYPE("au"));
  g_variant_builder_add(&pids, "u", pid);
  g_variant_builder_add(&properties, "(sv)", "PIDs", g_variant_builder_end(&pids));
  GError* error = nullptr;
  Variant reply(g_dbus_connection_call_sync(
      bus.get(), kSystemd, kManagerPath, kManager, "StartTransientUnit",
      g_variant_new("(ssa(sv)a(sa(sv)))", unit.c_str(), "fail", &properties, nullptr),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error));
  if (error) g_error_free(error);
  if (!reply) return Result<std::string>::failure(kNoScope);
  // The job moves the process; it is done when the process's cgroup is the scope's.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    auto path = unified_cgroup_path(read_file("/proc/" + std::to_string(pid) + "/cgroup"));
    if (path && path->size() > unit.size() &&
        path->compare(path->size() - unit.size(), unit.size(), unit) == 0) {
      return *path;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Result<std::string>::failure(kNoScope);
}

class LinuxGameRoute final : public GameRoutePort {
 public:
  ~LinuxGameRoute() override { release(); }

  Result<std::string> join(std::uint32_t pid) override {
    using Out = Result<std::string>;
    if (!process_exists(pid)) return Out::failure(kNoProcess, ErrorKind::BadInput);
    std::lock_guard lock(mutex_);
    auto root = cgroup_root_locked();
    if (!root) return Out::failure_of(root);
    if (systemd_runs()) {
      auto scope = start_scope(pid);
      if (!scope) return scope;
      const std::string dir = root.value() + scope.value();
      auto attached = attach_locked(dir);
      if (!attached) return Out::failure_of(attached);
      return dir;
    }
    const std::string dir = root.value() + "/" + own_cgroup_name();
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      return Out::failure(with_code(kNoJoin, static_cast<std::uint32_t>(errno)));
    }
    auto attached = attach_locked(dir);
    if (!attached) return Out::failure_of(attached);
    if (int err = write_pid(dir, pid); err != 0) {
      return Out::failure(with_code(kNoJoin, static_cast<std::uint32_t>(err)),
                          err == ESRCH ? ErrorKind::BadInput : ErrorKind::Other);
    }
    return dir;
  }

  Result<std::vector<std::uint32_t>> move_tree(std::uint32_t pid) override {
    using Out = Result<std::vector<std::uint32_t>>;
    if (!process_exists(pid)) return Out::failure(kNoProcess, ErrorKind::BadInput);
    const auto tree = process_tree(pid);
    auto first = join(pid);
    if (!first) return Out::failure_of(first);
    std::vector<std::uint32_t> moved{pid};
    for (std::size_t i = 1; i < tree.size(); ++i) {
      // Under systemd each joins the first one's scope, not a scope of its own.
      if (write_pid(first.value(), tree[i]) == 0) moved.push_back(tree[i]);
    }
    return moved;
  }

  std::optional<std::uint32_t> owner_uid(std::uint32_t pid) override {
    struct stat s {};
    if (pid == 0 || ::stat(("/proc/" + std::to_string(pid)).c_str(), &s) != 0) return std::nullopt;
    return s.st_uid;
  }

  std::vector<std::uint32_t> members() override {
    std::lock_guard lock(mutex_);
    std::set<std::string> dirs;
    for (const auto& [dir, link] : links_) dirs.insert(dir);
    if (auto root = cgroup_root_locked()) dirs.insert(root.value() + "/" + own_cgroup_name());
    std::vector<std::uint32_t> all;
    for (const auto& dir : dirs) {
      for (auto pid : read_pids(dir)) all.push_back(pid);
    }
    return all;
  }

  Result<std::monostate> routes_on(const std::string& tunnel) override {
    using Out = Result<std::monostate>;
    std::lock_guard lock(mutex_);
    const unsigned ifindex = ::if_nametoindex(tunnel.c_str());
    if (ifindex == 0) return Out::failure(kNoTunnelLink);
    remove_rules_and_table();
    // Replies to a game come in on the tunnel from addresses whose route is the
    // physical one: strict reverse-path filtering would drop them. Loose on this
    // interface lifts it (the stricter of "all" and the interface's value applies,
    // and loose is the higher number).
    std::ofstream("/proc/sys/net/ipv4/conf/" + tunnel + "/rp_filter") << "2\n";
    if (int err = add_default_route(ifindex); err != 0) {
      return Out::failure(with_code(kNoRoute, static_cast<std::uint32_t>(err)));
    }
    const RuleSpec rules[] = {
        {AF_INET, kGameRuleLocalFirst, FR_ACT_TO_TBL, RT_TABLE_MAIN, true},
        {AF_INET, kGameRuleTunnel, FR_ACT_TO_TBL, kGameTable, false},
        // The tunnel carries IPv4 only: a game's IPv6 beyond the LAN is refused
        // at once (it falls back to IPv4) rather than leaking past the tunnel.
        {AF_INET6, kGameRuleLocalFirst, FR_ACT_TO_TBL, RT_TABLE_MAIN, true},
        {AF_INET6, kGameRuleTunnel, FR_ACT_UNREACHABLE, 0, false},
    };
    routes_on_ = true;
    for (const auto& rule : rules) {
      if (int err = add_rule(rule); err != 0) {
        remove_rules_and_table();
        routes_on_ = false;
        return Out::failure(with_code(kNoRule, static_cast<std::uint32_t>(err)));
      }
    }
    return std::monostate{};
  }

  void routes_off() override {
    std::lock_guard lock(mutex_);
    remove_rules_and_table();
    routes_on_ = false;
  }

  bool remove_leftovers() override {
    std::lock_guard lock(mutex_);
    bool removed = remove_rules_and_table();
    auto root = cgroup_root_locked();
    if (!root) return removed;
    const std::string dir = root.value() + "/" + own_cgroup_name();
    if (::rmdir(dir.c_str()) == 0) return true;
    // A cgroup still holding a game stays, and its new sockets are marked again.
    if (errno == EBUSY) attach_locked(dir);
    return removed;
  }

  // Every process builds this port, a one-shot --invoke too: only what this one
  // set up is undone here, never another process's routes.
  void release() override {
    std::lock_guard lock(mutex_);
    if (routes_on_) remove_rules_and_table();
    routes_on_ = false;
    const bool attached = !links_.empty();
    for (auto& [dir, link] : links_) bpf_link__destroy(link);
    links_.clear();
    if (object_ != nullptr) bpf_object__close(object_);
    object_ = nullptr;
    // Only an empty cgroup goes; one holding a game stays until a later start.
    if (auto root = cgroup_root_locked(); root && attached) {
      ::rmdir((root.value() + "/" + own_cgroup_name()).c_str());
    }
  }

  Result<std::monostate> drop_to_calling_user() override {
    using Out = Result<std::monostate>;
    if (::geteuid() != 0) return std::monostate{};
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (uid == 0) {
      // Raised by sudo or pkexec: they name the caller.
      const char* sudo = std::getenv("SUDO_UID");
      const char* pkexec = std::getenv("PKEXEC_UID");
      const char* named = sudo ? sudo : pkexec;
      if (named == nullptr) return std::monostate{};  // root itself started it
      uid = static_cast<uid_t>(std::strtoul(named, nullptr, 10));
      gid = static_cast<gid_t>(-1);
      if (const char* sudo_gid = std::getenv("SUDO_GID"); sudo && sudo_gid) {
        gid = static_cast<gid_t>(std::strtoul(sudo_gid, nullptr, 10));
      }
    }
    const passwd* user = ::getpwuid(uid);
    if (gid == static_cast<gid_t>(-1)) {
      if (user == nullptr) return Out::failure("Неизвестный пользователь");
      gid = user->pw_gid;
    }
    const bool groups_set =
        user ? ::initgroups(user->pw_name, gid) == 0 : ::setgroups(0, nullptr) == 0;
    if (!groups_set || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      return Out::failure(with_code("Не удалось вернуть права пользователя", errno));
    }
    // A process that could take root back has not dropped it.
    if (uid != 0 && ::setuid(0) == 0) return Out::failure("Права пользователя не восстановлены");
    return std::monostate{};
  }

  int exec(const std::vector<std::string>& argv) override {
    std::vector<char*> words;
    for (const auto& word : argv) words.push_back(const_cast<char*>(word.c_str()));
    words.push_back(nullptr);
    ::execvp(words[0], words.data());
    return errno;
  }

  std::uint32_t self_pid() override { return static_cast<std::uint32_t>(::getpid()); }

 private:
  static std::string own_cgroup_name() {
    const char* name = std::getenv(kGameCgroupEnv);
    if (name && *name && std::strchr(name, '/') == nullptr && std::string_view(name) != "." &&
        std::string_view(name) != "..") {
      return name;
    }
    return kGameCgroupName;
  }

  Result<std::string> cgroup_root_locked() {
    auto root = cgroup2_root(read_file("/proc/self/mountinfo"));
    if (!root) return Result<std::string>::failure(kNoCgroup);
    return *root;
  }

  // Attaches the program to `dir` once; a link whose cgroup has gone (an ended
  // scope) is dropped on the way.
  Result<std::monostate> attach_locked(const std::string& dir) {
    using Out = Result<std::monostate>;
    for (auto it = links_.begin(); it != links_.end();) {
      if (::access(it->first.c_str(), F_OK) != 0) {
        bpf_link__destroy(it->second);
        it = links_.erase(it);
      } else {
        ++it;
      }
    }
    if (links_.contains(dir)) return std::monostate{};
    if (object_ == nullptr) {
      libbpf_set_print(nullptr);
      errno = 0;
      object_ = bpf_object__open_mem(kPergameBpf, kPergameBpf_size, nullptr);
      if (object_ == nullptr) return Out::failure(with_code(kNoProgram, errno ? errno : EINVAL));
      if (int err = bpf_object__load(object_); err != 0) {
        bpf_object__close(object_);
        object_ = nullptr;
        return Out::failure(with_code(kNoProgram, static_cast<std::uint32_t>(-err)),
                            err == -EPERM ? ErrorKind::NotPermitted : ErrorKind::Other);
      }
    }
    Fd cgroup(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cgroup.valid()) return Out::failure(with_code(kNoAttach, errno));
    bpf_program* program = bpf_object__find_program_by_name(object_, "tk_game_mark");
    bpf_link* link = program ? bpf_program__attach_cgroup(program, cgroup.get()) : nullptr;
    if (link == nullptr) return Out::failure(with_code(kNoAttach, errno ? errno : EINVAL));
    links_.emplace(dir, link);
    return std::monostate{};
  }

  std::mutex mutex_;
  bool routes_on_ = false;  // this object installed the rules
  bpf_object* object_ = nullptr;
  std::map<std::string, bpf_link*> links_;  // cgroup folder -> its program's link
};

}  // namespace

std::string game_scope_name(std::uint32_t pid) {
  return "trelk-game-" + std::to_string(pid) + ".scope";
}

std::optional<std::string> unified_cgroup_path(const std::string& proc_cgroup) {
  std::istringstream lines(proc_cgroup);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return std::nullopt;
}

std::unique_ptr<GameRoutePort> make_linux_game_route() {
  return std::make_unique<LinuxGameRoute>();
}

}  // namespace trelk
