/*
 * Builds a ServiceOps table in which every entry fails with the same "not available in this build"
 * text naming its operation, so a caller gets a readable error instead of calling an empty
 * std::function.
 */
#include "service/ops.hpp"

namespace trelk {

std::string op_not_built_error(const std::string& op) {
  return "Операция службы «" + op + "» пока недоступна в этой сборке";
}

ServiceOps not_built_ops() {
  // Each factory captures only a string literal's pointer, whose storage lasts for the whole
  // program. It returns a closure shaped for one of the four entry signatures.
  auto none = [](const char* op) {
    return [op] { return OpResult::failure(op_not_built_error(op)); };
  };
  auto with_json = [](const char* op) {
    return [op](const Json&) { return OpResult::failure(op_not_built_error(op)); };
  };
  auto with_list = [](const char* op) {
    return
        [op](const std::vector<std::string>&) { return OpResult::failure(op_not_built_error(op)); };
  };
  ServiceOps ops;
  ops.tunnel_up = with_json("tunnel_up");
  ops.tunnel_add = with_list("tunnel_add");
  ops.tunnel_down = none("tunnel_down");
  ops.tunnel_stats = none("tunnel_stats");
  ops.tunnel_paths = with_json("tunnel_paths");
  ops.learn = none("learn");
  ops.counters = none("counters");
  ops.nic_tune = none("nic_tune");
  ops.nic_restore = with_json("nic_restore");
  ops.purge_standby = none("purge_standby");
  ops.stop_updates = none("stop_updates");
  ops.start_services = with_list("start_services");
  auto with_caller = [](const char* op) {
    return [op](const Json&, std::optional<std::uint32_t>) {
      return OpResult::failure(op_not_built_error(op));
    };
  };
  ops.game_join = with_caller("game_join");
  ops.game_move = with_caller("game_move");
  ops.game_list = none("game_list");
  return ops;
}

}  // namespace trelk
