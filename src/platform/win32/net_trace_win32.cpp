/*
 * Runs an ETW real-time session for the kernel network provider and hands each event to a sink.
 * The calls go in order: start_trace creates the session named kLoggerName, enable_provider
 * attaches the provider to session_, and open_consumer opens a real-time consumer on the same
 * name. process then blocks in ProcessTrace, with each record reaching the current sink through
 * on_record, and close_consumer and stop_trace end it. Every advapi32 entry point is resolved once
 * in the constructor, and a missing one is reported as ERROR_PROC_NOT_FOUND.
 */
#include <windows.h>
// After windows.h: the ETW headers use its types.
#include <evntcons.h>
#include <evntrace.h>

#include <array>
#include <atomic>
#include <cstddef>

#include "netmon/trace_properties.hpp"
#include "platform/win32/net_trace_win32.hpp"

namespace trelk {

namespace {

// The one name that ties the session, the consumer and the stop together; stop_trace finds the
// session by this name, with handle 0, not through session_.
constexpr const wchar_t* kLoggerName = L"trelk-net";

// Microsoft-Windows-Kernel-Network.
constexpr GUID kKernelNetwork = {
    0x7DD42A49, 0x5329, 0x4832, {0x8D, 0xFD, 0x43, 0xD9, 0x79, 0x15, 0x3A, 0x88}};
constexpr UCHAR kLevelInformation = 4;    // TRACE_LEVEL_INFORMATION
constexpr ULONGLONG kIpv4AndIpv6 = 0x30;  // the provider's IPv4 and IPv6 keywords

// The asserts check that the bytes built by trace_properties_block line up with the Windows
// structure, and that the logger name starts right after the structure.
static_assert(sizeof(EVENT_TRACE_PROPERTIES) == kLoggerNameOffset,
              "the logger name follows the structure");
static_assert(offsetof(EVENT_TRACE_PROPERTIES, LogFileMode) == trace_props::kLogFileMode);
static_assert(offsetof(EVENT_TRACE_PROPERTIES, FlushTimer) == trace_props::kFlushTimer);
static_assert(offsetof(EVENT_TRACE_PROPERTIES, LoggerNameOffset) ==
              trace_props::kLoggerNameOffsetField);

using StartTraceFn = ULONG(WINAPI*)(PTRACEHANDLE, LPCWSTR, PEVENT_TRACE_PROPERTIES);
using ControlTraceFn = ULONG(WINAPI*)(TRACEHANDLE, LPCWSTR, PEVENT_TRACE_PROPERTIES, ULONG);
using EnableTraceEx2Fn = ULONG(WINAPI*)(TRACEHANDLE, LPCGUID, ULONG, UCHAR, ULONGLONG, ULONGLONG,
                                        ULONG, PENABLE_TRACE_PARAMETERS);
using OpenTraceFn = TRACEHANDLE(WINAPI*)(PEVENT_TRACE_LOGFILEW);
using ProcessTraceFn = ULONG(WINAPI*)(PTRACEHANDLE, ULONG, LPFILETIME, LPFILETIME);
using CloseTraceFn = ULONG(WINAPI*)(TRACEHANDLE);
using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

template <typename F>
F lookup(const wchar_t* module, const char* name) {
  // A module already loaded is used as it is; otherwise it is loaded from System32 only. A missing
  // module or export yields nullptr.
  HMODULE m = GetModuleHandleW(module);
  if (m == nullptr) m = LoadLibraryExW(module, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  // The cast goes through void* because FARPROC and F are unrelated function types.
  return m ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

// ERROR_SUCCESS gives the default status, which means no failure. Two codes get their own kind,
// and every other code becomes Other, with the code kept in each case.
TraceStatus status_of(ULONG code) {
  if (code == ERROR_SUCCESS) return {};
  if (code == ERROR_ACCESS_DENIED) return {TraceFailure::Denied, code};
  if (code == ERROR_ALREADY_EXISTS) return {TraceFailure::AlreadyExists, code};
  return {TraceFailure::Other, code};
}

// The properties block as the calls want it: 8-byte aligned, as the structure is.
struct alignas(8) PropertiesBlock {
  // Each block starts from a fresh copy of the prepared bytes, because StartTrace and ControlTrace
  // write back into the block they get.
  std::array<std::uint8_t, kTracePropertiesSize> bytes = trace_properties_block();
  EVENT_TRACE_PROPERTIES* get() { return reinterpret_cast<EVENT_TRACE_PROPERTIES*>(bytes.data()); }
};

class Win32NetTrace final : public NetTracePort {
 public:
  Win32NetTrace()
      : start_(lookup<StartTraceFn>(L"advapi32.dll", "StartTraceW")),
        control_(lookup<ControlTraceFn>(L"advapi32.dll", "ControlTraceW")),
        enable_(lookup<EnableTraceEx2Fn>(L"advapi32.dll", "EnableTraceEx2")),
        open_(lookup<OpenTraceFn>(L"advapi32.dll", "OpenTraceW")),
        process_(lookup<ProcessTraceFn>(L"advapi32.dll", "ProcessTrace")),
        close_(lookup<CloseTraceFn>(L"advapi32.dll", "CloseTrace")) {}

  TraceStatus start_trace() override {
    if (!start_) return status_of(ERROR_PROC_NOT_FOUND);
    PropertiesBlock block;
    TRACEHANDLE session = 0;
    // session_ changes only on success. An ERROR_ALREADY_EXISTS (AlreadyExists) leaves it as it
    // was, which is 0 if no start has succeeded.
    ULONG rc = start_(&session, kLoggerName, block.get());
    if (rc == ERROR_SUCCESS) session_ = session;
    return status_of(rc);
  }

  TraceStatus enable_provider() override {
    if (!enable_) return status_of(ERROR_PROC_NOT_FOUND);
    // Level 4 and the keyword mask go in as match-any, with match-all 0, no timeout and no extra
    // parameters. It acts on session_, which is 0 before a successful start_trace.
    return status_of(enable_(session_, &kKernelNetwork, EVENT_CONTROL_CODE_ENABLE_PROVIDER,
                             kLevelInformation, kIpv4AndIpv6, 0, 0, nullptr));
  }

  void stop_trace() override {
    if (!control_) return;
    PropertiesBlock block;
    // The result is ignored, so stopping a session that is not running is silent.
    control_(0, kLoggerName, block.get(), EVENT_TRACE_CONTROL_STOP);
  }

  TraceStatus open_consumer() override {
    // The thread is named before the entry points are checked, so it gets its name even when the
    // open fails.
    name_thread();
    if (!open_ || !process_ || !close_) return status_of(ERROR_PROC_NOT_FOUND);
    EVENT_TRACE_LOGFILEW logfile{};
    logfile.LoggerName = const_cast<LPWSTR>(kLoggerName);
    logfile.ProcessTraceMode = PROCESS_TRACE_MODE_REAL_TIME | PROCESS_TRACE_MODE_EVENT_RECORD;
    logfile.EventRecordCallback = &Win32NetTrace::on_record;
    logfile.Context = this;
    TRACEHANDLE handle = open_(&logfile);
    if (handle == INVALID_PROCESSTRACE_HANDLE) {
      ULONG code = GetLastError();
      // OpenTrace reports its error through GetLastError. A last error of zero is replaced with
      // ERROR_INVALID_HANDLE so the status still reads as a failure.
      return status_of(code == ERROR_SUCCESS ? ERROR_INVALID_HANDLE : code);
    }
    consumer_ = handle;
    return {};
  }

  void process(NetTraceSink& sink) override {
    // The sink is published only while ProcessTrace runs; clearing it afterwards makes any later
    // callback drop its event.
    sink_.store(&sink);
    TRACEHANDLE handles[1] = {consumer_};
    process_(handles, 1, nullptr, nullptr);
    sink_.store(nullptr);
  }

  void close_consumer() override { close_(consumer_); }

 private:
  static void WINAPI on_record(PEVENT_RECORD record) {
    // UserContext is the Context that open_consumer set to this. The event id, the payload pointer
    // and its length go to the sink unchanged.
    auto* self = static_cast<Win32NetTrace*>(record->UserContext);
    NetTraceSink* sink = self ? self->sink_.load() : nullptr;
    if (sink == nullptr) return;
    try {
      sink->on_event(record->EventHeader.EventDescriptor.Id,
                     static_cast<const std::uint8_t*>(record->UserData), record->UserDataLength);
    } catch (...) {
      // Nothing may unwind into ProcessTrace; the event is lost.
    }
  }

  static void name_thread() {
    // Looked up at run time; where the function does not exist, the thread simply stays unnamed.
    auto set = lookup<SetThreadDescriptionFn>(L"kernel32.dll", "SetThreadDescription");
    if (set) set(GetCurrentThread(), L"tk-etw");
  }

  StartTraceFn start_;
  ControlTraceFn control_;
  EnableTraceEx2Fn enable_;
  OpenTraceFn open_;
  ProcessTraceFn process_;
  CloseTraceFn close_;
  TRACEHANDLE session_ = 0;
  TRACEHANDLE consumer_ = 0;
  // Written by process() and read by on_record for every event.
  std::atomic<NetTraceSink*> sink_{nullptr};
};

}  // namespace

std::unique_ptr<NetTracePort> make_win32_net_trace() {
  return std::make_unique<Win32NetTrace>();
}

}  // namespace trelk
