#pragma once
// Failures carried inside the program as {what failed, OS code} until the boundary
// where they become the user's text.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace trelk {

struct OsError {
  std::string what;        // the step that failed, in the user's words
  std::uint32_t code = 0;  // raw OS code (Win32 error or errno); 0 when none applies
};

// "{message} (код {code})": the one rendering of an OS code in a user-facing text.
std::string with_code(std::string_view message, std::uint32_t code);

// The user's text for a failure: with the code when there is one.
std::string message_of(const OsError& error);

// What the caller may do about a failure, carried beside its text so that no one
// has to decide by matching the (translated) words. The boost fails over only on
// the node kinds; a local kind stops it with its own text.
enum class ErrorKind {
  Other,                // unclassified: shown, never acted upon
  Offline,              // this machine has no working network
  NodeUnreachable,      // the relay or its agent did not answer
  NodeRefused,          // the relay answered and refused this client's access
  DriverMissing,        // the WireGuard library (or wireguard-go) is not installed
  NotPermitted,         // the OS refused for want of rights
  Busy,                 // the service or the resource is in use; try again later
  BadInput,             // the request itself is wrong; retrying cannot help
  ServiceUnresponsive,  // the service took the request and did not answer in time
  ServiceMissing,       // the privileged service is not installed on this machine
};

// The wire name ("offline", "node_unreachable", …); "other" for Other.
std::string_view kind_name(ErrorKind kind);
// The kind a wire name stands for; Other for any name not listed.
ErrorKind kind_from_name(std::string_view name);

// A value or an error text with its kind. Commands, pipe replies and the bridge
// all speak error strings (with the kind beside them), so this is the one result
// type at those boundaries.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  static Result failure(std::string text, ErrorKind kind = ErrorKind::Other) {
    return Result(Error{std::move(text), kind});
  }
  // The failure of another result, text and kind alike.
  template <typename U>
  static Result failure_of(const Result<U>& other) {
    return failure(other.error(), other.kind());
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const std::string& error() const { return std::get<1>(v_).text; }
  ErrorKind kind() const { return ok() ? ErrorKind::Other : std::get<1>(v_).kind; }

 private:
  struct Error {
    std::string text;
    ErrorKind kind = ErrorKind::Other;
  };
  explicit Result(Error e) : v_(std::move(e)) {}
  std::variant<T, Error> v_;
};

}  // namespace trelk
