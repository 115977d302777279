// The named-pipe adapter, the service host's control table and the service roles,
// for real under Wine. Wine does not enforce pipe DACLs, so the descriptor is
// checked as built, not by a refused client.
#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "windows/child_win32.hpp"
#include "platform/win32/pipe_win32.hpp"
#include "platform/win32/win32_platform.hpp"
#include "service/protocol.hpp"
#include "service/server.hpp"

namespace trelk {
namespace {

// Built from this process id and a counter, so fixtures within a run and test processes running
// side by side never share a pipe name.
std::wstring unique_pipe_name() {
  static std::atomic<int> counter{0};
  return L"\\\\.\\pipe\\trelk-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(++counter);
}

// A plain blocking client end, opened as any program would; the handle is invalid when no instance
// is free or no server has the name.
ScopedHandle raw_connect(const std::wstring& name) {
  return ScopedHandle(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
}

// WriteFile may take fewer bytes than asked, so the loop continues from where it stopped; the
// first failed write returns false.
bool write_all(HANDLE h, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD put = 0;
    if (!WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &put,
                   nullptr)) {
      return false;
    }
    done += put;
  }
  return true;
}

// One byte per read, so nothing past the newline is consumed; end of stream or an error returns
// whatever was read, which may lack the newline.
std::string read_line(HANDLE h) {
  std::string line;
  char c = 0;
  DWORD got = 0;
  while (ReadFile(h, &c, 1, &got, nullptr) && got == 1) {
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

// Child output may end its lines with CR LF; dropping every CR lets the expectations use bare
// newlines.
std::string without_cr(std::string text) {
  std::erase(text, '\r');
  return text;
}

class Win32ServicePipe : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = unique_pipe_name();
    pipe_ = std::make_unique<Win32Pipe>(name_);
    // Every op starts as not built. Only tunnel_add and nic_restore are replaced, by fakes that
    // record their call, so a row can tell whether the server reached an op.
    ops_ = not_built_ops();
    ops_.tunnel_add = [this](const std::vector<std::string>& ips) {
      record("tunnel_add " + std::to_string(ips.size()));
      return OpResult(Json{{"added", ips}});
    };
    ops_.nic_restore = [this](const Json&) {
      record("nic_restore");
      return OpResult(Json::object());
    };
    // The context refers to pipe_, shell_ and ops_, which must outlive it. A test may replace it,
    // but only before start().
    context_ = std::make_unique<ServiceContext>(ServiceContext{*pipe_, shell_, ops_});
  }
  // mutex_ and calls_ are declared after server_ and would be destroyed before it; resetting the
  // server here stops its threads while the fake ops can still record into them.
  void TearDown() override { server_.reset(); }
  void start() {
    auto listener = pipe_->listen();
    ASSERT_TRUE(listener.ok()) << listener.error();
    // The listener is moved into the server, which runs the accept loop from here on.
    server_ = std::make_unique<PipeServer>(std::move(listener).value(), *context_);
    // Waits until an instance is listening, so the first client does not race the accept loop.
    ASSERT_TRUE(test::eventually([&] { return WaitNamedPipeW(name_.c_str(), 0) != 0; }));
  }
  // Called from server threads while the test thread reads, hence the lock; calls() returns a copy
  // made under the same lock.
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::wstring name_;
  std::unique_ptr<Win32Pipe> pipe_;
  Win32Shell shell_;
  ServiceOps ops_;
  std::unique_ptr<ServiceContext> context_;
  std::unique_ptr<PipeServer> server_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

TEST_F(Win32ServicePipe, AnswersTheProtocolsEdgeCases) {
  start();
  struct Row {
    const char* name;
    std::string request;
    const char* reply;
    const char* call;
  };
  // Each row gives the raw request, the exact reply line and the single op call it should record,
  // or none. The long row has no newline and passes 65,536 bytes, so it is refused as a bad
  // request; ips given as a string reaches tunnel_add as an empty list.
  const Row rows[] = {
      {"ping", "{\"op\":\"ping\"}\n", R"({"ok":true,"version":"0.1.0"})", nullptr},
      {"op in capitals", "{\"op\":\"PING\"}\n",
       R"({"error":"unknown op","kind":"bad_input","ok":false})", nullptr},
      {"array", "[]\n", R"({"error":"unknown op","kind":"bad_input","ok":false})", nullptr},
      {"truncated", "{\"op\":\n", R"({"error":"bad request","kind":"bad_input","ok":false})",
       nullptr},
      {"longer than 65,536 bytes", "{\"op\":\"ping\",\"pad\":\"" + std::string(70000, 'a'),
       R"({"error":"bad request","kind":"bad_input","ok":false})", nullptr},
      {"tunnel_add with ips a string", "{\"op\":\"tunnel_add\",\"ips\":\"1.2.3.4\"}\n",
       R"({"added":[],"ok":true})", "tunnel_add 0"},
      {"nic_restore without snapshot", "{\"op\":\"nic_restore\"}\n",
       R"({"error":"bad snapshot","kind":"bad_input","ok":false})", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared between rows so each row's check sees only its own call.
    calls_.clear();
    ScopedHandle client;
    ASSERT_TRUE(test::eventually([&] {
      client = raw_connect(name_);
      return client.valid();
    }));
    ASSERT_TRUE(write_all(client.get(), row.request));
    // Matching the whole line including its newline shows each reply is one newline-terminated
    // JSON object with sorted keys.
    EXPECT_EQ(read_line(client.get()), std::string(row.reply) + "\n");
    client.reset();
    // The call list holds either exactly the expected op or nothing, so a refused request must not
    // have reached any op.
    if (row.call) {
      EXPECT_EQ(calls(), std::vector<std::string>{row.call});
    } else {
      EXPECT_TRUE(calls().empty());
    }
  }
}

TEST_F(Win32ServicePipe, ServesASecondClientWhileTheFirstHasNotEndedItsLine) {
  start();
  ScopedHandle first = raw_connect(name_);
  ASSERT_TRUE(first.valid());
  // The request has no newline, so it is not complete yet.
  ASSERT_TRUE(write_all(first.get(), "{\"op\":\"ping\"}"));
  Sleep(300);
  DWORD available = 0;
  ASSERT_TRUE(PeekNamedPipe(first.get(), nullptr, 0, nullptr, &available, nullptr));
  // Nothing to read after 300 ms shows the server has not answered a request it has not fully
  // received.
  EXPECT_EQ(available, 0u) << "answered before the request ended";

  std::optional<Json> second;
  // Answered while the first connection stays open and unfinished, so one slow client does not
  // stop another being served.
  ASSERT_TRUE(test::eventually([&] {
    second = service_call(*pipe_, Json{{"op", "ping"}});
    return second.has_value();
  }));
  EXPECT_EQ((*second)["version"], "0.1.0");
  first.reset();
}

TEST_F(Win32ServicePipe, ManyConcurrentClientsAreAllAnswered) {
  start();
  constexpr int kClients = 100;
  std::atomic<int> answered{0};
  std::mutex mutex;
  std::vector<std::string> refusals;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      // An instance is free again as soon as the accept loop creates the next
      // one, and a place among the clients served at once as soon as one ends; a
      // busy moment of either kind is retried as any caller would.
      for (int attempt = 0; attempt < 100; ++attempt) {
        // Each attempt is a complete service_call; a busy reply waits 50 ms, no reply waits up to
        // 100 ms for a free instance, and any other reply ends the thread.
        auto reply = service_call(*pipe_, Json{{"op", "ping"}});
        if (reply && reply->value("kind", "") == "busy") {
          Sleep(50);
          continue;
        }
        if (reply) {
          if ((*reply)["ok"] == true) {
            ++answered;
          } else {
            std::lock_guard lock(mutex);
            refusals.push_back(to_text(*reply));
          }
          return;
        }
        WaitNamedPipeW(name_.c_str(), 100);
      }
    });
  }
  for (auto& t : clients) t.join();
  // Every one of the 100 clients must end with ok; the refusals collected are printed on failure.
  EXPECT_EQ(answered.load(), kClients) << ::testing::PrintToString(refusals);
}

// Clients that connect and send nothing hold a place among those served at once
// only until their request's deadline, and never hold up the accept loop; past the
// cap they are turned away at once. A real request is still answered while all of
// them keep their connections open.
TEST_F(Win32ServicePipe, IdleClientsDoNotStopTheService) {
  start();
  constexpr int kIdle = 100;
  std::vector<ScopedHandle> idle;
  // Each idle client only connects; the connect is retried because a new instance exists only
  // after the accept loop creates it.
  for (int i = 0; i < kIdle; ++i) {
    ScopedHandle client;
    ASSERT_TRUE(test::eventually([&] {
      client = raw_connect(name_);
      return client.valid();
    })) << "idle client "
        << i;
    idle.push_back(std::move(client));
  }
  std::optional<Json> reply;
  // The 60-second limit leaves room for the idle clients' request deadlines to pass and free
  // places for the real request.
  EXPECT_TRUE(test::eventually(
      [&] {
        reply = service_call(*pipe_, Json{{"op", "ping"}});
        return reply && (*reply)["ok"] == true;
      },
      std::chrono::seconds(60)))
      << (reply ? to_text(*reply) : "no reply");
}

TEST_F(Win32ServicePipe, EveryInstanceBusyGivesNothingAfterThreeAttempts) {
  // One instance allowed, and a client holds it.
  ScopedHandle only(CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                     1, 4096, 4096, 0, nullptr));
  // The pipe here is created directly with a limit of one instance, so no server of the adapter
  // ever listens on this name.
  ASSERT_TRUE(only.valid());
  ScopedHandle holder = raw_connect(name_);
  ASSERT_TRUE(holder.valid());
  // With the only instance held, the adapter reports Busy, and service_call gives up with no
  // reply.
  EXPECT_EQ(pipe_->connect().status, ConnectStatus::Busy);
  EXPECT_FALSE(service_call(*pipe_, Json{{"op", "ping"}}).has_value());
}

TEST_F(Win32ServicePipe, ClientIsTheConnectingProcess) {
  auto listener = pipe_->listen();
  ASSERT_TRUE(listener.ok()) << listener.error();
  Accepted accepted;
  // accept blocks until a client connects, so it runs on its own thread while the test thread
  // connects.
  std::thread server([&] { accepted = listener.value()->accept(); });
  ScopedHandle client;
  ASSERT_TRUE(test::eventually([&] {
    client = raw_connect(name_);
    return client.valid();
  }));
  server.join();
  ASSERT_EQ(accepted.status, AcceptStatus::Accepted);
  auto peer = accepted.client->peer_image_path();
  ASSERT_TRUE(peer.ok()) << peer.error();
  // The client is this test process, so its image path, once made comparable, must equal this
  // program's own executable path.
  EXPECT_EQ(pipe_->comparable_path(peer.value()),
            pipe_->comparable_path(shell_.executable_path().value()));
}

// The service's own path as the system might spell it in another case.
class UpperCasePathShell final : public ShellPort {
 public:
  bool is_elevated() override { return false; }
  Result<std::string> executable_path() override {
    auto path = Win32Shell().executable_path();
    if (!path) return path;
    std::wstring wide = to_wide(path.value());
    // CharUpperBuffW upper-cases in place, non-ASCII letters included, so the result differs from
    // the real path only in case.
    CharUpperBuffW(wide.data(), static_cast<DWORD>(wide.size()));
    return from_wide(wide);
  }
  bool relaunch_elevated(const std::string&) override { return false; }
  std::optional<std::string> env(const char*) override { return std::nullopt; }
  void open_url(const std::string&) override {}
};

TEST_F(Win32ServicePipe, AdmitsAPathDifferingOnlyInCase) {
  UpperCasePathShell upper;
  // Guards the premise: were both spellings equal, the test would prove nothing about case.
  ASSERT_NE(upper.executable_path().value(), shell_.executable_path().value());
  // Replaced before start(), so the server compares clients against the upper-case spelling.
  context_ = std::make_unique<ServiceContext>(ServiceContext{*pipe_, upper, ops_});
  start();
  std::optional<Json> reply;
  ASSERT_TRUE(test::eventually([&] {
    reply = service_call(*pipe_, Json{{"op", "ping"}});
    return reply.has_value();
  }));
  EXPECT_EQ(*reply, (Json{{"ok", true}, {"version", "0.1.0"}}));
}

// Another program, not LocalSystem, serving the pipe name: each client closes the
// connection unused, and the caller sees no service at all.
TEST_F(Win32ServicePipe, ImpostorServerReceivesNoByte) {
  // The test program serves the pipe name in place of the service; the exit check below and its
  // message tie the argument 2 to the two clients this test makes.
  test::Process squatter =
      test::start(test::host_path(TRELK_SQUATTER_EXE), L"\"" + name_ + L"\" 2", true);
  ASSERT_TRUE(squatter.handle.valid());
  // Never left waiting for a client once the test is over, whatever failed.
  struct Reaper {
    test::Process& process;
    // Runs on every way out of the test, including an ASSERT that returns early, so the squatter
    // is never left waiting for a client.
    ~Reaper() { process.kill(); }
  } reaper{squatter};
  auto served = [&] { return WaitNamedPipeW(name_.c_str(), 0) != 0; };

  ASSERT_TRUE(test::eventually(served));
  Connected connected = pipe_->connect();
  // The adapter checks the server before it writes; a server that is not the service counts as
  // unreachable and no connection is handed out.
  EXPECT_EQ(connected.status, ConnectStatus::Unreachable);
  EXPECT_FALSE(connected.connection);
  connected.connection.reset();
  // The squatter offers an instance again before the second attempt, so that attempt also reaches
  // it rather than finding no pipe.
  ASSERT_TRUE(test::eventually(served));
  EXPECT_FALSE(service_call(*pipe_, Json{{"op", "ping"}}).has_value());

  ASSERT_EQ(WaitForSingleObject(squatter.handle.get(), 20000), WAIT_OBJECT_0)
      << "the impostor never saw both clients leave";
  // The squatter prints what it received; 0 shows neither client sent it a byte.
  EXPECT_EQ(without_cr(squatter.read_all()), "0\n");
}

// One accepted server end at a time, with the client either a plain blocking
// handle (any program) or the adapter's own client end.
class Win32PipeEnds : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;

  void SetUp() override {
    name_ = unique_pipe_name();
    pipe_ = std::make_unique<Win32Pipe>(name_);
    auto listening = pipe_->listen();
    ASSERT_TRUE(listening.ok()) << listening.error();
    listener_ = std::move(listening).value();
  }

  // The server end of the next client, which `open` connects (true once it has).
  std::unique_ptr<PipeClient> accept_one(const std::function<bool()>& open) {
    // accept runs on a thread while open is retried; if open never succeeds, interrupt ends the
    // accept so the join cannot hang, and the status must then be Stopped.
    Accepted accepted;
    std::thread server([&] { accepted = listener_->accept(); });
    bool opened = test::eventually(open);
    if (!opened) listener_->interrupt();
    server.join();
    EXPECT_TRUE(opened);
    EXPECT_EQ(accepted.status, opened ? AcceptStatus::Accepted : AcceptStatus::Stopped);
    return std::move(accepted.client);
  }
  std::unique_ptr<PipeClient> accept_raw() {
    return accept_one([&] {
      // The client end is kept in raw_, so it stays open after this returns and the test can use
      // it.
      raw_ = raw_connect(name_);
      return raw_.valid();
    });
  }
  std::unique_ptr<PipeClient> accept_port() {
    return accept_one([&] {
      // The adapter's own client end is kept in own_ for the same reason.
      own_ = pipe_->connect().connection;
      return own_ != nullptr;
    });
  }

  template <typename F>
  static Clock::duration time(F work) {
    auto start = Clock::now();
    work();
    return Clock::now() - start;
  }

  // Far above what any of these waits should take, so only a wait without end fails.
  static constexpr auto kBounded = std::chrono::seconds(10);

  std::wstring name_;
  std::unique_ptr<Win32Pipe> pipe_;
  std::unique_ptr<PipeListener> listener_;
  ScopedHandle raw_;
  std::unique_ptr<PipeConnection> own_;
};

TEST_F(Win32PipeEnds, ReadFromASilentPeerGivesNothingAtTheDeadline) {
  struct Row {
    const char* name;
    bool server_end_reads;
  };
  const Row rows[] = {{"server end, the client sends nothing", true},
                      {"client end, the server writes nothing", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto server = accept_port();
    ASSERT_TRUE(server && own_);
    // The same deadline rule is checked on both ends: the accepted server end and the adapter's
    // own client end.
    PipeConnection& reader = row.server_end_reads ? static_cast<PipeConnection&>(*server) : *own_;
    reader.set_deadline(Clock::now() + std::chrono::milliseconds(200));
    char buffer[16];
    // got starts as 0, not nullopt, so the check passes only if read itself returns nullopt.
    std::optional<std::size_t> got{0};
    EXPECT_LT(time([&] { got = reader.read(buffer, sizeof(buffer)); }), kBounded);
    EXPECT_EQ(got, std::nullopt);
    // Both ends are closed before the next row, so the next accept gets a new client.
    server->close_now();
    own_.reset();
  }
}

TEST_F(Win32PipeEnds, EachDeadlineReplacesTheOneBefore) {
  auto server = accept_raw();
  ASSERT_TRUE(server);
  ASSERT_TRUE(write_all(raw_.get(), "ping\n"));
  char buffer[16];
  // A deadline already past makes the read give nothing even though five bytes are waiting.
  server->set_deadline(Clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(server->read(buffer, sizeof(buffer)), std::nullopt) << "read past the deadline";
  // The later deadline replaces the earlier one, and the five bytes are still there: the failed
  // read consumed nothing.
  server->set_deadline(Clock::now() + std::chrono::seconds(10));
  auto got = server->read(buffer, sizeof(buffer));
  ASSERT_EQ(got, std::optional<std::size_t>(5)) << "the later deadline did not count";
  EXPECT_EQ(std::string(buffer, 5), "ping\n");
  // nullopt removes the deadline, so this write has no time limit.
  server->set_deadline(std::nullopt);
  ASSERT_TRUE(server->write_all("pong\n"));
  EXPECT_EQ(read_line(raw_.get()), "pong\n");
}

TEST_F(Win32PipeEnds, WriteToAClientThatNeverReadsFailsAtTheDeadline) {
  auto server = accept_raw();
  ASSERT_TRUE(server);
  server->set_deadline(Clock::now() + std::chrono::milliseconds(300));
  // Far more than the pipe's 64 KiB buffer holds.
  const std::string flood(1 << 20, 'x');
  // Starts as true, so only a write_all that returns false passes.
  bool written = true;
  // The client never reads, so once the pipe's buffer is full the write can only end at the 300 ms
  // deadline.
  EXPECT_LT(time([&] { written = server->write_all(flood); }), kBounded);
  EXPECT_FALSE(written);
  server->close_now();
}

TEST_F(Win32PipeEnds, FinishWaitsForTheClientToReadItsReply) {
  auto server = accept_raw();
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->write_all("reply\n"));
  // finish blocks until the client has read or closed, so it runs on another thread.
  auto finished = std::async(std::launch::async, [&] { server->finish(); });
  EXPECT_EQ(finished.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "finish() did not wait for the client";
  // Reading the reply alone does not end the wait; the finish ends only after the client end is
  // closed.
  EXPECT_EQ(read_line(raw_.get()), "reply\n");
  raw_.reset();
  EXPECT_EQ(finished.wait_for(kBounded), std::future_status::ready);
}

TEST_F(Win32PipeEnds, FinishGivesUpOnAClientThatNeverReadsNorCloses) {
  struct Row {
    const char* name;
    std::optional<std::chrono::milliseconds> deadline;
    std::size_t client_sends;  // after its request, never read by the server
  };
  // Each row leaves the client connected without reading the reply; finish must return within
  // kBounded whether the limit comes from kFinishLimit or from the deadline. In the last row 32768
  // bytes from the client stay unread on the server end.
  const Row rows[] = {
      {"no deadline: kFinishLimit", std::nullopt, 0},
      {"a deadline before kFinishLimit", std::chrono::milliseconds(100), 0},
      {"a deadline after kFinishLimit", std::chrono::seconds(60), 0},
      {"the client keeps sending", std::nullopt, 32768},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto server = accept_raw();
    ASSERT_TRUE(server);
    // With client_sends 0 the string is empty and write_all writes nothing.
    ASSERT_TRUE(write_all(raw_.get(), std::string(row.client_sends, 'j')));
    ASSERT_TRUE(server->write_all("reply\n"));
    if (row.deadline) server->set_deadline(Clock::now() + *row.deadline);
    EXPECT_LT(time([&] { server->finish(); }), kBounded);
    raw_.reset();
  }
}

TEST_F(Win32PipeEnds, CloseNowLeavesTheReplyThenTheEndOfTheStream) {
  auto server = accept_raw();
  ASSERT_TRUE(server);
  // The request stays unread, as it does for a client turned away at accept.
  ASSERT_TRUE(write_all(raw_.get(), "{\"op\":\"ping\"}\n"));
  ASSERT_TRUE(server->write_all("turned away\n"));
  // The client neither reads nor closes meanwhile, so a wait for it would take
  // all of kFinishLimit.
  EXPECT_LT(time([&] { server->close_now(); }), PipeClient::kFinishLimit);
  EXPECT_EQ(read_line(raw_.get()), "turned away\n");
  char c = 0;
  DWORD got = 0;
  // After the reply, the next read fails with ERROR_BROKEN_PIPE, which shows the server end closed
  // after writing.
  EXPECT_FALSE(ReadFile(raw_.get(), &c, 1, &got, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST_F(Win32PipeEnds, InterruptEndsAnAcceptWaitingOrToCome) {
  auto waiting = std::async(std::launch::async, [&] { return listener_->accept().status; });
  // Waits until the accept has an instance listening, so interrupt ends an accept already waiting.
  ASSERT_TRUE(test::eventually([&] { return WaitNamedPipeW(name_.c_str(), 0) != 0; }));
  listener_->interrupt();
  ASSERT_EQ(waiting.wait_for(kBounded), std::future_status::ready);
  EXPECT_EQ(waiting.get(), AcceptStatus::Stopped);
  // After the interrupt, a new accept also returns Stopped without waiting.
  EXPECT_EQ(listener_->accept().status, AcceptStatus::Stopped);
}

TEST(Win32PipeSecurity, DescriptorIsTheProtectedDaclOfThreeAces) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The descriptor is built from kPipeSddl; the call allocates sd, which is freed with LocalFree.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSddl, SDDL_REVISION_1, &sd,
                                                                   nullptr));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  // A protected DACL takes no inherited entries, so only the entries in kPipeSddl apply.
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl);
  ASSERT_EQ(dacl->AceCount, 3);

  struct Want {
    WELL_KNOWN_SID_TYPE sid;
    ACCESS_MASK mask;
  };
  // Order counts: entry i must be an allow entry for want[i].sid with want[i].mask.
  const Want want[] = {{WinLocalSystemSid, GENERIC_ALL},
                       {WinBuiltinAdministratorsSid, GENERIC_ALL},
                       {WinInteractiveSid, GENERIC_READ | GENERIC_WRITE}};
  for (DWORD i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(allowed->Mask, want[i].mask);
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(sid);
    ASSERT_TRUE(CreateWellKnownSid(want[i].sid, nullptr, sid, &size));
    // SidStart is the first field of the SID stored inside the ACE, so its address is that SID.
    EXPECT_TRUE(EqualSid(&allowed->SidStart, sid));
  }
  LocalFree(sd);
}

TEST(Win32PipeTrust, PathsCompareWithoutLetterCase) {
  Win32Pipe pipe(L"\\\\.\\pipe\\unused");
  struct Row {
    const char* a;
    const char* b;
    bool same;
  };
  // Paths that differ only in letter case, Cyrillic included, must compare equal; a different
  // directory or an extra suffix must not.
  const Row rows[] = {
      {"C:\\Program Files\\trelk\\trelk.exe", "c:\\PROGRAM FILES\\Trelk\\TRELK.EXE", true},
      {"C:\\Игры\\trelk.exe", "c:\\игры\\TRELK.exe", true},
      {"C:\\Program Files\\trelk\\trelk.exe", "C:\\Temp\\trelk.exe", false},
      {"C:\\trelk\\trelk.exe", "C:\\trelk\\trelk.exe.bak", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.b);
    EXPECT_EQ(pipe.comparable_path(row.a) == pipe.comparable_path(row.b), row.same);
  }
}

TEST(Win32ServiceHost, ControlHandlerAnswersAsTheTableSays) {
  struct Row {
    DWORD control;
    DWORD result;
    bool stops;
  };
  const Row rows[] = {
      {SERVICE_CONTROL_STOP, NO_ERROR, true},
      {SERVICE_CONTROL_SHUTDOWN, NO_ERROR, true},
      {SERVICE_CONTROL_INTERROGATE, NO_ERROR, false},
      {SERVICE_CONTROL_PAUSE, ERROR_CALL_NOT_IMPLEMENTED, false},
      {SERVICE_CONTROL_CONTINUE, ERROR_CALL_NOT_IMPLEMENTED, false},
      {SERVICE_CONTROL_PRESHUTDOWN, ERROR_CALL_NOT_IMPLEMENTED, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.control);
    std::stop_source stop;
    // The result code must match the row, and the stop source is requested only for STOP and
    // SHUTDOWN.
    EXPECT_EQ(service_control(row.control, stop), row.result);
    EXPECT_EQ(stop.stop_requested(), row.stops);
  }
}

// The real executable in its service roles, on the product's pipe name.
class Win32ServiceRole : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = test::host_path(TRELK_EXE);
    // The product executable is reached through the host path mapping; without it these tests
    // cannot run.
    if (GetFileAttributesW(exe_.c_str()) == INVALID_FILE_ATTRIBUTES) {
      GTEST_SKIP() << "trelk.exe is not reachable through drive Z:";
    }
  }
  // Never leave the service registered behind a failed check.
  void TearDown() override {
    // The uninstall script runs only when a trelk-svc service is still registered.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return;
    SC_HANDLE service = OpenServiceW(manager, L"trelk-svc", SERVICE_QUERY_STATUS);
    if (service) {
      CloseServiceHandle(service);
      // cmd /c strips one outer pair of quotes, so the whole command is wrapped in an extra pair
      // to keep the quoted script path intact.
      test::run(L"C:\\windows\\system32\\cmd.exe",
                L"/c \"\"" + test::host_path(TRELK_SOURCE_DIR "/installer/windows") +
                    L"\\uninstall-service.cmd\"\"");
    }
    CloseServiceHandle(manager);
  }
  std::string probe(const std::wstring& exe) {
    // Runs the product with --service-ping and returns its output with CRs removed.
    return without_cr(test::run(exe, L"--service-ping"));
  }
  bool pipe_gone() {
    // Polls until a client connect reports Unreachable, meaning no server holds the pipe any more.
    return test::eventually(
        [] { return make_win32_pipe()->connect().status == ConnectStatus::Unreachable; });
  }
  void foreground_server_admits_the_same_file_only();
  void installed_service_starts_answers_and_stops();
  std::wstring exe_;
};

// Matched as a prefix; the probe's output may go on after the ping line.
constexpr const char* kPingOk = "ping: Some({\"ok\":true,\"version\":\"0.1.0\"})\n";
// Both lines are matched exactly: with no service the probe reports nothing for the ping and
// nothing for the counters.
constexpr const char* kNoService = "ping: None\ncounters: None\n";

void Win32ServiceRole::foreground_server_admits_the_same_file_only() {
  test::Process server = test::start(exe_, L"--service-debug", false);
  ASSERT_TRUE(server.handle.valid());
  // rfind from position 0 can only match at the start, so this is a starts-with check that retries
  // until the server answers.
  ASSERT_TRUE(test::eventually([&] { return probe(exe_).rfind(kPingOk, 0) == 0; }));

  // Wine reports the image path in the case stored on disk, so this client's
  // path ends up identical; the case rule itself is proven by
  // Win32ServicePipe.AdmitsAPathDifferingOnlyInCase.
  std::wstring upper = exe_.substr(0, exe_.rfind(L'\\')) + L"\\TRELK.EXE";
  // Still the same file under another spelling of its name, so the server must admit it.
  EXPECT_EQ(probe(upper).rfind(kPingOk, 0), 0u);

  // The server refuses a client that runs another executable (this test program).
  const std::wstring name = to_wide(make_win32_pipe()->endpoint());
  // This test program runs another executable than the server, so it is refused as an untrusted
  // client.
  ScopedHandle other = raw_connect(name);
  ASSERT_TRUE(other.valid());
  ASSERT_TRUE(write_all(other.get(), "{\"op\":\"ping\"}\n"));
  EXPECT_EQ(read_line(other.get()),
            "{\"error\":\"untrusted client\",\"kind\":\"not_permitted\",\"ok\":false}\n");
  other.reset();

  // A copy of the same file elsewhere is another executable. Its client checks
  // the server first and, finding another program there, sends nothing.
  wchar_t temp[MAX_PATH];
  // The copy is made in a per-process folder under the temporary directory.
  GetTempPathW(MAX_PATH, temp);
  std::wstring dir = std::wstring(temp) + L"trelk-copy-" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(dir.c_str(), nullptr);
  std::wstring copy = dir + L"\\trelk.exe";
  ASSERT_TRUE(CopyFileW(exe_.c_str(), copy.c_str(), FALSE));
  // The copy is another file, so its client finds no service it trusts.
  EXPECT_EQ(probe(copy), kNoService);

  server.kill();
  EXPECT_TRUE(pipe_gone());
  // With the server killed there is no service to reach.
  EXPECT_EQ(probe(exe_), kNoService);

  // Served by the copy instead (not LocalSystem, another file): an impostor.
  // Had the request been written, the copy would have answered "untrusted client".
  test::Process impostor = test::start(copy, L"--service-debug", false);
  ASSERT_TRUE(impostor.handle.valid());
  EXPECT_TRUE(test::eventually([&] { return WaitNamedPipeW(name.c_str(), 0) != 0; }));
  // The product's client checks the server first and, finding a copy not running as LocalSystem,
  // sends no request and reports no service.
  EXPECT_EQ(probe(exe_), kNoService);
  impostor.kill();
  EXPECT_TRUE(pipe_gone());
  DeleteFileW(copy.c_str());
  RemoveDirectoryW(dir.c_str());
}

void Win32ServiceRole::installed_service_starts_answers_and_stops() {
  std::wstring cmd = L"C:\\windows\\system32\\cmd.exe";
  std::wstring installer = test::host_path(TRELK_SOURCE_DIR "/installer/windows");
  DWORD code = 0;
  std::string out;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_TRUE(manager);
  SC_HANDLE service = nullptr;
  // A freshly booted Wine prefix may keep the service database locked, or start
  // the first service slowly, for a while; the registration is then retried and
  // the start waited for.
  for (int attempt = 0; attempt < 10 && !service; ++attempt) {
    // The install script is run again until the service can be opened, up to ten times; code and
    // out keep the last attempt's result.
    out = test::run(cmd, L"/c \"\"" + installer + L"\\install-service.cmd\" \"" + exe_ + L"\"\"",
                    &code);
    service = OpenServiceW(manager, L"trelk-svc", SERVICE_QUERY_STATUS | SERVICE_START);
    if (!service) Sleep(500);
  }
  ASSERT_TRUE(service) << out;
  // A failed install whose output mentions a time-out or a locked database means the service
  // manager did not finish the start; the test then skips instead of failing.
  if (code != 0 &&
      (out.find("timeout") != std::string::npos || out.find("locked") != std::string::npos)) {
    // Wine's service manager gave up waiting for the process (its display-less
    // service desktop costs the whole start time-out on a cold prefix); it then
    // loses the control channel of the process it started.
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    GTEST_SKIP() << "Wine's service manager timed out starting the service; prepare the prefix "
                    "with HKCU\\Software\\Wine\\Drivers Graphics=null and restart wineserver. "
                 << out;
  }
  ASSERT_EQ(code, 0u) << out;
  SERVICE_STATUS status{};
  EXPECT_TRUE(test::eventually(
      [&] {
        if (!QueryServiceStatus(service, &status)) return false;
        // A stopped service is started again on each poll, so the loop ends only once it reports
        // running.
        if (status.dwCurrentState == SERVICE_STOPPED) StartServiceW(service, 0, nullptr);
        return status.dwCurrentState == SERVICE_RUNNING;
      },
      std::chrono::seconds(60)));
  ASSERT_TRUE(QueryServiceStatus(service, &status));
  EXPECT_EQ(status.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  // The running service accepts only stop and shutdown controls, in line with the control
  // handler's table.
  EXPECT_EQ(status.dwControlsAccepted,
            static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));

  EXPECT_TRUE(test::eventually([&] { return probe(exe_).rfind(kPingOk, 0) == 0; }));

  // net stop waits for the service to stop, so the status read next must already be stopped with
  // no error code.
  out = test::run(L"C:\\windows\\system32\\net.exe", L"stop trelk-svc", &code);
  EXPECT_EQ(code, 0u) << out;
  ASSERT_TRUE(QueryServiceStatus(service, &status));
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_TRUE(pipe_gone());
  CloseServiceHandle(service);

  out = test::run(cmd, L"/c \"\"" + installer + L"\\uninstall-service.cmd\"\"", &code);
  EXPECT_EQ(code, 0u) << out;
  // After uninstalling, the service can no longer be opened by its name.
  EXPECT_FALSE(OpenServiceW(manager, L"trelk-svc", SERVICE_QUERY_STATUS));
  CloseServiceHandle(manager);
}

TEST_F(Win32ServiceRole, ForegroundServerAdmitsTheSameFileOnly) {
  // A pipe of its own, so that it may run beside the installed-service test.
  std::wstring name = unique_pipe_name();
  // Set before the helper so the children it starts inherit the private pipe name. The helper is a
  // separate void member, so a failing ASSERT returns only from it and the variable is still
  // cleared afterwards.
  SetEnvironmentVariableW(kPipeEnv, name.c_str());
  foreground_server_admits_the_same_file_only();
  SetEnvironmentVariableW(kPipeEnv, nullptr);
}

TEST_F(Win32ServiceRole, InstalledServiceStartsAnswersAndStops) {
  // Anything other than Unreachable on the default pipe means a service already holds it, and a
  // second install would clash with it.
  if (Win32Pipe().connect().status != ConnectStatus::Unreachable) {
    GTEST_SKIP() << "another trelk service already holds the pipe in this prefix";
  }
  installed_service_starts_answers_and_stops();
}

}  // namespace
}  // namespace trelk
