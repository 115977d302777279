#include "desktop_fixture.hpp"

namespace trelk {
namespace {

using DesktopBridge = DesktopTest;

// The page's own call path: window.webkit.messageHandlers.tk.postMessage, which
// resolves with the reply's envelope for the page's bridge to open.
std::string invoke_js(const std::string& cmd, const std::string& args) {
  return "try { return await window.webkit.messageHandlers.tk.postMessage({cmd: '" + cmd +
         "', args: " + args + "}); } catch (e) { return {rejected: String(e)}; }";
}

TEST_F(DesktopBridge, InvokeRoundTripsThroughTheRealPage) {
  fakes.shell->elevated = true;
  fakes.net->reply = EchoReply{true, 0, 7};
  start();
  auto* page = desktop->view(kMainWindow);
  struct Case {
    const char* name;
    std::string script;
    Json want;
  };
  const Case cases[] = {
      {"synchronous command", invoke_js("sys_is_admin", "{}"), {{"ok", true}}},
      {"asynchronous command answered on the pool",
       invoke_js("net_ping", "{target: '127.0.0.1', physical: false}"),
       {{"ok", 7}}},
      {"argument error: the reader's string with its kind",
       invoke_js("sys_pause", "{pid: 'x'}"),
       {{"kind", "bad_input"},
        {"error",
         "invalid args `pid` for command `sys_pause`: expected an unsigned 32-bit integer, got "
         "string"}}},
      {"unknown shell facility",
       invoke_js("shell:nope", "{}"),
       {{"kind", "other"}, {"error", "unknown shell facility `shell:nope`"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run_js(page, c.script);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got.value(), c.want);
  }
}

}  // namespace
}  // namespace trelk
