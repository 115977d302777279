#pragma once
// The kernel's per-process network events: one trace session that reports every
// TCP and UDP send and receive with the process id, the byte count and, for IPv4
// sends, the destination. Shaped after an ETW real-time session (start, enable the
// provider, open a consumer, process until stopped, close); the Linux adapter
// gives the same event records from eBPF programs at the cgroup v2 root.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace trelk {

// Why a step failed, beside its raw OS code.
enum class TraceFailure {
  None,
  Denied,         // no rights (Windows 5; Linux EPERM, EACCES)
  AlreadyExists,  // a session of that name runs already (Windows 183)
  Other,
};

struct TraceStatus {
  TraceFailure failure = TraceFailure::None;
  std::uint32_t code = 0;  // Win32 error or errno; 0 on success
  bool ok() const { return failure == TraceFailure::None; }
};

// Where the consumer delivers what it reads. Called on the consumer thread only.
class NetTraceSink {
 public:
  virtual ~NetTraceSink() = default;
  // One event record: the provider's event id and its user data (little-endian
  // process id, byte count, then for IPv4 sends the address in network order).
  // Copies what it needs and returns.
  virtual void on_event(std::uint16_t id, const std::uint8_t* data, std::size_t size) = 0;
  // The processes whose destinations are wanted now. The Linux adapter keeps its
  // kernel-side filter in step with it; ETW filters nothing, so Windows never asks.
  virtual std::vector<std::uint32_t> watched() = 0;
};

class NetTracePort {
 public:
  virtual ~NetTracePort() = default;

  // Creates the session. Windows: StartTraceW("trelk-net") with a fresh properties
  // block. Linux: loads the programs and their maps.
  virtual TraceStatus start_trace() = 0;

  // Turns the network events on. Windows: EnableTraceEx2 for the kernel network
  // provider, level 4, keywords 0x30. Linux: links the programs to the cgroup v2
  // root (BPF links: they end with this process, so a crash leaves nothing).
  virtual TraceStatus enable_provider() = 0;

  // Ends the session; errors ignored, harmless when none runs. Any thread. Makes a
  // running process() return. Windows: ControlTraceW(EVENT_TRACE_CONTROL_STOP) on
  // the name, so it also stops a session a crashed run left behind.
  virtual void stop_trace() = 0;

  // On the consumer thread: open it (Windows: OpenTraceW, real-time, event
  // records), names the thread "tk-etw".
  virtual TraceStatus open_consumer() = 0;

  // Blocks delivering events to `sink` until the session stops (Windows:
  // ProcessTrace; Linux: drains the kernel maps at least once a second).
  virtual void process(NetTraceSink& sink) = 0;

  // After process() returned (Windows: CloseTrace).
  virtual void close_consumer() = 0;
};

}  // namespace trelk
