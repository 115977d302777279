/*
 * Wires the network monitor into the app when the platform offers a trace port. It creates one
 * NetMonitor timed by the process port's clock, exposes its counters and learned addresses as
 * service operations, registers the sys_net_processes command, and stops the trace at shutdown and
 * at service stop.
 */
#include "app/app.hpp"

namespace trelk {

void install_netmon(App& app) {
  if (!app.platform.trace) return;  // the operations stay "not available"
  Platform& platform = app.platform;
  app.netmon = std::make_unique<NetMonitor>(*platform.trace,
                                            [&platform] { return platform.process->now(); });
  NetMonitor& monitor = *app.netmon;

  app.service_ops.counters = [&monitor]() -> OpResult {
    auto counters = monitor.counters_snapshot();
    if (!counters) return OpResult::failure(counters.error());
    return counters_to_json(counters.value());
  };
  app.service_ops.learn = [&monitor, &platform]() -> OpResult {
    auto ips = monitor.learn_snapshot(*platform.process);
    if (!ips) return OpResult::failure(ips.error());
    return Json{{"ips", ips.value()}};
  };

  // Asynchronous: the dispatcher runs it on the pool, where the pipe may block.
  app.dispatcher.set_handler("sys_net_processes", [&app, &monitor](const Args&) -> CommandResult {
    auto rows = sys_net_processes(NetProcessesDeps{
        .service_call = app.service_call,
        .elevated = [&app] { return app.platform.shell->is_elevated(); },
        .local_counters = [&monitor] { return monitor.counters_snapshot(); },
        .processes = *app.platform.process,
        .paused = [&app] { return app.proc.paused.ids(); },
        .rates = app.net_rates,
    });
    if (!rows) return CommandResult::failure(rows.error());
    return std::move(rows).value();
  });

  app.shutdown.add("stop trace", [&monitor] { monitor.stop_trace(); });
  app.service_stop.add("stop trace", [&monitor] { monitor.stop_trace(); });
}

}  // namespace trelk
