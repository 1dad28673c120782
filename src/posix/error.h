#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zelkor {

// "{description} (os error {n})", the form every system error takes in user-visible text.
std::string os_error_text(int code);

// A failed system call: the step that failed and its errno.
struct SysError {
  std::string step;
  int code = 0;
  std::string text() const { return os_error_text(code); }
};

SysError last_error(std::string step);

// Writes the message and a line break to standard error and ends the process at once.
[[noreturn]] void fatal_error(std::string_view message, int status = 1);

// A value or the system error that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(SysError error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const SysError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, SysError> v_;
};

}  // namespace zelkor
