/*
 * Registers the dispatcher handlers for ping, connection kind, the Wi-Fi survey and the adapter's
 * power settings, and installs the in-process adapter operations in app.service_ops. Tune and
 * restore go through through_service: the privileged service is asked first, and the same
 * operation runs locally only when the service cannot be reached at all. The handlers capture app
 * by reference, so App must outlive the dispatcher's use of them.
 */
#include "app/app.hpp"
#include "net/nic.hpp"
#include "net/ping.hpp"
#include "net/survey.hpp"

namespace trelk {

namespace {

// A privileged operation: through the service, or in this process when the service
// cannot be reached at all. Gives the operation's members beyond "ok".
OpResult through_service(App& app, const Json& request, const std::function<OpResult()>& local) {
  auto reply = app.service_call(request);
  // An empty reply means the service was unreachable; a reply that reports a failure is never
  // retried locally.
  if (!reply) return local();
  auto read = read_reply(*reply);
  // A reply that read_reply rejects becomes a failure carrying its text.
  if (!read) return OpResult::failure(read.error());
  return std::move(read).value();
}

void install_nic_ops(App& app) {
  Platform& platform = app.platform;
  // The snapshot goes back under "snapshot", the member that sys_nic_tune reads.
  app.service_ops.nic_tune = [&platform]() -> OpResult {
    if (!platform.nic) return OpResult::failure(kNicNotFound);
    auto snapshot = tune(*platform.nic);
    if (!snapshot) return OpResult::failure(snapshot.error());
    return Json{{"snapshot", to_json(snapshot.value())}};
  };
  app.service_ops.nic_restore = [&platform](const Json& record) -> OpResult {
    auto snapshot = read_nic_snapshot(record);
    // The record's shape is checked before the adapter's presence, so a malformed record reports
    // kBadSnapshot even when there is no adapter.
    if (!snapshot) return OpResult::failure(kBadSnapshot);
    if (!platform.nic) return OpResult::failure(kNicNotFound);
    if (auto error = restore(*platform.nic, *snapshot)) return OpResult::failure(*error);
    return Json::object();
  };
}

}  // namespace

void install_net_commands(App& app) {
  // All asynchronous: the dispatcher already runs them on the pool, so the blocking
  // work holds a pool thread, never the window thread.
  app.dispatcher.set_handler("net_ping", [&app](const Args& args) -> CommandResult {
    // The round trip is cast to whole milliseconds below; no answer gives null rather than a
    // failure.
    auto ms = icmp_ping(*app.platform.net, args.str("target"), args.boolean("physical"),
                        kNetPingTimeoutMs);
    if (!ms) return Json(nullptr);
    return Json(static_cast<std::uint64_t>(*ms));
  });

  app.dispatcher.set_handler("sys_connection", [&app](const Args&) -> CommandResult {
    auto kind = connection_kind(app.platform.net->interface_table());
    if (!kind) return CommandResult::failure(kind.error());
    return Json(kind.value());
  });
  app.dispatcher.set_handler("sys_wifi", [&app](const Args&) -> CommandResult {
    // Having no Wi-Fi port and having no reading both give null, not an error.
    auto reading = app.platform.wifi ? app.platform.wifi->read() : std::nullopt;
    if (!reading) return Json(nullptr);
    return wifi_survey(*reading);
  });

  install_nic_ops(app);
  app.dispatcher.set_handler("sys_nic_state", [&app](const Args&) -> CommandResult {
    if (!app.platform.nic) return CommandResult::failure(kNicNotFound);
    auto reading = app.platform.nic->read_adapter();
    if (!reading) return CommandResult::failure(reading.error());
    return nic_state(reading.value());
  });
  app.dispatcher.set_handler("sys_nic_tune", [&app](const Args&) -> CommandResult {
    auto members = through_service(app, Json{{"op", "nic_tune"}},
                                   [&app] { return app.service_ops.nic_tune(); });
    if (!members) return CommandResult::failure(members.error());
    FieldReader reader(members.value());
    // A snapshot carrying "error" (a write that failed part-way) still comes back as a success, so
    // the caller keeps the record it needs to restore.
    Json snapshot = reader.object("snapshot");
    if (!reader.ok()) return CommandResult::failure(reader.error());
    return snapshot;
  });
  app.dispatcher.set_handler("sys_nic_restore", [&app](const Args& args) -> CommandResult {
    // The snapshot is passed on unchecked; nic_restore validates its shape wherever it runs.
    const Json& snapshot = args.json("snapshot");
    auto done = through_service(app, Json{{"op", "nic_restore"}, {"snapshot", snapshot}},
                                [&] { return app.service_ops.nic_restore(snapshot); });
    if (!done) return CommandResult::failure(done.error());
    return Json(nullptr);
  });
}

}  // namespace trelk
