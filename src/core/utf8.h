#pragma once

#include <string>
#include <string_view>

namespace zelkor {

// Hand-written rather than GLib's: g_utf8_validate refuses NUL, g_utf8_make_valid replaces each
// invalid byte rather than each maximal invalid prefix, g_unichar_isspace is not White_Space.

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF; NUL is allowed.
bool is_valid_utf8(std::string_view bytes);
// The bytes as UTF-8 with every maximal invalid prefix of a sequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The longest prefix of valid UTF-8 text, at most `max` bytes, that ends between characters.
size_t utf8_prefix_length(std::string_view text, size_t max);
// Removes Unicode White_Space at both ends of valid UTF-8 text.
std::string_view trim_whitespace(std::string_view text);

}  // namespace zelkor
