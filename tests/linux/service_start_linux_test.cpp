// Starting the service from the desktop on Linux, for real: systemd's manager
// stood in for on a private bus (what is asked, with which flags, and what its
// refusals become), and pkexec stood in for by a script first on PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "linux/child_linux.hpp"
#include "linux/private_bus_linux.hpp"
#include "platform/linux/service_start_linux.hpp"

namespace trelk {
namespace {

namespace fs = std::filesystem;

// mkdtemp fills in the X characters of pattern's buffer in place; its return value becomes the
// path.
fs::path temp_dir() {
  std::string pattern = "/tmp/trelk-svcstart-XXXXXX";
  return ::mkdtemp(pattern.data());
}

// A missing file gives an empty string, which TearDown relies on when no service marker was
// written.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// systemd's manager as far as starting one unit goes. `file_state` is what
// GetUnitFileState answers ("" for a unit that does not exist); `refuse` names a
// method that answers AccessDenied, as polkit's refusal arrives.
class StandInSystemd {
 public:
  // Defaults to a unit that exists and is enabled.
  std::string file_state = "enabled";
  // Left empty, it matches no method, so nothing is refused.
  std::string refuse;

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

  bool own(GDBusConnection* c) {
    static const GDBusInterfaceVTable vtable = {method_call, nullptr, nullptr, {}};
    return test::own_name(
        c, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
        "<node><interface name='org.freedesktop.systemd1.Manager'>"
        "<method name='GetUnitFileState'><arg type='s' direction='in'/>"
        "<arg type='s' direction='out'/></method>"
        "<method name='EnableUnitFiles'><arg type='as' direction='in'/>"
        "<arg type='b' direction='in'/><arg type='b' direction='in'/>"
        "<arg type='b' direction='out'/><arg type='a(sss)' direction='out'/></method>"
        "<method name='StartUnit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='o' direction='out'/></method>"
        "</interface></node>",
        &vtable, this);
  }

 private:
  // Records every call as name, printed arguments and " interactive" when
  // ALLOW_INTERACTIVE_AUTHORIZATION is set, then answers. For example, a lookup of the unit
  // records "GetUnitFileState ('trelk-svc.service',) interactive".
  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* method, GVariant* args, GDBusMethodInvocation* invocation,
                          gpointer self_ptr) {
    auto* self = static_cast<StandInSystemd*>(self_ptr);
    const std::string name = method;
    gchar* printed = g_variant_print(args, FALSE);
    const auto flags = g_dbus_message_get_flags(g_dbus_method_invocation_get_message(invocation));
    const bool interactive = (flags & G_DBUS_MESSAGE_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION) != 0;
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(name + " " + printed + (interactive ? " interactive" : ""));
    }
    g_free(printed);
    // Checked before the method dispatch, so any method can be made to fail with AccessDenied.
    if (name == self->refuse) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.AccessDenied", "Access denied");
    } else if (name == "GetUnitFileState") {
      // An empty file_state stands for a unit that does not exist and answers FileNotFound.
      if (self->file_state.empty()) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.FileNotFound", "No such file or directory");
      } else {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(s)", self->file_state.c_str()));
      }
    } else if (name == "EnableUnitFiles") {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new_parsed("(true, @a(sss) [('symlink', '/a', '/b')])"));
    } else {
      {
        std::lock_guard lock(self->mutex_);
        self->started_ = true;
      }
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(o)", "/org/freedesktop/systemd1/job/7"));
    }
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
  bool started_ = false;
};

// Short timings keep the failing cases quick: 600 ms to answer, 20 s for authorisation, polling
// every 20 ms.
ServiceStartOptions quick(const std::string& bus) {
  ServiceStartOptions o;
  o.bus_address = bus;
  o.answer_wait = std::chrono::milliseconds(600);
  o.auth_wait = std::chrono::seconds(20);
  o.poll = std::chrono::milliseconds(20);
  return o;
}

TEST(ServiceStartLinux, SystemdStartsTheUnitEnablingItWhenDisabled) {
  const std::string get = "GetUnitFileState ('trelk-svc.service',) interactive";
  const std::string enable = "EnableUnitFiles (['trelk-svc.service'], false, false) interactive";
  const std::string start = "StartUnit ('trelk-svc.service', 'replace') interactive";
  struct Case {
    const char* name;
    std::string file_state;
    std::string refuse;
    bool service_answers;
    std::vector<std::string> want_calls;
    const char* want_error;  // nullptr: started through systemd
    ErrorKind want_kind;
  };
  const Case cases[] = {
      {"enabled", "enabled", "", true, {get, start}, nullptr, ErrorKind::Other},
      {"disabled is enabled too",
       "disabled",
       "",
       true,
       {get, enable, start},
       nullptr,
       ErrorKind::Other},
      {"static units are only started",
       "static",
       "",
       true,
       {get, start},
       nullptr,
       ErrorKind::Other},
      {"not installed", "", "", true, {get}, kServiceNotInstalled, ErrorKind::ServiceMissing},
      {"masked", "masked", "", true, {get}, kServiceMasked, ErrorKind::Other},
      {"polkit refuses the start",
       "enabled",
       "StartUnit",
       true,
       {get, start},
       kServiceStartRefused,
       ErrorKind::NotPermitted},
      {"polkit refuses the enable",
       "disabled",
       "EnableUnitFiles",
       true,
       {get, enable},
       kServiceStartRefused,
       ErrorKind::NotPermitted},
      {"started and silent",
       "enabled",
       "",
       false,
       {get, start},
       kServiceSilent,
       ErrorKind::ServiceUnresponsive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = temp_dir();
    StandInSystemd systemd;
    systemd.file_state = c.file_state;
    systemd.refuse = c.refuse;
    test::PrivateBus bus(dir);
    ASSERT_TRUE(bus.up());
    ASSERT_TRUE(bus.serve([&](GDBusConnection* conn) { return systemd.own(conn); }));

    auto r = start_linux_service(
        "/usr/bin/trelk", [&] { return c.service_answers && systemd.started(); },
        quick(bus.address()));
    if (c.want_error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.want_error);
      EXPECT_EQ(r.kind(), c.want_kind);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value(), "systemd");
    }
    // Compared in every case; for example, a missing or masked unit stops after GetUnitFileState.
    EXPECT_EQ(systemd.calls(), c.want_calls);
    fs::remove_all(dir);
  }
}

// Without systemd on the bus, pkexec is asked to run the service role, and only it.
class PkexecStandIn : public testing::Test {
 protected:
  // The script directory goes first on PATH so the scripted pkexec is found before any real one.
  // It logs its arguments one per line, exits 126 in refuse mode, and otherwise execs them.
  void SetUp() override {
    dir_ = temp_dir();
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    std::ofstream(dir_ / "pkexec") << "#!/bin/sh\n"
                                      "printf '%s\\n' \"$@\" > \"$TK_PKEXEC_LOG\"\n"
                                      "[ \"$TK_PKEXEC_MODE\" = refuse ] && exit 126\n"
                                      "exec \"$@\"\n";
    // The service stand-in: answers (its marker appears) and runs until killed,
    // or stops at once with status 1.
    std::ofstream(dir_ / "service") << "#!/bin/sh\n"
                                       "[ \"$TK_PKEXEC_MODE\" = fail ] && exit 1\n"
                                       "echo $$ > \"$TK_SERVICE_MARK\"\n"
                                       "exec sleep 30\n";
    // Owner read, write and execute let the scripts run.
    fs::permissions(dir_ / "pkexec", fs::perms::owner_all);
    fs::permissions(dir_ / "service", fs::perms::owner_all);
    setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    setenv("TK_PKEXEC_LOG", (dir_ / "asked").c_str(), 1);
    setenv("TK_SERVICE_MARK", (dir_ / "running").c_str(), 1);
  }
  void TearDown() override {
    auto pid = read_file(dir_ / "running");
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("TK_PKEXEC_LOG");
    unsetenv("TK_SERVICE_MARK");
    unsetenv("TK_PKEXEC_MODE");
    fs::remove_all(dir_);
  }
  // No one owns systemd's name on this bus, which forces the pkexec route. Each call gets a new
  // bus directory so two starts in one test don't share a bus.
  Result<std::string> start(const char* mode) {
    setenv("TK_PKEXEC_MODE", mode, 1);
    // A bus where nobody owns systemd's name.
    test::PrivateBus bus(dir_ / ("bus-" + std::to_string(++buses_)));
    EXPECT_TRUE(bus.up());
    return start_linux_service((dir_ / "service").string(),
                               [&] { return fs::exists(dir_ / "running"); }, quick(bus.address()));
  }
  std::string asked() { return read_file(dir_ / "asked"); }

  fs::path dir_;
  std::string old_path_;
  int buses_ = 0;
};

TEST_F(PkexecStandIn, RunsTheServiceRoleOnly) {
  auto r = start("run");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "pkexec");
  // The log holds exactly two arguments: the service path and --service.
  EXPECT_EQ(asked(), (dir_ / "service").string() + "\n--service\n");
}

TEST_F(PkexecStandIn, RefusalAndAnEarlyEndAreTold) {
  auto refused = start("refuse");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kServiceStartRefused);
  EXPECT_EQ(refused.kind(), ErrorKind::NotPermitted);

  auto failed = start("fail");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Не удалось запустить службу (код 1)");
  // The log now comes from the second start; both starts asked pkexec for the same thing.
  EXPECT_EQ(asked(), (dir_ / "service").string() + "\n--service\n");
}

}  // namespace
}  // namespace trelk
