#include "core/error.hpp"

namespace trelk {

std::string with_code(std::string_view message, std::uint32_t code) {
  return std::string(message) + " (код " + std::to_string(code) + ")";
}

std::string message_of(const OsError& error) {
  return error.code == 0 ? error.what : with_code(error.what, error.code);
}

}  // namespace trelk
