#include "platform/win32/child_win32.hpp"

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "platform/win32/wide_win32.hpp"

namespace trelk {

namespace {

void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: there each one is doubled, and the
    // quote itself gets one more.
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  // Before the closing quote as well.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// Reads one pipe to its end on a thread of its own, so neither pipe can fill up
// while the other is waited on.
class PipeReader {
 public:
  explicit PipeReader(ScopedHandle pipe) : pipe_(std::move(pipe)) {
    thread_ = std::thread([this] {
      char buffer[65536];
      DWORD got = 0;
      while (ReadFile(pipe_.get(), buffer, sizeof(buffer), &got, nullptr) && got > 0) {
        text_.append(buffer, got);
      }
    });
  }
  ~PipeReader() {
    if (thread_.joinable()) thread_.join();
  }
  std::string finish() {
    thread_.join();
    return std::move(text_);
  }

 private:
  ScopedHandle pipe_;
  std::string text_;
  std::thread thread_;
};

// Only the three handles meant for the child are inherited: with a plain
// bInheritHandles a run on another thread could pass its pipe ends on too and
// keep them from ever reaching end of file. The lock covers the runtimes that
// ignore the handle list.
std::mutex g_spawn;

class Win32Child final : public ChildPort {
 public:
  ChildRun run(const std::string& program, const std::vector<std::string>& args,
               std::optional<std::chrono::milliseconds> timeout) override {
    ChildRun result;
    std::wstring exe = to_wide(program);
    std::vector<std::wstring> wide_args;
    for (const auto& a : args) wide_args.push_back(to_wide(a));
    std::wstring line = command_line(exe, wide_args);

    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
    if (!CreatePipe(&out_r, &out_w, &inherit, 0)) return fail(result);
    ScopedHandle out_read(out_r), out_write(out_w);
    if (!CreatePipe(&err_r, &err_w, &inherit, 0)) return fail(result);
    ScopedHandle err_read(err_r), err_write(err_w);
    SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
    ScopedHandle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherit, OPEN_EXISTING, 0, nullptr));
    if (!null_in.valid()) return fail(result);

    HANDLE inherited[3] = {null_in.get(), out_write.get(), err_write.get()};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return fail(result);
    struct ListGuard {
      LPPROC_THREAD_ATTRIBUTE_LIST list;
      ~ListGuard() { DeleteProcThreadAttributeList(list); }
    } guard{list};
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof(inherited), nullptr, nullptr)) {
      return fail(result);
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = null_in.get();
    si.StartupInfo.hStdOutput = out_write.get();
    si.StartupInfo.hStdError = err_write.get();
    si.lpAttributeList = list;
    PROCESS_INFORMATION pi{};
    {
      std::lock_guard lock(g_spawn);
      // The path as the program, never a search: a relative name gets nothing.
      if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE,
                          CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                          nullptr, nullptr, &si.StartupInfo, &pi)) {
        return fail(result);
      }
      out_write.reset();
      err_write.reset();
      null_in.reset();
    }
    ScopedHandle process(pi.hProcess), thread(pi.hThread);
    // A job so that a time-out ends what the child started too.
    ScopedHandle job(CreateJobObjectW(nullptr, nullptr));
    bool in_job = job.valid() && AssignProcessToJobObject(job.get(), process.get());
    ResumeThread(thread.get());
    result.started = true;

    PipeReader out(std::move(out_read)), err(std::move(err_read));
    DWORD wait_ms =
        timeout ? static_cast<DWORD>(std::max<long long>(0, timeout->count())) : INFINITE;
    if (WaitForSingleObject(process.get(), wait_ms) == WAIT_TIMEOUT) {
      if (in_job) TerminateJobObject(job.get(), 1);
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), INFINITE);
      result.timed_out = true;
    } else {
      DWORD code = 0;
      if (GetExitCodeProcess(process.get(), &code)) result.exit_code = static_cast<int>(code);
    }
    result.out = out.finish();
    result.err = err.finish();
    return result;
  }

  std::optional<std::string> system_program(const std::string& relative) override {
    wchar_t folder[MAX_PATH];
    UINT n = GetSystemDirectoryW(folder, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return std::nullopt;
    return from_wide(std::wstring(folder, n) + L"\\" + to_wide(relative));
  }

 private:
  static ChildRun& fail(ChildRun& result) {
    result.start_error = GetLastError();
    return result;
  }
};

}  // namespace

std::wstring command_line(const std::wstring& program, const std::vector<std::wstring>& args) {
  // The program name is split by quotes alone (no backslash rules), and a path
  // cannot hold a quote.
  std::wstring line = L"\"" + program + L"\"";
  for (const auto& a : args) {
    line += L' ';
    append_quoted(line, a);
  }
  return line;
}

std::unique_ptr<ChildPort> make_win32_child() {
  return std::make_unique<Win32Child>();
}

}  // namespace trelk
