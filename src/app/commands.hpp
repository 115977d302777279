#pragma once
// The command surface the page calls: 36 names, their argument members, and where
// each runs. The dispatcher needs no window: tests, `--invoke` and the webview
// bridge all call it the same way.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/worker_pool.hpp"

namespace trelk {

enum class Runs { Sync, Async };

enum class ArgType {
  String,
  StringOrNull,  // may be omitted
  Boolean,
  U32,
  U8,
  Strings,    // array of strings
  StringMap,  // object of string -> string
  Object,     // a record its command reads further
  AnyOrNull,  // any JSON; may be omitted
};

struct ArgSpec {
  const char* name;
  ArgType type;
};

// Validated arguments: every member named in the command's specs is present (or
// allowed to be absent) with its declared type, so accessors cannot fail.
class Args {
 public:
  explicit Args(const Json& object) : object_(object) {}
  std::string str(const char* key) const;
  std::optional<std::string> str_or_null(const char* key) const;
  bool boolean(const char* key) const;
  std::uint32_t u32(const char* key) const;
  std::uint8_t u8(const char* key) const;
  std::vector<std::string> strings(const char* key) const;
  const Json& json(const char* key) const;  // null when absent
  const Json& all() const { return object_; }

 private:
  const Json& object_;
};

using CommandResult = Result<Json>;
using Handler = std::function<CommandResult(const Args&)>;
using Reply = std::function<void(CommandResult)>;

struct CommandSpec {
  const char* name;
  Runs runs;
  std::vector<ArgSpec> args;
};

// The fixed vocabulary, in the order the page's documentation lists it.
const std::vector<CommandSpec>& command_specs();

// Checks `args` against `spec`. Empty on success, else the reader's error text
// naming the member and the command.
std::string check_args(const CommandSpec& spec, const Json& args);

class Dispatcher {
 public:
  // `specs` defaults to the product's vocabulary; tests and benchmarks pass their own.
  explicit Dispatcher(WorkerPool& pool, std::vector<CommandSpec> specs = command_specs());

  // Installs the body of a known command. Commands without a body answer an error
  // saying they are not available in this build.
  void set_handler(std::string_view name, Handler handler);

  // Runs one invocation. `reply` is called exactly once: before invoke returns for
  // a synchronous command or an unknown name, from a pool thread for an
  // asynchronous one (argument errors included). The bridge moves it to the
  // window thread.
  void invoke(std::string_view name, Json args, Reply reply);

  // invoke and wait for the reply; for headless callers only (never the window thread).
  CommandResult invoke_and_wait(std::string_view name, Json args);

  const CommandSpec* find(std::string_view name) const;

 private:
  struct Entry {
    CommandSpec spec;
    Handler handler;
  };
  static CommandResult run(const Entry& entry, const Json& args);
  WorkerPool& pool_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// "Функция «{name}» пока недоступна в этой сборке"
std::string not_built_error(std::string_view name);

}  // namespace trelk
