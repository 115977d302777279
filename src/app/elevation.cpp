#include "app/elevation.hpp"

namespace trelk {

std::string relaunch_parameters(const std::string& executable) {
  std::string quoted;
  for (char c : executable) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  return "-NoProfile -WindowStyle Hidden -Command \"Start-Sleep -Milliseconds 1500; "
         "Start-Process -FilePath '" +
         quoted + "'\"";
}

}  // namespace trelk
