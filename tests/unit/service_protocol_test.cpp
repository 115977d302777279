// The pipe protocol against in-memory pipes: framing, dispatch, the client routine
// and how callers read replies. The real socket and pipe cases are in
// tests/linux and tests/windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "app/app.hpp"
#include "platform/fake/fake_platform.hpp"
#include "service/dispatch.hpp"
#include "service/probe.hpp"
#include "service/protocol.hpp"
#include "service/server.hpp"

namespace trelk {
namespace {

// Operations that record what they were given and succeed.
struct RecordingOps {
  // One line per operation run, describing what it was given, so a test can check both whether an
  // operation ran and with what.
  std::vector<std::string> calls;
  // Operations not overridden below keep their not-built replies.
  ServiceOps ops = not_built_ops();
  RecordingOps() {
    // The reply echoes the ips, so the dispatch table can show which entries survived the
    // request's filtering.
    ops.tunnel_add = [this](const std::vector<std::string>& ips) {
      std::string line = "tunnel_add";
      for (const auto& ip : ips) line += " " + ip;
      calls.push_back(line);
      return OpResult(Json{{"added", ips}});
    };
    ops.nic_restore = [this](const Json& snapshot) {
      calls.push_back("nic_restore " + to_text(snapshot));
      return OpResult(Json::object());
    };
    // Always fails, so the dispatch test can check that an operation's own error text reaches the
    // reply unchanged and without a kind.
    ops.tunnel_up = [this](const Json& config) {
      calls.push_back("tunnel_up " + to_text(config));
      return OpResult::failure("Не удалось создать адаптер (код 5)");
    };
    // Only the count is recorded, enough to show that a non-array names member arrives as an empty
    // list.
    ops.start_services = [this](const std::vector<std::string>& names) {
      calls.push_back("start_services " + std::to_string(names.size()));
      return OpResult(Json::object());
    };
  }
};

TEST(ServiceDispatch, AnswersEachRequestAsTheProtocolSays) {
  // Within the request size, deep enough to overflow the stack of whatever
  // writes or copies the snapshot on the service's side.
  const std::string deep_snapshot = R"({"op":"nic_restore","snapshot":)" + std::string(30000, '[') +
                                    std::string(30000, ']') + "}";
  struct Row {
    const char* name;
    const char* request;
    const char* reply;
    const char* call;  // what the operation was given; "" when it must not run
  };
  // The rows show that the op must be a string matching a name exactly; a request that parses but
  // gives no such op is "unknown op", while one that fails to parse, or nests too deeply, is "bad
  // request". A name repeated inside config or snapshot is refused, but a repeat elsewhere in the
  // request is ignored.
  const Row rows[] = {
      {"ping", R"({"op":"ping"})", R"({"ok":true,"version":"0.1.0"})", ""},
      {"ping with extra members", R"({"x":[1],"op":"ping"})", R"({"ok":true,"version":"0.1.0"})",
       ""},
      {"op in capitals", R"({"op":"PING"})",
       R"({"error":"unknown op","kind":"bad_input","ok":false})", ""},
      {"op with a blank", R"({"op":"ping "})",
       R"({"error":"unknown op","kind":"bad_input","ok":false})", ""},
      {"array", R"([{"op":"ping"}])", R"({"error":"unknown op","kind":"bad_input","ok":false})",
       ""},
      {"string", R"("ping")", R"({"error":"unknown op","kind":"bad_input","ok":false})", ""},
      {"no op", R"({"ops":"ping"})", R"({"error":"unknown op","kind":"bad_input","ok":false})", ""},
      {"op not a string", R"({"op":1})", R"({"error":"unknown op","kind":"bad_input","ok":false})",
       ""},
      {"unknown name", R"({"op":"shutdown"})",
       R"({"error":"unknown op","kind":"bad_input","ok":false})", ""},
      {"truncated", R"({"op":"pi)", R"({"error":"bad request","kind":"bad_input","ok":false})", ""},
      {"empty", "", R"({"error":"bad request","kind":"bad_input","ok":false})", ""},
      {"line feed only", "\n", R"({"error":"bad request","kind":"bad_input","ok":false})", ""},
      {"tunnel_add ips a string", R"({"op":"tunnel_add","ips":"1.2.3.4"})",
       R"({"added":[],"ok":true})", "tunnel_add"},
      {"tunnel_add without ips", R"({"op":"tunnel_add"})", R"({"added":[],"ok":true})",
       "tunnel_add"},
      {"tunnel_add skips non-strings", R"({"op":"tunnel_add","ips":["1.1.1.1",2,null,"8.8.8.8"]})",
       R"({"added":["1.1.1.1","8.8.8.8"],"ok":true})", "tunnel_add 1.1.1.1 8.8.8.8"},
      {"nic_restore without snapshot", R"({"op":"nic_restore"})",
       R"({"error":"bad snapshot","kind":"bad_input","ok":false})", ""},
      {"nic_restore snapshot a string", R"({"op":"nic_restore","snapshot":"{}"})",
       R"({"error":"bad snapshot","kind":"bad_input","ok":false})", ""},
      {"nic_restore", R"({"op":"nic_restore","snapshot":{"a":1}})", R"({"ok":true})",
       R"(nic_restore {"a":1})"},
      {"tunnel_up without config", R"({"op":"tunnel_up"})",
       R"({"error":"bad config","kind":"bad_input","ok":false})", ""},
      {"tunnel_up config an array", R"({"op":"tunnel_up","config":[]})",
       R"({"error":"bad config","kind":"bad_input","ok":false})", ""},
      {"operation error passed unchanged", R"({"op":"tunnel_up","config":{}})",
       R"j({"error":"Не удалось создать адаптер (код 5)","ok":false})j", "tunnel_up {}"},
      {"tunnel_up config repeating a name", R"({"op":"tunnel_up","config":{"a":1,"a":2}})",
       R"({"error":"bad config","kind":"bad_input","ok":false})", ""},
      {"tunnel_up config repeating a name deeper",
       R"({"op":"tunnel_up","config":{"p":[{"x":1,"x":1}]}})",
       R"({"error":"bad config","kind":"bad_input","ok":false})", ""},
      {"a repeat outside the record is no concern of it",
       R"({"op":"tunnel_up","x":{"a":1,"a":2},"config":{}})",
       R"j({"error":"Не удалось создать адаптер (код 5)","ok":false})j", "tunnel_up {}"},
      {"nic_restore snapshot repeating a name", R"({"op":"nic_restore","snapshot":{"a":1,"a":1}})",
       R"({"error":"bad snapshot","kind":"bad_input","ok":false})", ""},
      {"snapshot nested past any record", deep_snapshot.c_str(),
       R"({"error":"bad request","kind":"bad_input","ok":false})", ""},
      {"start_services names not an array", R"({"op":"start_services","names":{}})",
       R"({"ok":true})", "start_services 0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh recorder per row, so one row's calls cannot appear in the next row's check.
    RecordingOps rec;
    // reply_text ends each reply with exactly one line feed, and its members appear in sorted key
    // order.
    EXPECT_EQ(reply_text(answer_request_text(row.request, rec.ops)), std::string(row.reply) + "\n");
    if (*row.call) {
      EXPECT_EQ(rec.calls, std::vector<std::string>{row.call});
    } else {
      EXPECT_TRUE(rec.calls.empty());
    }
  }
}

// Each request carries object config and snapshot members so every operation's input checks pass
// and its not-built stub is the one that answers; ping alone is answered without a stub.
TEST(ServiceDispatch, OperationsNotBuiltSayWhichOneAndAreNotUnknown) {
  ServiceOps ops = not_built_ops();
  for (const auto& op : service_op_names()) {
    SCOPED_TRACE(op);
    Json request{{"op", op}, {"config", Json::object()}, {"snapshot", Json::object()}};
    Json reply = dispatch_request(request, ops);
    if (op == "ping") {
      EXPECT_EQ(reply["ok"], true);
      continue;
    }
    EXPECT_EQ(reply, error_reply(op_not_built_error(op)));
  }
  // Pins the number of operation names so that adding one forces this test to be revisited.
  EXPECT_EQ(service_op_names().size(), 12u);
}

// The exception must not escape dispatch_request: the caller still gets an ok:false reply with
// some error text.
TEST(ServiceDispatch, AThrowingOperationStillAnswers) {
  ServiceOps ops = not_built_ops();
  ops.counters = []() -> OpResult { throw std::runtime_error("boom"); };
  Json reply = dispatch_request(Json{{"op", "counters"}}, ops);
  EXPECT_EQ(reply["ok"], false);
  EXPECT_TRUE(reply["error"].is_string());
}

// max_read bounds how much the reader took from the client: it stops at the first line feed or at
// 65,536 bytes, and a line that is not valid UTF-8 comes back empty, which dispatch then answers
// as a bad request.
TEST(ServiceFraming, RequestLineIsReadUpToTheFirstLineFeedOrTheLimit) {
  const std::string big(70000, ' ');
  struct Row {
    const char* name;
    std::vector<std::string> chunks;
    bool fail_after = false;
    std::string want;
    std::size_t max_read;  // the reader never takes more than this
  };
  const Row rows[] = {
      {"one line", {"{\"op\":\"ping\"}\n"}, false, "{\"op\":\"ping\"}\n", 14},
      {"bytes after the line feed are dropped",
       {"{\"op\":\"ping\"}\n{\"op\":\"tunnel_down\"}\n"},
       false,
       "{\"op\":\"ping\"}\n",
       64},
      {"line in pieces", {"{\"op\"", ":\"pi", "ng\"}\nrest"}, false, "{\"op\":\"ping\"}\n", 64},
      {"end of stream without a line feed", {"{\"op\":\"ping\"}"}, false, "{\"op\":\"ping\"}", 13},
      {"read error keeps what came before", {"{\"op\":"}, true, "{\"op\":", 6},
      {"invalid UTF-8 empties the text", {"{\"op\":\"\xff\"}\n"}, false, "", 64},
      {"overlong encoding is invalid", {"{\"op\":\"\xc0\xaf\"}\n"}, false, "", 64},
      {"cut at 65,536 bytes", {big}, false, std::string(65536, ' '), 65536},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakePipeClient client;
    client.chunks = row.chunks;
    client.fail_after_chunks = row.fail_after;
    EXPECT_EQ(read_request_text(client), row.want);
    EXPECT_LE(client.bytes_read, row.max_read);
  }
}

// The 70,000-byte pad puts the line feed past the cut, so the text that remains is unterminated
// JSON and is answered as a bad request.
TEST(ServiceFraming, OversizedRequestIsABadRequest) {
  FakePipeClient client;
  client.chunks = {"{\"op\":\"ping\",\"pad\":\"" + std::string(70000, 'a') + "\"}\n"};
  EXPECT_EQ(answer_request_text(read_request_text(client), not_built_ops()),
            error_reply(kBadRequest, ErrorKind::BadInput));
}

TEST(ServiceFraming, UnicodeSurvivesTheRoundTrip) {
  Json reply = error_reply("Служба trelk не запущена");
  EXPECT_EQ(reply_text(reply), "{\"error\":\"Служба trelk не запущена\",\"ok\":false}\n");
  EXPECT_TRUE(is_valid_utf8("ключ 🔑"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a UTF-16 surrogate
}

// fold_case picks the case-insensitive comparison rule; own is the service's executable path and
// peer is the client's, either of which may be a failure.
struct TrustCase {
  const char* name;
  bool fold_case;
  Result<std::string> own;
  Result<std::string> peer;
  bool trusted;
};

// is_trusted_client returns true only when both paths are known and equal, byte for byte unless
// fold_case is set.
TEST(ServiceTrust, OnlyTheSameExecutableIsServed) {
  using R = Result<std::string>;
  const TrustCase rows[] = {
      {"same path", false, R("/opt/trelk/trelk"), R("/opt/trelk/trelk"), true},
      {"copy in another folder", false, R("/opt/trelk/trelk"), R("/tmp/trelk"), false},
      {"case differs, byte-exact rule", false, R("/opt/trelk/trelk"), R("/opt/trelk/Trelk"), false},
      {"case differs, Windows rule", true, R("C:\\Program Files\\trelk\\trelk.exe"),
       R("c:\\program files\\TRELK\\Trelk.EXE"), true},
      {"peer unknown", false, R("/opt/trelk/trelk"), R::failure("нет процесса"), false},
      {"own path unknown", false, R::failure("нет пути"), R("/opt/trelk/trelk"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto fake = make_fake_platform();
    fake.pipe->fold_case = row.fold_case;
    fake.shell->exe = row.own;
    RecordingOps rec;
    ServiceContext context{*fake.platform.pipe, *fake.platform.shell, rec.ops};
    FakePipeClient client;
    client.peer = row.peer;
    EXPECT_EQ(is_trusted_client(client, context), row.trusted);
  }
}

// A client the test keeps looking at after the server has let go of it.
class BorrowedClient final : public PipeClient {
 public:
  explicit BorrowedClient(FakePipeClient& c) : c_(c) {}
  std::optional<std::size_t> read(char* b, std::size_t n) override { return c_.read(b, n); }
  bool write_all(std::string_view bytes) override { return c_.write_all(bytes); }
  void set_deadline(PipeDeadline d) override { c_.set_deadline(d); }
  Result<std::string> peer_image_path() override { return c_.peer_image_path(); }
  void finish() override { c_.finish(); }
  void close_now() override { c_.close_now(); }

 private:
  FakePipeClient& c_;
};

// Hands out the given clients in order, then reports itself stopped.
class ScriptedListener final : public PipeListener {
 public:
  // accept is called from the server's accept thread only, so next_ needs no lock; stopped_ is
  // shared with interrupt and is guarded by mutex_.
  explicit ScriptedListener(std::vector<FakePipeClient*> clients) : clients_(std::move(clients)) {}
  Accepted accept() override {
    if (next_ == clients_.size()) {
      std::unique_lock lock(mutex_);
      // The predicate makes the wait return at once if interrupt came first, so a stop is never
      // missed.
      stop_.wait(lock, [this] { return stopped_; });
      return {AcceptStatus::Stopped, nullptr};
    }
    return {AcceptStatus::Accepted, std::make_unique<BorrowedClient>(*clients_[next_++])};
  }
  void interrupt() override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    stop_.notify_all();
  }

 private:
  std::vector<FakePipeClient*> clients_;
  std::size_t next_ = 0;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopped_ = false;
};

// Who is turned away at accept, without a thread: a stranger, and anyone past the
// cap of clients served at once. A thread that cannot be made costs one client.
TEST(ServiceServer, TurnsClientsAwayBeforeAThreadIsSpent) {
  auto fake = make_fake_platform();
  fake.shell->exe = std::string("/opt/trelk/trelk");
  RecordingOps rec;
  ServiceContext context{*fake.platform.pipe, *fake.platform.shell, rec.ops};

  FakePipeClient stranger, first, second, third, fourth;
  stranger.peer = std::string("/tmp/trelk");
  for (auto* c : {&stranger, &first, &second, &third, &fourth}) {
    c->chunks = {"{\"op\":\"ping\"}\n"};
  }
  // Threads are held until released, so that the cap is reached; the second
  // thread cannot be made at all.
  std::vector<std::function<void()>> held;
  int starts = 0;
  std::vector<std::string> log;
  PipeServerOptions options;
  // With a cap of one, the held thread for first keeps the only slot taken, so second is answered
  // busy.
  options.max_clients = 1;
  options.start_thread = [&](std::function<void()> work) {
    if (++starts == 2)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    held.push_back(std::move(work));
  };
  options.log = [&](const std::string& line) { log.push_back(line); };
  {
    PipeServer server(std::make_unique<ScriptedListener>(
                          std::vector<FakePipeClient*>{&stranger, &first, &second}),
                      context, options);
    // The accept thread works through the three, then waits.
    for (int i = 0; i < 500 && server.clients_turned_away() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(server.clients_turned_away(), 2u);
    EXPECT_EQ(starts, 1) << "the stranger and the one past the cap cost no thread";
    ASSERT_EQ(held.size(), 1u);
    // Runs first's work on the test thread, which frees the slot before stop.
    held[0]();
    server.stop();
    EXPECT_EQ(server.clients_served(), 1u);
  }
  const std::string untrusted =
      "{\"error\":\"untrusted client\",\"kind\":\"not_permitted\",\"ok\":false}\n";
  const std::string busy = "{\"error\":\"busy\",\"kind\":\"busy\",\"ok\":false}\n";
  EXPECT_EQ(stranger.written, untrusted);
  // Zero bytes read shows the peer check happens before any read of the request.
  EXPECT_EQ(stranger.bytes_read, 0u) << "a stranger's request is never read";
  EXPECT_EQ(stranger.closed_now, 1);
  EXPECT_EQ(first.written, "{\"ok\":true,\"version\":\"0.1.0\"}\n");
  EXPECT_EQ(first.finished, 1);
  EXPECT_EQ(first.deadlines_set, 2) << "one for the request, one for the reply";
  EXPECT_EQ(second.written, busy);
  EXPECT_EQ(second.closed_now, 1);

  // With the cap free again, the failed thread start costs only its own client,
  // and the server serves the next one.
  starts = 0;
  held.clear();
  options.max_clients = 4;
  // The first thread start throws, so third gets a busy reply and one log line, and fourth's work
  // runs inline on the accept thread.
  options.start_thread = [&](std::function<void()> work) {
    if (++starts == 1)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    work();
  };
  PipeServer server(
      std::make_unique<ScriptedListener>(std::vector<FakePipeClient*>{&third, &fourth}), context,
      options);
  for (int i = 0; i < 500 && server.clients_served() < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  server.stop();
  EXPECT_EQ(third.written, busy);
  EXPECT_EQ(fourth.written, "{\"ok\":true,\"version\":\"0.1.0\"}\n");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("no thread"), std::string::npos);
}

// A client that never sends is cut when its deadline passes; the service never
// waits for it without one.
TEST(ServiceServer, EveryReadOfAClientHasADeadline) {
  auto fake = make_fake_platform();
  RecordingOps rec;
  ServiceContext context{*fake.platform.pipe, *fake.platform.shell, rec.ops};
  FakePipeClient client;
  client.chunks = {"{\"op\":"};  // half a line, then the end
  const auto before = std::chrono::steady_clock::now();
  // Runs on the test thread; the half line followed by end of stream is answered as a bad request,
  // and the deadline must fall within kReplyDeadline of the start, plus a second of slack.
  handle_client(client, context);
  ASSERT_TRUE(client.deadline.has_value());
  EXPECT_LE(*client.deadline, before + kReplyDeadline + std::chrono::seconds(1));
  EXPECT_EQ(client.written, "{\"error\":\"bad request\",\"kind\":\"bad_input\",\"ok\":false}\n");
}

// A service that takes the request and never answers costs the caller its
// per-operation limit, then an error it can act on; never a wait for ever.
TEST(ServiceCall, ASilentServiceIsReportedNotWaitedFor) {
  FakePipe pipe;
  pipe.script = {ConnectStatus::Connected};
  pipe.server_silent = true;
  // service_call still returns a value: an error reply that read_reply maps to kServiceSilent with
  // the ServiceUnresponsive kind.
  auto reply = service_call(pipe, Json{{"op", "tunnel_up"}});
  ASSERT_TRUE(reply.has_value());
  auto read = read_reply(*reply);
  EXPECT_EQ(read.error(), kServiceSilent);
  EXPECT_EQ(read.kind(), ErrorKind::ServiceUnresponsive);
  auto lines = pipe.transcript();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "read timed out"), lines.end());
  // Operations get different reply limits, and tunnel_up's is longer than ping's.
  EXPECT_GT(reply_limit("tunnel_up"), reply_limit("ping"));
}

TEST(ServiceCall, ABusyReplyIsTriedAgainThenReportedWithItsKind) {
  FakePipe pipe;
  pipe.then = ConnectStatus::Connected;
  int calls = 0;
  pipe.server = [&](const std::string&) {
    // The first two replies are busy and the third is ok, so service_call must retry busy replies
    // at least twice.
    return ++calls < 3 ? reply_text(error_reply(kServiceBusy, ErrorKind::Busy))
                       : std::string("{\"ok\":true}\n");
  };
  EXPECT_EQ(service_call(pipe, Json{{"op", "ping"}}), (Json{{"ok", true}}));
  // From -10 the counter stays under 3 for twelve calls, so every retry is busy until service_call
  // gives up.
  calls = -10;
  auto stays = read_reply(*service_call(pipe, Json{{"op", "ping"}}));
  EXPECT_EQ(stays.error(), kServiceStaysBusy);
  EXPECT_EQ(stays.kind(), ErrorKind::Busy);
}

TEST(ServiceCall, BusyPipeIsTriedThreeTimesThenGivesNothing) {
  struct Row {
    const char* name;
    std::deque<ConnectStatus> script;
    bool replied;
    std::vector<std::string> connects;
  };
  using S = ConnectStatus;
  // A busy connect is tried at most three times, so the fourth scripted Connected is never
  // reached; an unreachable pipe ends the attempts at once; either way no reply is returned.
  const Row rows[] = {
      {"always busy",
       {S::Busy, S::Busy, S::Busy, S::Connected},
       false,
       {"connect busy", "connect busy", "connect busy"}},
      {"free on the third attempt",
       {S::Busy, S::Busy, S::Connected},
       true,
       {"connect busy", "connect busy", "connect"}},
      {"not running", {S::Unreachable, S::Connected}, false, {"connect unreachable"}},
      {"busy then gone",
       {S::Busy, S::Unreachable, S::Connected},
       false,
       {"connect busy", "connect unreachable"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakePipe pipe;
    pipe.script = row.script;
    pipe.server = [](const std::string&) { return std::string("{\"ok\":true}\n"); };
    auto reply = service_call(pipe, Json{{"op", "ping"}});
    EXPECT_EQ(reply.has_value(), row.replied);
    std::vector<std::string> connects;
    for (const auto& line : pipe.transcript()) {
      // rfind from position 0 is a prefix test, keeping only the connect lines of the transcript.
      if (line.rfind("connect", 0) == 0) connects.push_back(line);
    }
    EXPECT_EQ(connects, row.connects);
  }
}

TEST(ServiceCall, WritesOneCompactLineAndReadsOneReplyLine) {
  struct Row {
    const char* name;
    std::string reply_bytes;
    std::optional<Json> want;
  };
  // The reply is read up to its first line feed or end of stream, with no size cap, unlike the
  // 65,536-byte limit on requests; text that is not JSON, or no text at all, gives no reply.
  const Row rows[] = {
      {"one line", "{\"ok\":true,\"version\":\"0.1.0\"}\n",
       Json{{"ok", true}, {"version", "0.1.0"}}},
      {"end of stream ends the line", "{\"ok\":false}", Json{{"ok", false}}},
      {"only the first line counts", "{\"ok\":true}\ngarbage", Json{{"ok", true}}},
      {"not JSON", "ok\n", std::nullopt},
      {"nothing", "", std::nullopt},
      {"long reply, no size limit", "{\"pad\":\"" + std::string(100000, 'x') + "\"}\n",
       Json{{"pad", std::string(100000, 'x')}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakePipe pipe;
    pipe.then = ConnectStatus::Connected;
    pipe.server = [&](const std::string&) { return row.reply_bytes; };
    auto reply = service_call(pipe, Json{{"op", "tunnel_up"}, {"config", {{"b", 1}, {"a", 2}}}});
    EXPECT_EQ(reply, row.want);
    // Entry 1 follows the connect line; the request is written on one line with its keys sorted,
    // whatever order they were built in.
    EXPECT_EQ(pipe.transcript().at(1),
              "request {\"config\":{\"a\":2,\"b\":1},\"op\":\"tunnel_up\"}\n");
  }
}

TEST(ServiceCall, CallersReadRepliesByOneRule) {
  struct Row {
    const char* name;
    Json reply;
    bool ok;
    const char* error;
  };
  // ok counts only when it is the boolean true; without a string error member the fallback text is
  // used.
  const Row rows[] = {
      {"ok true", Json{{"ok", true}, {"ips", Json::array()}}, true, ""},
      {"ok false with text", error_reply("Нет прав"), false, "Нет прав"},
      {"ok false without text", Json{{"ok", false}}, false, "Ошибка службы"},
      {"error not a string", Json{{"ok", false}, {"error", 5}}, false, "Ошибка службы"},
      {"ok the string true", Json{{"ok", "true"}}, false, "Ошибка службы"},
      {"not an object", Json::array({true}), false, "Ошибка службы"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = read_reply(row.reply);
    EXPECT_EQ(read.ok(), row.ok);
    if (!row.ok) {
      EXPECT_EQ(read.error(), row.error);
    }
  }
}

TEST(ServiceCall, SysIsAdminAsksTheServiceFirst) {
  struct Row {
    const char* name;
    std::deque<ConnectStatus> script;
    std::string reply;
    bool elevated;
    bool want;
  };
  using S = ConnectStatus;
  const Row rows[] = {
      {"service answers", {S::Connected}, "{\"ok\":true,\"version\":\"0.1.0\"}\n", false, true},
      {"service refuses, not elevated",
       {S::Connected},
       "{\"error\":\"untrusted client\",\"kind\":\"not_permitted\",\"ok\":false}\n",
       false,
       false},
      {"all busy, elevated", {S::Busy, S::Busy, S::Busy}, "", true, true},
      {"all busy, not elevated", {S::Busy, S::Busy, S::Busy}, "", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto fake = make_fake_platform();
    fake.pipe->script = row.script;
    fake.pipe->server = [&](const std::string&) { return row.reply; };
    fake.shell->elevated = row.elevated;
    // A new pool and App per row, so each row's fake pipe script and shell settings are used
    // alone.
    WorkerPool pool;
    App app(fake.platform, pool);
    install_commands(app);
    auto result = app.dispatcher.invoke_and_wait("sys_is_admin", Json::object());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), Json(row.want));
    // When no connect succeeds, the transcript ends on a connect line because no request was ever
    // written; the answer then comes from the shell's elevated flag.
    EXPECT_EQ(fake.pipe->transcript().back().rfind("connect", 0) == 0, row.reply.empty());
  }
}

TEST(ServiceProbe, PrintsNoneOrTheReplyForPingThenCounters) {
  std::ostringstream none;
  // A call giving no reply prints None for each of the two requests.
  run_service_probe([](const Json&) { return std::optional<Json>(); }, none);
  EXPECT_EQ(none.str(), "ping: None\ncounters: None\n");

  std::vector<std::string> asked;
  std::ostringstream some;
  run_service_probe(
      [&](const Json& request) -> std::optional<Json> {
        asked.push_back(to_text(request));
        // Real dispatch with not-built operations: ping answers, and counters gives its not-built
        // error, which the probe prints inside Some(...).
        return dispatch_request(request, not_built_ops());
      },
      some);
  EXPECT_EQ(asked, (std::vector<std::string>{"{\"op\":\"ping\"}", "{\"op\":\"counters\"}"}));
  EXPECT_EQ(some.str(),
            "ping: Some({\"ok\":true,\"version\":\"0.1.0\"})\n"
            "counters: Some({\"error\":\"" +
                op_not_built_error("counters") + "\",\"ok\":false})\n");
}

}  // namespace
}  // namespace trelk
