// Stands in for WireGuardNT's wireguard.dll in the installer's tests: the
// installer only places the file, and nothing here loads it.
#include <windows.h>

extern "C" __declspec(dllexport) const char* TrelkStandIn() {
  return "wireguard.dll stand-in";
}
