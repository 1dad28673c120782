// parse_port accepts exactly white space, an optional "+", and a decimal number up to 65535.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "fuzz_check.h"
#include "supervision/port_file.h"

using namespace zelkor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto port = parse_port(text);
  // The port file is only parsed when it is UTF-8; other input must merely not crash.
  if (!is_valid_utf8(text)) return 0;

  std::string_view digits = trim_whitespace(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  bool valid = !digits.empty();
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') valid = false;
    if (valid && value <= 65535) value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  valid = valid && value <= 65535;

  FUZZ_REQUIRE(port.has_value() == valid, "accepted exactly when a decimal port");
  if (port) {
    FUZZ_REQUIRE(*port == value, "the decimal value");
    const std::string_view bare = trim_whitespace(text);
    FUZZ_REQUIRE(bare.find_first_not_of("+0123456789") == std::string_view::npos,
                 "nothing but sign and digits inside the white space");
  }
  return 0;
}
