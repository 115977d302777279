#include <memory>

#include "api/cloud_client.hpp"
#include "api/node_access.hpp"
#include "api/oauth.hpp"
#include "api/own_nodes.hpp"
#include "app/app.hpp"

namespace trelk {

void install_cloud_commands(App& app) {
  ShellPort& shell = *app.platform.shell;
  EnvLookup env = [&shell](const char* name) { return shell.env(name); };
  // One client per process: it holds the remembered base. The handlers own it, so
  // it lives as long as the dispatcher, which the platform outlives.
  auto folder = [env] { return app_data_dir(env, kThisOs); };
  CloudConfig config = cloud_config_from_env(env);
  // Read on every request, so a node added or removed counts from the next call on.
  config.pinned = [folder](const std::string& url) { return own_pin_for(folder(), url); };
  auto cloud = std::make_shared<CloudClient>(*app.platform.http, steady_clock(), std::move(config));
  app.cloud = cloud;
  auto& d = app.dispatcher;

  d.set_handler("api_call", [cloud](const Args& args) -> CommandResult {
    return cloud->api_call(args.str("method"), args.str("path"), args.str_or_null("token"),
                           args.json("body"));
  });

  d.set_handler("oauth_login", [cloud, &app](const Args& args) -> CommandResult {
    SignInDeps deps{*app.platform.loopback, *app.platform.shell, steady_clock(),
                    [cloud] { return cloud->select_base(); }, system_random_16};
    auto code = oauth_login(args.str("provider"), deps);
    if (!code) return CommandResult::failure(code.error());
    return Json(code.value());
  });

  d.set_handler("set_node_tokens", [folder](const Args& args) -> CommandResult {
    return set_node_tokens(folder(), args.json("tokens"));
  });
  d.set_handler("set_node_access", [folder](const Args& args) -> CommandResult {
    return set_node_access(folder(), args.str("code"));
  });
  d.set_handler("has_node_access",
                [folder](const Args&) -> CommandResult { return Json(has_node_access(folder())); });
  d.set_handler("node_add_own", [folder](const Args& args) -> CommandResult {
    return add_own_node(folder(), args.str("code"));
  });
  d.set_handler("node_remove_own", [folder](const Args& args) -> CommandResult {
    return remove_own_node(folder(), args.str("nodeId"));
  });
  d.set_handler("node_probe", [cloud, folder](const Args& args) -> CommandResult {
    return node_probe(*cloud, folder(), args.str("nodeId"), args.str("agent"));
  });
}

}  // namespace trelk
