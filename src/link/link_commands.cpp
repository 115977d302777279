/*
 * Registers the five tunnel commands on the dispatcher, each building a fresh `LinkDeps` from the
 * app's platform ports on every call. It also runs the tunnel self-test, which registers with a
 * fixed node and writes each line both to the given stream and to a report file in the temporary
 * folder.
 */
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <thread>

#include "api/cloud_client.hpp"
#include "app/app.hpp"
#include "link/connect.hpp"
#include "link/self_test.hpp"
#include "net/ping.hpp"

namespace trelk {

namespace {

// Dual path's second relay, when the page named one (both members).
std::optional<BackupNode> backup_of(const Args& args) {
  auto id = args.str_or_null("backupNodeId");
  auto agent = args.str_or_null("backupAgent");
  // Both members are needed; with only one, connect and dual run without a backup.
  if (!id || !agent) return std::nullopt;
  return BackupNode{*id, *agent};
}

}  // namespace

void install_link_commands(App& app) {
  ShellPort& shell = *app.platform.shell;
  EnvLookup env = [&shell](const char* name) { return shell.env(name); };
  // `app` is captured by reference, so it must outlive every handler. The data folder is worked
  // out again on each command, so environment changes apply to the next one.
  auto deps = [&app, env] {
    DriverPort& driver = *app.platform.driver;
    NetPort& net = *app.platform.net;
    return LinkDeps{app.service_call,
                    app.service_ops,
                    *app.cloud,
                    app_data_dir(env, kThisOs),
                    [&driver] { driver.remove_leftover_tunnel(); },
                    app.tunnel_owner,
                    [&net] { return physical_route(net).has_value(); }};
  };
  auto& d = app.dispatcher;
  // Each handler holds its own copy of the `deps` factory, not the `LinkDeps` it builds.
  d.set_handler("tunnel_connect", [deps](const Args& args) -> CommandResult {
    auto link = deps();
    return tunnel_connect(link, args.str("nodeId"), args.str("agent"), args.strings("groups"),
                          backup_of(args));
  });
  d.set_handler("tunnel_dual", [deps](const Args& args) -> CommandResult {
    auto link = deps();
    return tunnel_dual(link, args.str("nodeId"), args.str("agent"), backup_of(args));
  });
  d.set_handler("tunnel_learn", [deps](const Args& args) -> CommandResult {
    auto link = deps();
    return learn_cycle(link, args.str("nodeId"), args.str("agent"));
  });
  d.set_handler("tunnel_stats", [deps](const Args&) -> CommandResult {
    auto link = deps();
    return tunnel_stats(link);
  });
  d.set_handler("tunnel_disconnect", [deps](const Args&) -> CommandResult {
    auto link = deps();
    return tunnel_disconnect(link);
  });
}

void run_tunnel_test(App& app, std::ostream& out) {
  ShellPort& shell = *app.platform.shell;
  EnvLookup env = [&shell](const char* name) { return shell.env(name); };
  const std::filesystem::path folder = app_data_dir(env, kThisOs);
  // The system's temporary folder: GetTempPathW on Windows, TMPDIR or /tmp here.
  std::error_code ec;
  // The error is ignored; on failure the path is empty, so the report lands as a relative file
  // name in the working directory.
  std::filesystem::path report = std::filesystem::temp_directory_path(ec) / kSelfTestReport;
  // Truncating the file at the start keeps lines from an earlier run out of this report.
  std::ofstream(report, std::ios::binary | std::ios::trunc).close();

  Platform& p = app.platform;
  SelfTestDeps deps;
  deps.register_node = [&app, folder] {
    return peer_request(*app.cloud, folder, "fra-1", app.cloud->config().alternate + "/node/fra-1",
                        {"riot", "discord"});
  };
  deps.service_call = app.service_call;
  deps.ping = [&p](const std::string& address, std::uint32_t timeout_ms) {
    return icmp_ping(*p.net, address, false, timeout_ms);
  };
  deps.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  deps.route_interface = [&p](const std::string& d) { return p.routes->route_interface(d); };
  deps.adapter_present = [&p](const std::string& name) { return p.routes->adapter_present(name); };
  deps.write_line = [&out, report](const std::string& line) {
    // The report is reopened in append mode for each line, so it keeps every line written before
    // an abrupt end. No newline is added.
    std::ofstream(report, std::ios::binary | std::ios::app) << line;
    out << line << std::flush;
  };
  // This blocks the caller until the self-test finishes.
  run_self_test(deps);
}

}  // namespace trelk
