#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

namespace {
// Wine can report a crashed process as exit 0; make any crash a failure.
LONG WINAPI crash_filter(EXCEPTION_POINTERS*) {
  TerminateProcess(GetCurrentProcess(), 99);
  return EXCEPTION_EXECUTE_HANDLER;
}
}  // namespace
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  SetUnhandledExceptionFilter(crash_filter);
#endif
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
