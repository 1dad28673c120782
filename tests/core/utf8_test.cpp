#include <gtest/gtest.h>

#include <string>

#include "core/utf8.h"

namespace zelkor {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Expected results follow the usual "maximal subpart" rule (one replacement per broken
// sequence prefix), as Python's and the browsers' decoders apply it.
TEST(Utf8, ValidityAndLossyDecodingTable) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"ascii", "ok", true, "ok"},
      {"two bytes", "\xC3\xA9", true, "\xC3\xA9"},
      {"four bytes", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"last before surrogates", "\xED\x9F\xBF", true, "\xED\x9F\xBF"},
      {"nul is text", std::string("\0", 1), true, std::string("\0", 1)},
      {"overlong two bytes", "\xC0\xAF", false, R + R},
      {"overlong three bytes", "\xE0\x80\xAF", false, R + R + R},
      {"surrogate", "\xED\xA0\x80", false, R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, R + R + R + R},
      {"truncated three bytes", "\xE4\xB8", false, R},
      {"truncated inside text", "a\xE4\xB8" "b", false, "a" + R + "b"},
      {"truncated four bytes", "\xF0\x9F\x98", false, R},
      {"lone lead at end", "\xC2", false, R},
      {"never valid bytes", "\xFF\xFE", false, R + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.name;
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_whitespace(" \t8795\r\n"), "8795");
  EXPECT_EQ(trim_whitespace("\u3000\u00A0x y\u2028"), "x y");  // ideographic, no-break, LS
  EXPECT_EQ(trim_whitespace("\u200Bx"), "\u200Bx");            // zero width space is not
  EXPECT_EQ(trim_whitespace(" \n "), "");
  EXPECT_EQ(trim_whitespace("引擎"), "引擎");
}

}  // namespace
}  // namespace zelkor
