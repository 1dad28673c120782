// The output-line splitter, fed in arbitrary pieces, gives the lines a whole-input split
// gives, and the kept list stays within its bounds.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/output_lines.h"
#include "core/utf8.h"
#include "fuzz_check.h"

using namespace zelkor;

namespace {

std::string finish(std::string_view raw) {
  std::string text = utf8_lossy(raw);
  if (text.size() > MAX_LINE_BYTES) {
    text.resize(utf8_prefix_length(text, MAX_LINE_BYTES));
    text += LINE_CUT_MARKER;
  }
  return text;
}

// Lines of the whole stream at once: split at "\n", one "\r" before it dropped.
std::vector<std::string> reference_lines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start < s.size()) out.push_back(finish(s.substr(start)));
      return out;
    }
    std::string_view line = s.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(finish(line));
    start = nl + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes pick the piece sizes; the rest is the stream.
  uint32_t seed = data[0] | (data[1] << 8);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::vector<std::string> got;
  LineSplitter splitter;
  const LineSplitter::Emit emit = [&got](std::string line) { got.push_back(std::move(line)); };
  for (size_t at = 0; at < stream.size();) {
    seed = seed * 1103515245u + 12345u;
    const size_t piece = 1 + (seed >> 16) % 9000;
    splitter.feed(stream.substr(at, piece), emit);
    at += piece;
  }
  splitter.finish(emit);

  FUZZ_REQUIRE(got == reference_lines(stream), "pieces split like the whole stream");
  OutputLines kept;
  for (const auto& line : got) {
    FUZZ_REQUIRE(is_valid_utf8(line), "every line is UTF-8");
    FUZZ_REQUIRE(line.size() <= MAX_LINE_BYTES + LINE_CUT_MARKER.size(), "every line is capped");
    FUZZ_REQUIRE(line.find('\n') == std::string::npos, "no line holds a line feed");
    kept.append(line);
    FUZZ_REQUIRE(kept.lines.size() <= 401, "at most 401 lines are kept");
    FUZZ_REQUIRE(kept.kept_bytes <= MAX_KEPT_BYTES, "kept bytes are bounded");
    FUZZ_REQUIRE(kept.lines.back() == line, "the newest line is kept");
  }
  return 0;
}
