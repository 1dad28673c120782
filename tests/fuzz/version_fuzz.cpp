// parse_version reads the digit prefix of each dot-separated part (0 when none or too large),
// and compare_versions is an order that ignores trailing zero components.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/discovery.h"
#include "fuzz_check.h"

using namespace zelkor;

namespace {

// Splits at every dot, empty parts included, and parses each part's leading digits; an empty
// prefix or one beyond uint64_t makes from_chars fail, so the part is 0. For example "1.2x..30"
// gives {1, 2, 0, 30}, and an empty text gives {0}.
std::vector<uint64_t> reference(std::string_view text) {
  std::vector<uint64_t> out;
  for (;;) {
    const size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    const size_t digits = part.find_first_not_of("0123456789");
    const std::string_view prefix = part.substr(0, digits);
    uint64_t value = 0;
    auto [end, error] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), value);
    if (error != std::errc()) value = 0;
    out.push_back(value);
    // A trailing dot still yields one more part, so "1." gives {1, 0}.
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Two version texts, split at the first NUL byte.
  const size_t nul = input.find('\0');
  const std::string_view a = input.substr(0, nul);
  // The NUL belongs to neither text; without one, b is a, so only the self-comparison properties
  // get a real test.
  const std::string_view b = nul == std::string_view::npos ? a : input.substr(nul + 1);

  const auto va = parse_version(a), vb = parse_version(b);
  FUZZ_REQUIRE(va == reference(a), "components are the digit prefixes");
  FUZZ_REQUIRE(compare_versions(va, va) == 0, "a version equals itself");
  FUZZ_REQUIRE((compare_versions(va, vb) < 0) == (compare_versions(vb, va) > 0),
               "the order is antisymmetric");
  auto padded = va;
  padded.push_back(0);
  FUZZ_REQUIRE(compare_versions(va, padded) == 0, "trailing zeros do not count");
  if (va != vb) {
    bool same_up_to_zeros = true;
    // Missing components read as 0, so {1, 2} and {1, 2, 0, 0} count as the same while {1, 2} and
    // {1, 3} do not.
    for (size_t i = 0; i < std::max(va.size(), vb.size()); ++i) {
      if ((i < va.size() ? va[i] : 0) != (i < vb.size() ? vb[i] : 0)) same_up_to_zeros = false;
    }
    FUZZ_REQUIRE((compare_versions(va, vb) == 0) == same_up_to_zeros, "equal only up to zeros");
  }
  return 0;
}
