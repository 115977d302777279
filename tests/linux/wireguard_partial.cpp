// A driver library that exports every entry point but WireGuardSetAdapterState,
// for the loader's "damaged library" path.
#include <cstdint>

extern "C" {
void* WireGuardCreateAdapter(const char16_t*, const char16_t*, const void*) {
  return nullptr;
}
void WireGuardCloseAdapter(void*) {}
void WireGuardGetAdapterLUID(void*, std::uint64_t* luid) {
  *luid = 0;
}
int WireGuardSetConfiguration(void*, const void*, std::uint32_t) {
  return 0;
}
int WireGuardGetConfiguration(void*, void*, std::uint32_t*) {
  return 0;
}
}
