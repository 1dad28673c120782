#include "provisioning/sha256.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zelkor::testing {
namespace {

TEST(Sha256File, MatchesTheStandardTestVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Longer than one read block, so the digest is carried across blocks.
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  TempDir dir;
  for (const auto& [content, digest] : cases) {
    write_text(dir / "file", content);
    auto computed = sha256_file_hex(dir / "file");
    ASSERT_TRUE(computed) << computed.error().text();
    EXPECT_EQ(computed.value(), digest) << content.size() << " bytes";
    EXPECT_EQ(sha256_hex(content), digest) << content.size() << " bytes in memory";
  }
}

TEST(Sha256File, UnreadableFileIsASystemError) {
  TempDir dir;
  auto missing = sha256_file_hex(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  auto directory = sha256_file_hex(dir.path());  // opens, but cannot be read
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().code, EISDIR);
}

}  // namespace
}  // namespace zelkor::testing
