#pragma once

#include <optional>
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

// A failure already worded for the user, where no single system call tells the whole story.
class UserError {
 public:
  explicit UserError(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Writes the message and a line break to standard error and ends the process at once.
[[noreturn]] void fatal_error(std::string_view message, int status = 1);

// The one failure shape: a value, or the error that prevented it. Truthy on success.
template <class T, class E = SysError>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

// An operation without a value: `return {};` is success.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}
  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const E& error() const { return *error_; }

 private:
  std::optional<E> error_;
};

}  // namespace zelkor
