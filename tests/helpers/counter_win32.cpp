// TkCounter.exe MAPPING-NAME: increments a 64-bit counter in the named shared
// memory about once a millisecond, for at most a minute.
#include <windows.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  HANDLE mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, argv[1]);
  if (!mapping) return 3;
  auto* counter = static_cast<volatile LONG64*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 8));
  if (!counter) return 4;
  ULONGLONG until = GetTickCount64() + 60'000;
  while (GetTickCount64() < until) {
    InterlockedIncrement64(counter);
    Sleep(1);
  }
  return 0;
}
