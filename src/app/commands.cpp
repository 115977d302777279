/*
 * Declares each command's run mode and argument types, checks the arguments the page sends against
 * them, and routes each call to its handler. The Dispatcher starts from the spec list with empty
 * handlers, and area installers fill them in by name with set_handler. A Sync command runs on the
 * caller's thread, an Async one on the worker pool. Either way, run checks the arguments first,
 * then the handler, and turns any std::exception into error text. The Args accessors assume
 * check_args has already passed.
 */
#include "app/commands.hpp"

#include <future>
#include <limits>

namespace trelk {

const std::vector<CommandSpec>& command_specs() {
  using enum ArgType;
  // The table is built once, on the first call, from the command name, its run mode and its
  // (argument name, type) pairs.
  static const std::vector<CommandSpec> specs = {
      {"api_call",
       Runs::Async,
       {{"method", String}, {"path", String}, {"token", StringOrNull}, {"body", AnyOrNull}}},
      {"oauth_login", Runs::Async, {{"provider", String}}},
      {"set_node_tokens", Runs::Sync, {{"tokens", StringMap}}},
      {"set_node_access", Runs::Sync, {{"code", String}}},
      {"has_node_access", Runs::Sync, {}},
      {"node_probe", Runs::Async, {{"nodeId", String}, {"agent", String}}},
      {"node_add_own", Runs::Sync, {{"code", String}}},
      {"node_remove_own", Runs::Sync, {{"nodeId", String}}},
      {"tunnel_connect",
       Runs::Async,
       {{"nodeId", String},
        {"agent", String},
        {"groups", Strings},
        {"backupNodeId", StringOrNull},
        {"backupAgent", StringOrNull}}},
      {"tunnel_dual",
       Runs::Async,
       {{"nodeId", String},
        {"agent", String},
        {"backupNodeId", StringOrNull},
        {"backupAgent", StringOrNull}}},
      {"tunnel_learn", Runs::Async, {{"nodeId", String}, {"agent", String}}},
      {"tunnel_stats", Runs::Async, {}},
      {"tunnel_disconnect", Runs::Async, {}},
      {"net_ping", Runs::Async, {{"target", String}, {"physical", Boolean}}},
      {"sys_connection", Runs::Async, {}},
      {"sys_wifi", Runs::Async, {}},
      {"sys_net_processes", Runs::Async, {}},
      {"sys_nic_state", Runs::Async, {}},
      {"sys_nic_tune", Runs::Async, {}},
      {"sys_nic_restore", Runs::Async, {{"snapshot", Object}}},
      {"sys_resources", Runs::Async, {}},
      {"sys_pause", Runs::Async, {{"pid", U32}}},
      {"sys_resume", Runs::Async, {{"pid", U32}}},
      {"sys_close", Runs::Async, {{"pid", U32}}},
      {"sys_apply_game_mode", Runs::Async, {{"items", Strings}}},
      {"sys_restore", Runs::Async, {{"snapshot", Object}}},
      {"sys_purge_memory", Runs::Async, {}},
      {"sys_gpu_assign", Runs::Async, {}},
      {"sys_gpu_reset", Runs::Async, {{"paths", Strings}}},
      {"sys_enable_win_game_mode", Runs::Sync, {}},
      {"sys_open_startup", Runs::Sync, {}},
      {"games_detect", Runs::Async, {}},
      {"sys_pc_facts", Runs::Async, {}},
      {"games_routed", Runs::Async, {}},
      {"game_move", Runs::Async, {{"pid", U32}}},
      {"sys_is_admin", Runs::Sync, {}},
      {"sys_relaunch_admin", Runs::Async, {}},
      {"overlay_place", Runs::Sync, {{"corner", U8}, {"visible", Boolean}}},
      {"set_tray_status", Runs::Sync, {{"text", String}}},
      {"set_hide_on_close", Runs::Sync, {{"value", Boolean}}},
      {"quit", Runs::Sync, {}},
  };
  return specs;
}

namespace {

// Args::json returns a reference to this for an absent key, so that reference stays valid.
const Json kNull;

template <typename T>
bool fits(const Json& v) {
  // Unsigned values and non-negative signed integers are accepted up to T's maximum; negative and
  // floating-point numbers fail. For U8, 255 passes, while 256, -1 and 3.0 fail.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= std::numeric_limits<T>::max();
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    return n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<T>::max();
  }
  return false;
}

// Empty when `v` has the declared type, else what was expected.
std::string type_problem(ArgType type, const Json& v) {
  auto all_strings = [](const Json& a) {
    for (const auto& item : a) {
      if (!item.is_string()) return false;
    }
    return true;
  };
  // For StringMap, iterating the object visits its values, so every value must be a string.
  // AnyOrNull accepts anything.
  switch (type) {
    case ArgType::String:
      return v.is_string() ? "" : "a string";
    case ArgType::StringOrNull:
      return v.is_string() || v.is_null() ? "" : "a string or null";
    case ArgType::Boolean:
      return v.is_boolean() ? "" : "a boolean";
    case ArgType::U32:
      return fits<std::uint32_t>(v) ? "" : "an unsigned 32-bit integer";
    case ArgType::U8:
      return fits<std::uint8_t>(v) ? "" : "an unsigned 8-bit integer";
    case ArgType::Strings:
      return v.is_array() && all_strings(v) ? "" : "an array of strings";
    case ArgType::StringMap:
      return v.is_object() && all_strings(v) ? "" : "an object of strings";
    case ArgType::Object:
      return v.is_object() ? "" : "an object";
    case ArgType::AnyOrNull:
      return "";
  }
  return "a value";
}

bool may_be_absent(ArgType type) {
  // Only these two types may be absent; every other argument is required.
  return type == ArgType::StringOrNull || type == ArgType::AnyOrNull;
}

}  // namespace

std::string check_args(const CommandSpec& spec, const Json& args) {
  auto invalid = [&](const char* member, const std::string& why) {
    return std::string("invalid args `") + member + "` for command `" + spec.name + "`: " + why;
  };
  // The page sends {} for commands without arguments; a missing object reads the same.
  if (!args.is_object() && !args.is_null()) {
    return std::string("invalid args for command `") + spec.name + "`: expected an object, got " +
           json_type_name(args);
  }
  // Arguments are checked in spec order, and the first problem is the message returned. Keys the
  // spec does not name are ignored. For sys_pause with {"pid": -1}, the message is "invalid args
  // `pid` for command `sys_pause`: expected an unsigned 32-bit integer, got " followed by the JSON
  // type name.
  for (const auto& arg : spec.args) {
    auto it = args.is_object() ? args.find(arg.name) : args.end();
    // With null args, every declared argument counts as absent.
    if (!args.is_object() || it == args.end()) {
      if (may_be_absent(arg.type)) continue;
      return invalid(arg.name, "missing required key " + std::string(arg.name));
    }
    if (auto want = type_problem(arg.type, *it); !want.empty()) {
      return invalid(arg.name, "expected " + want + ", got " + json_type_name(*it));
    }
  }
  return {};
}

std::string not_built_error(std::string_view name) {
  return "Функция «" + std::string(name) + "» пока недоступна в этой сборке";
}

// These accessors rely on check_args having passed. Anything they throw is caught in
// Dispatcher::run.
std::string Args::str(const char* key) const {
  return object_.at(key).get<std::string>();
}

std::optional<std::string> Args::str_or_null(const char* key) const {
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return std::nullopt;
  // An absent key and an explicit null both give nothing.
  return it->get<std::string>();
}

bool Args::boolean(const char* key) const {
  return object_.at(key).get<bool>();
}
std::uint32_t Args::u32(const char* key) const {
  return object_.at(key).get<std::uint32_t>();
}
std::uint8_t Args::u8(const char* key) const {
  // The value is read as 32 bits, then narrowed. check_args has already limited it to 255.
  return static_cast<std::uint8_t>(object_.at(key).get<std::uint32_t>());
}
std::vector<std::string> Args::strings(const char* key) const {
  return object_.at(key).get<std::vector<std::string>>();
}
const Json& Args::json(const char* key) const {
  auto it = object_.find(key);
  return it == object_.end() ? kNull : *it;
}

// Every entry starts without a handler. If two specs share a name, emplace keeps the first.
Dispatcher::Dispatcher(WorkerPool& pool, std::vector<CommandSpec> specs) : pool_(pool) {
  for (auto& spec : specs) {
    std::string name = spec.name;
    entries_.emplace(std::move(name), Entry{std::move(spec), nullptr});
  }
}

void Dispatcher::set_handler(std::string_view name, Handler handler) {
  auto it = entries_.find(name);
  // An unknown name is ignored, so a handler for a command not in the specs is silently dropped.
  if (it != entries_.end()) it->second.handler = std::move(handler);
}

const CommandSpec* Dispatcher::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second.spec;
}

CommandResult Dispatcher::run(const Entry& entry, const Json& args) {
  if (auto problem = check_args(entry.spec, args); !problem.empty()) {
    return CommandResult::failure(problem, ErrorKind::BadInput);
  }
  // Argument errors come before this check, so bad arguments are reported even for a command not
  // built.
  if (!entry.handler) return CommandResult::failure(not_built_error(entry.spec.name));
  static const Json kEmpty = Json::object();
  // No exception may cross into the bridge or the pool: it becomes the error text.
  try {
    // Null args reach the handler as an empty object.
    return entry.handler(Args(args.is_object() ? args : kEmpty));
  } catch (const std::exception& e) {
    return CommandResult::failure(std::string("Системная ошибка: ") + e.what());
  }
}

void Dispatcher::invoke(std::string_view name, Json args, Reply reply) {
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    reply(CommandResult::failure("command " + std::string(name) + " not found"));
    return;
  }
  const Entry& entry = it->second;
  if (entry.spec.runs == Runs::Sync) {
    reply(run(entry, args));
    return;
  }
  // The task refers to the entry stored in entries_, so the Dispatcher must outlive every queued
  // task. The arguments are moved into the task.
  pool_.submit(
      [&entry, args = std::move(args), reply = std::move(reply)] { reply(run(entry, args)); });
}

// Blocks until the reply arrives. For a Sync command that happens before invoke returns; for an
// Async one it waits for a pool thread.
CommandResult Dispatcher::invoke_and_wait(std::string_view name, Json args) {
  std::promise<CommandResult> done;
  auto result = done.get_future();
  invoke(name, std::move(args), [&done](CommandResult r) { done.set_value(std::move(r)); });
  return result.get();
}

}  // namespace trelk
