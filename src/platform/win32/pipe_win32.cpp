#include "platform/win32/pipe_win32.hpp"

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/win32/wide_win32.hpp"

namespace trelk {

namespace {

constexpr DWORD kPipeBufferBytes = 65536;
constexpr DWORD kImagePathUnits = 1024;

using ListenResult = Result<std::unique_ptr<PipeListener>>;

// Full Win32 path of a process's executable. `units` goes in as the buffer's
// size and comes back as the length written, without the terminating zero.
std::optional<std::wstring> image_path(HANDLE process) {
  wchar_t path[kImagePathUnits];
  DWORD units = kImagePathUnits;
  if (!QueryFullProcessImageNameW(process, 0, path, &units)) return std::nullopt;
  return std::wstring(path, units);
}

using Clock = std::chrono::steady_clock;

bool expired(const PipeDeadline& deadline) {
  return deadline && Clock::now() >= *deadline;
}

// What is left until `deadline` in whole milliseconds, rounded up so that a wait
// never ends just short of it; INFINITE without one.
DWORD wait_millis(const PipeDeadline& deadline) {
  if (!deadline) return INFINITE;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
}

ScopedHandle manual_reset_event() {
  return ScopedHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

struct Transfer {
  DWORD bytes = 0;
  DWORD error = ERROR_SUCCESS;  // ERROR_TIMEOUT when the deadline came first
};

// One overlapped read or write (`start` issues it), waited for until `deadline`. A
// timed-out operation is cancelled and then waited for to the end, since the kernel
// writes into `overlapped` and the buffer until it is over; one that completed in
// the meantime counts, so that no byte read is lost.
template <typename Start>
Transfer transfer(HANDLE pipe, HANDLE event, const PipeDeadline& deadline, Start start) {
  if (expired(deadline)) return {0, ERROR_TIMEOUT};
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  if (!start(&overlapped) && GetLastError() != ERROR_IO_PENDING) return {0, GetLastError()};
  bool timed_out = WaitForSingleObject(event, wait_millis(deadline)) != WAIT_OBJECT_0;
  if (timed_out) CancelIoEx(pipe, &overlapped);
  Transfer result;
  if (!GetOverlappedResult(pipe, &overlapped, &result.bytes, TRUE)) {
    result.error = timed_out ? ERROR_TIMEOUT : GetLastError();
  }
  return result;
}

Transfer read_some(HANDLE pipe, HANDLE event, char* buffer, DWORD size,
                   const PipeDeadline& deadline) {
  return transfer(pipe, event, deadline, [&](OVERLAPPED* overlapped) {
    return ReadFile(pipe, buffer, size, nullptr, overlapped);
  });
}

// Either end of one pipe connection, opened for overlapped I/O so that every wait
// on the peer can end at a deadline. The server's end (`accepted`) waits for the
// client to take its reply before it disconnects; the client's end only closes.
class Win32Connection final : public PipeClient {
 public:
  Win32Connection(ScopedHandle pipe, ScopedHandle event, bool accepted)
      : pipe_(std::move(pipe)), event_(std::move(event)), accepted_(accepted) {}
  ~Win32Connection() override { finish(); }

  void set_deadline(PipeDeadline deadline) override { deadline_ = deadline; }

  std::optional<std::size_t> read(char* buffer, std::size_t size) override {
    if (!pipe_.valid()) return std::nullopt;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
    Transfer got = read_some(pipe_.get(), event_.get(), buffer, want, deadline_);
    if (got.error == ERROR_SUCCESS) return got.bytes;
    // The other end closed: the end of the stream, not a failure.
    if (got.error == ERROR_BROKEN_PIPE) return 0;
    return std::nullopt;
  }

  bool write_all(std::string_view bytes) override {
    if (!pipe_.valid()) return false;
    while (!bytes.empty()) {
      DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
      Transfer put = transfer(pipe_.get(), event_.get(), deadline_, [&](OVERLAPPED* overlapped) {
        return WriteFile(pipe_.get(), bytes.data(), want, nullptr, overlapped);
      });
      if (put.error != ERROR_SUCCESS) return false;
      bytes.remove_prefix(put.bytes);
    }
    return true;
  }

  Result<std::string> peer_image_path() override {
    auto failed = [](const char* what) {
      return Result<std::string>::failure(message_of({what, GetLastError()}));
    };
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(pipe_.get(), &pid)) {
      return failed("Не удалось узнать процесс клиента");
    }
    ScopedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.valid()) return failed("Не удалось открыть процесс клиента");
    auto path = image_path(process.get());
    if (!path) return failed("Не удалось узнать программу клиента");
    return from_wide(*path);
  }

  // DisconnectNamedPipe discards what the client has not read yet, so it comes
  // only after the wait for the client.
  void finish() override {
    if (!pipe_.valid()) return;
    if (accepted_) {
      wait_for_client_to_leave();
      DisconnectNamedPipe(pipe_.get());
    }
    pipe_.reset();
  }

  // No DisconnectNamedPipe: that would discard the reply just written to a client
  // turned away. Closing only this handle leaves the reply readable, then the end
  // of the stream; the instance goes once the client closes too.
  void close_now() override { pipe_.reset(); }

 private:
  // Windows has no bounded wait for the client to read what was written
  // (FlushFileBuffers waits as long as the client does not read, and it cannot be
  // cancelled with the rest of our I/O). A client that has read its reply closes
  // its end, which ends a read pending here with ERROR_BROKEN_PIPE; that read is
  // what is waited for, to the deadline or kFinishLimit, whichever comes first.
  // What the client still sends meanwhile is discarded. Wine 8 completes the
  // pending read the same way when the client closes.
  void wait_for_client_to_leave() {
    PipeDeadline until = Clock::now() + kFinishLimit;
    if (deadline_ && *deadline_ < *until) until = deadline_;
    char discarded[512];
    for (;;) {
      Transfer got = read_some(pipe_.get(), event_.get(), discarded, sizeof(discarded), until);
      if (got.error != ERROR_SUCCESS || got.bytes == 0) return;
    }
  }

  ScopedHandle pipe_;
  ScopedHandle event_;  // signals this connection's one operation at a time
  bool accepted_;
  PipeDeadline deadline_;
};

class Win32Listener final : public PipeListener {
 public:
  Win32Listener(std::wstring name, PSECURITY_DESCRIPTOR descriptor, ScopedHandle connected,
                ScopedHandle stop)
      : name_(std::move(name)),
        descriptor_(descriptor),
        connected_(std::move(connected)),
        stop_(std::move(stop)) {
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  ~Win32Listener() override { LocalFree(descriptor_); }

  // Unlimited instances: the server serves a bounded number of clients at once and
  // keeps one instance waiting, and a client turned away at once keeps its
  // instance only until it closes its own handle. A fixed maximum would let
  // clients that never close use it up, and no waiting instance could be created.
  Accepted accept() override {
    if (stopped()) return {AcceptStatus::Stopped, nullptr};
    ScopedHandle instance(CreateNamedPipeW(
        name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0, &attributes_));
    if (!instance.valid()) return {AcceptStatus::RetryLater, nullptr};
    // Made before a client is taken, so that a shortage never drops one.
    ScopedHandle event = manual_reset_event();
    if (!event.valid()) return {AcceptStatus::RetryLater, nullptr};
    bool connected = wait_for_client(instance.get());
    if (stopped()) return {AcceptStatus::Stopped, nullptr};
    if (!connected) return {AcceptStatus::RetryNow, nullptr};
    return {AcceptStatus::Accepted,
            std::make_unique<Win32Connection>(std::move(instance), std::move(event), true)};
  }

  void interrupt() override { SetEvent(stop_.get()); }

 private:
  bool stopped() { return WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0; }

  // The pending connect is waited for beside the stop event, and cancelled when
  // that comes first.
  bool wait_for_client(HANDLE instance) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = connected_.get();
    // A connect that completed at once may have left it set.
    ResetEvent(connected_.get());
    if (ConnectNamedPipe(instance, &overlapped)) return true;
    switch (GetLastError()) {
      case ERROR_PIPE_CONNECTED:  // the client came between create and connect
        return true;
      case ERROR_IO_PENDING:
        break;
      default:  // ERROR_NO_DATA: it came and already left
        return false;
    }
    HANDLE events[] = {connected_.get(), stop_.get()};
    if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
      CancelIoEx(instance, &overlapped);
    }
    DWORD unused = 0;
    return GetOverlappedResult(instance, &overlapped, &unused, TRUE);
  }

  std::wstring name_;
  PSECURITY_DESCRIPTOR descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
  ScopedHandle connected_;  // the pending ConnectNamedPipe's event
  ScopedHandle stop_;       // set once by interrupt(), never reset
};

bool runs_as_local_system(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return false;
  ScopedHandle token(raw);
  alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenUser, buffer, sizeof(buffer), &size)) return false;
  return IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, WinLocalSystemSid);
}

// The server end is the service when it is this very process (the tests' own
// server), runs as LocalSystem, or runs this same executable (the foreground
// server, the tests' child servers). Checked before any request is written, so
// that a process squatting on the pipe name learns nothing; any failed step
// means an impostor. A desktop application usually may not open a LocalSystem
// token, so the installed service is mostly known by its path.
bool trusted_server(HANDLE pipe, Win32Pipe& self) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pid)) return false;
  if (pid == GetCurrentProcessId()) return true;
  ScopedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return false;
  bool trusted = runs_as_local_system(process.get());
  if (!trusted) {
    auto theirs = image_path(process.get());
    auto own = image_path(GetCurrentProcess());
    trusted = theirs && own &&
              self.comparable_path(from_wide(*theirs)) == self.comparable_path(from_wide(*own));
  }
  // The process must still be running once the check is done: one that has exited
  // no longer holds the server end, and its pid may have gone to another program.
  // Asked through the exit code, which needs only the query right; a wait would
  // need SYNCHRONIZE, which this handle lacks (the wait fails, access denied).
  DWORD code = 0;
  return trusted && GetExitCodeProcess(process.get(), &code) && code == STILL_ACTIVE;
}

}  // namespace

ListenResult Win32Pipe::listen() {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSddl, SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return ListenResult::failure(
        message_of({"Не удалось построить дескриптор безопасности канала службы", GetLastError()}));
  }
  ScopedHandle connected = manual_reset_event();
  ScopedHandle stop = manual_reset_event();
  if (!connected.valid() || !stop.valid()) {
    DWORD code = GetLastError();
    LocalFree(descriptor);
    return ListenResult::failure(message_of({"Не удалось создать событие канала службы", code}));
  }
  return std::unique_ptr<PipeListener>(
      std::make_unique<Win32Listener>(name_, descriptor, std::move(connected), std::move(stop)));
}

Connected Win32Pipe::connect() {
  // Identification only: whoever holds the pipe's server end may learn who we are
  // but cannot act as us.
  HANDLE pipe =
      CreateFileW(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_PIPE_BUSY) return {ConnectStatus::Busy, nullptr};
    return {};
  }
  ScopedHandle owned(pipe);
  if (!trusted_server(owned.get(), *this)) return {};
  ScopedHandle event = manual_reset_event();
  if (!event.valid()) return {};
  return {ConnectStatus::Connected,
          std::make_unique<Win32Connection>(std::move(owned), std::move(event), false)};
}

std::string Win32Pipe::comparable_path(const std::string& path) {
  std::wstring wide = to_wide(path);
  if (wide.empty()) return {};
  int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(),
                        static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr, 0);
  if (n <= 0) return path;
  std::wstring lower(static_cast<std::size_t>(n), L'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), static_cast<int>(wide.size()),
                lower.data(), n, nullptr, nullptr, 0);
  return from_wide(lower);
}

std::unique_ptr<PipePort> make_win32_pipe() {
  wchar_t name[256];
  DWORD n = GetEnvironmentVariableW(kPipeEnv, name, 256);
  const std::wstring prefix = L"\\\\.\\pipe\\";
  if (n > prefix.size() && n < 256 && std::wstring(name, prefix.size()) == prefix) {
    return std::make_unique<Win32Pipe>(std::wstring(name, n));
  }
  return std::make_unique<Win32Pipe>();
}

std::string Win32Pipe::endpoint() const {
  return from_wide(name_);
}

}  // namespace trelk
