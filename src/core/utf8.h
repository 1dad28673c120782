#pragma once

#include <string>
#include <string_view>

namespace zelkor {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF; NUL is allowed.
bool is_valid_utf8(std::string_view bytes);
// The bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The longest prefix of valid UTF-8 text, at most `max` bytes, that ends between characters.
size_t utf8_prefix_length(std::string_view text, size_t max);
// Removes Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_whitespace(std::string_view text);

}  // namespace zelkor
