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

// A value or an error text. Commands, pipe replies and the bridge all speak error
// strings, so this is the one result type at those boundaries.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  static Result failure(std::string text) { return Result(Error{std::move(text)}); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  struct Error {
    std::string text;
  };
  explicit Result(Error e) : v_(std::move(e)) {}
  std::variant<T, Error> v_;
};

}  // namespace trelk
