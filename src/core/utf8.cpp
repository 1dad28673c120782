#include "core/utf8.h"

#include <cstdint>

namespace zelkor {

namespace {

// What a lead byte promises: the sequence length and the allowed range of the second byte
// (narrowed to exclude overlong forms, surrogates and code points above U+10FFFF).
struct Lead {
  size_t len = 0;  // 0: not a lead byte of a multi-byte sequence
  uint8_t lo = 0x80, hi = 0xBF;
};

Lead lead(uint8_t b0) {
  if (b0 >= 0xC2 && b0 <= 0xDF) return {2};
  if (b0 == 0xE0) return {3, 0xA0, 0xBF};
  if (b0 == 0xED) return {3, 0x80, 0x9F};
  if (b0 >= 0xE1 && b0 <= 0xEF) return {3};
  if (b0 == 0xF0) return {4, 0x90, 0xBF};
  if (b0 == 0xF4) return {4, 0x80, 0x8F};
  if (b0 >= 0xF1 && b0 <= 0xF3) return {4};
  return {};
}

// How many bytes at `pos` follow the lead byte's promise (at least 1, at most its length).
size_t matched_length(std::string_view s, size_t pos, const Lead& l) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  size_t i = 1;
  if (pos + i < s.size() && byte(pos + i) >= l.lo && byte(pos + i) <= l.hi) {
    ++i;
    while (i < l.len && pos + i < s.size() && (byte(pos + i) & 0xC0) == 0x80) ++i;
  }
  return i;
}

// Length of the valid sequence starting at `pos`, or 0 when none starts there.
size_t sequence_length(std::string_view s, size_t pos) {
  uint8_t b0 = static_cast<uint8_t>(s[pos]);
  if (b0 < 0x80) return 1;
  Lead l = lead(b0);
  if (l.len == 0) return 0;
  return matched_length(s, pos, l) == l.len ? l.len : 0;
}

// Length of the longest prefix of a valid sequence at `pos` (at least 1): the part one
// replacement character stands for.
size_t invalid_length(std::string_view s, size_t pos) {
  Lead l = lead(static_cast<uint8_t>(s[pos]));
  return l.len == 0 ? 1 : matched_length(s, pos, l);
}

// The code point of the valid sequence at `pos` of length `len`.
char32_t decode(std::string_view s, size_t pos, size_t len) {
  auto byte = [&](size_t i) { return static_cast<char32_t>(static_cast<uint8_t>(s[i])); };
  if (len == 1) return byte(pos);
  char32_t cp = byte(pos) & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (byte(pos + i) & 0x3F);
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t pos = 0; pos < bytes.size();) {
    size_t len = sequence_length(bytes, pos);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Valid runs are copied whole: an engine's output passes through here line by line.
  size_t run = 0;
  for (size_t pos = 0; pos < bytes.size();) {
    if (size_t len = sequence_length(bytes, pos); len != 0) {
      pos += len;
      continue;
    }
    out.append(bytes.substr(run, pos - run));
    out.append("\xEF\xBF\xBD");
    pos += invalid_length(bytes, pos);
    run = pos;
  }
  out.append(bytes.substr(run));
  return out;
}

size_t utf8_prefix_length(std::string_view text, size_t max) {
  if (text.size() <= max) return text.size();
  size_t end = max;
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

std::string_view trim_whitespace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = sequence_length(text, begin);
    if (len == 0 || !is_white_space(decode(text, begin, len))) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    size_t len = sequence_length(text, start);
    if (len != end - start || !is_white_space(decode(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace zelkor
