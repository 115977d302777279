#pragma once
// The local channel between the desktop application and the privileged service:
// the named pipe "\\.\pipe\trelk-svc" on Windows, a Unix stream socket on Linux.
// Byte stream, duplex, blocking; each end may set itself a deadline.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace trelk {

using PipeDeadline = std::optional<std::chrono::steady_clock::time_point>;

// One open connection, from either end. Used by one thread at a time.
class PipeConnection {
 public:
  virtual ~PipeConnection() = default;

  // Limits every later read and write (and the server's drain in finish) to
  // `deadline`: past it a read gives nothing and a write fails, and the connection
  // is of no further use. Nothing lifts the limit. A limit guards against a peer
  // that misbehaves, never against slow work: callers set it around I/O only.
  // Linux: poll before each recv and send. Windows: overlapped I/O, cancelled
  // (CancelIoEx) when the deadline passes.
  virtual void set_deadline(PipeDeadline deadline) = 0;

  // Blocks until at least one byte has arrived, the other end has closed (0) or the
  // read failed (nothing). Never reads more than `size` bytes.
  virtual std::optional<std::size_t> read(char* buffer, std::size_t size) = 0;

  // Writes every byte, retrying partial writes. False when a write failed (the
  // other end went away). Linux: never raises SIGPIPE.
  virtual bool write_all(std::string_view bytes) = 0;
};

// The server's end of one accepted client.
class PipeClient : public PipeConnection {
 public:
  // Full path of the connected process's executable, UTF-8, or the failed step.
  // Windows: GetNamedPipeClientProcessId, OpenProcess and QueryFullProcessImageNameW
  // (Win32 form, at most 1,024 UTF-16 units). Linux: the pid from SO_PEERCRED,
  // then /proc/PID/exe.
  virtual Result<std::string> peer_image_path() = 0;

  // The user id of the connected process, where the system tells it (Linux:
  // SO_PEERCRED); nothing elsewhere.
  virtual std::optional<std::uint32_t> peer_uid() { return std::nullopt; }

  // Ends the connection after the reply: Windows waits until the client has read
  // it, then DisconnectNamedPipe and CloseHandle. Linux: shutdown of the sending
  // side, then what the client still sends is discarded until it closes; the peer
  // still reads what was sent. Either wait ends at the deadline, or after
  // kFinishLimit when none is set or it is later. Safe to call twice; the
  // destructor calls it too.
  virtual void finish() = 0;

  // Closes at once, waiting for nothing: for a client turned away at accept (the
  // reply has been written, or could not be). What the client sent and the
  // server never read is discarded.
  virtual void close_now() = 0;

  static constexpr std::chrono::milliseconds kFinishLimit{1000};
};

enum class AcceptStatus {
  Accepted,
  RetryNow,    // this instance failed (client gone before it was served); go on at once
  RetryLater,  // no instance could be created (resources short); wait a second
  Stopped,     // interrupt() was called
};

struct Accepted {
  AcceptStatus status = AcceptStatus::RetryNow;
  std::unique_ptr<PipeClient> client;  // set exactly when Accepted
};

// The server's listening end. accept() is called from one thread at a time;
// interrupt() from any thread.
class PipeListener {
 public:
  virtual ~PipeListener() = default;

  // Waits for the next client. Windows: creates a fresh pipe instance (duplex,
  // byte mode, overlapped, PIPE_REJECT_REMOTE_CLIENTS, 64 KiB buffers, the
  // listener's security descriptor) and waits in ConnectNamedPipe. The server
  // caps the clients it serves at once; a client turned away keeps its instance
  // only until it closes its own end.
  // Linux: accept() on the one listening socket.
  virtual Accepted accept() = 0;

  // Makes a waiting or later accept() return Stopped. For tests and benchmarks;
  // the service never stops its listener, its process simply ends.
  virtual void interrupt() = 0;
};

enum class ConnectStatus {
  Connected,
  Busy,         // Windows ERROR_PIPE_BUSY; Linux: the listen backlog is full (EAGAIN)
  Unreachable,  // no server, or any other failure
};

struct Connected {
  ConnectStatus status = ConnectStatus::Unreachable;
  std::unique_ptr<PipeConnection> connection;  // set exactly when Connected
};

// One endpoint (pipe name or socket path), fixed when the adapter is built.
class PipePort {
 public:
  virtual ~PipePort() = default;

  // Prepares the server side. Windows: converts the pipe's SDDL text into the
  // security descriptor kept by the listener; no pipe instance exists yet. Linux:
  // creates, binds and listens on the socket. An existing socket with no server
  // behind it is replaced; a live one, or anything that is not a socket (a planted
  // symlink included), is left alone and is an error. The socket is created
  // mode 0666 (the desktop application of any local user may connect; the client
  // check decides who is served). Error: the failed step's text.
  virtual Result<std::unique_ptr<PipeListener>> listen() = 0;

  // Opens one client connection; never waits for a free instance. Any thread.
  virtual Connected connect() = 0;

  // The form in which two executable paths are compared for the client check.
  // Windows: Unicode lower case, since the file system ignores case. Linux:
  // unchanged, paths are compared byte for byte.
  virtual std::string comparable_path(const std::string& path) = 0;

  // The endpoint, for messages.
  virtual std::string endpoint() const = 0;
};

}  // namespace trelk
