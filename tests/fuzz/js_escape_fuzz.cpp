// An escaped UTF-8 text inside single quotes is one JavaScript string literal whose value is
// the text without carriage returns. The literal grammar is modelled here for speed; the
// corpus this target builds is checked against node by js_escape_node_check.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "fuzz_check.h"
#include "page/scripts.h"

using namespace zelkor;

namespace {

// The value of the single-quoted literal `'body'`, or nullopt when the body would end the
// literal early, break the line, or use an escape outside the plain single-character ones.
std::optional<std::string> literal_value(std::string_view body) {
  std::string value;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\'' || c == '\n' || c == '\r') return std::nullopt;
    if (c != '\\') {
      value += c;
      continue;
    }
    if (++i == body.size()) return std::nullopt;  // would escape the closing quote
    switch (body[i]) {
      case '\\': value += '\\'; break;
      case '\'': value += '\''; break;
      case '"': value += '"'; break;
      case 'n': value += '\n'; break;
      default: return std::nullopt;
    }
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string escaped = js_escape(text);
  // Texts reaching scripts are UTF-8 (captured output is decoded lossily before).
  if (!is_valid_utf8(text)) return 0;
  FUZZ_REQUIRE(is_valid_utf8(escaped), "the escaped text stays UTF-8");
  std::string expected(text);
  std::erase(expected, '\r');
  const auto value = literal_value(escaped);
  FUZZ_REQUIRE(value.has_value(), "one well-formed literal");
  FUZZ_REQUIRE(*value == expected, "its value is the text without carriage returns");
  return 0;
}
