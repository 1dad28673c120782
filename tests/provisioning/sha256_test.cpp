/*
 * Checks sha256_hex against three well-known digests: the empty input, "abc", and a million 'a'
 * bytes, which spans many blocks; the size is streamed to identify a failing case.
 */
#include "provisioning/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace zelkor::testing {
namespace {

TEST(Sha256, MatchesTheStandardTestVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [content, digest] : cases) {
    EXPECT_EQ(sha256_hex(content), digest) << content.size() << " bytes";
  }
}

}  // namespace
}  // namespace zelkor::testing
