#pragma once

#include <string>
#include <string_view>

namespace zelkor::testing {

// Lowercase hexadecimal of each byte: how the JavaScript checks name the text they expect,
// so that the expectation itself never passes through the escaping under test.
inline std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace zelkor::testing
