// The readiness check accepts only answers that begin with an HTTP/1.x 200 status line.
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "supervision/probe.h"

using namespace zelkor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  const bool ready = is_ready_status_line(answer);
  if (!ready) return 0;
  // The checks below read bytes 0 to 12, so this length check must come first to keep answer[7]
  // and the substr at offset 8 in range.
  FUZZ_REQUIRE(answer.size() >= 13, "a status line is long enough");
  FUZZ_REQUIRE(answer.substr(0, 7) == "HTTP/1." && answer[7] >= '0' && answer[7] <= '9',
               "it begins with an HTTP/1.x version");
  FUZZ_REQUIRE(answer.substr(8, 5) == " 200 ", "its code is 200");
  // Only the first 64 bytes are looked at; with no CRLF there the line counts as cut, and end
  // stays npos so the loop below scans the whole head.
  const std::string_view head = answer.substr(0, 64);
  const size_t end = head.find("\r\n");
  FUZZ_REQUIRE(end != std::string_view::npos || head.size() == 64, "the line is complete or cut");
  for (unsigned char c : head.substr(0, end)) {
    FUZZ_REQUIRE(c == '\t' || (c >= 0x20 && c != 0x7F), "no control bytes in the line");
  }
  // What follows the status line does not matter.
  if (end != std::string_view::npos) {
    // Keeps the status line with its CRLF, then appends control and non-UTF-8 bytes that must not
    // change the verdict.
    std::string changed(answer.substr(0, end + 2));
    changed += "garbage\x01\xff";
    FUZZ_REQUIRE(is_ready_status_line(changed), "only the status line decides");
  }
  return 0;
}
