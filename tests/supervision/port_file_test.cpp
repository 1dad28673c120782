// Whatever is put at the port file's path costs at most the remembered port.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "engine_test_env.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;
using namespace zelkor::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint16_t FIRST_PREFERRED = 8792;
constexpr uint16_t LAST_PREFERRED = 8799;

class HostilePortFile : public ::testing::Test {
 protected:
  // These tests expect the preferred ports; ctest runs test programs side by side.
  CrossProcessLock ports{"preferred-ports"};
  EngineTestEnv env;
  const std::string path = *port_file_path();
  const std::string victim = env.dir() / "victim";

  void SetUp() override {
    for (uint16_t p = FIRST_PREFERRED; p <= LAST_PREFERRED; ++p) {
      if (!port_is_free(p)) GTEST_SKIP() << "port " << p << " is in use outside this test";
    }
    fs::create_directories(fs::path(path).parent_path());
  }

  // Names in the port file's directory: only the port file itself may be left there.
  std::vector<std::string> directory_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path())) {
      names.push_back(entry.path().filename());
    }
    return names;
  }
};

TEST_F(HostilePortFile, IsNeitherFollowedNorWaitedOnNorReadWhole) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& victim)> plant;
    uint16_t expected;
  };
  const Case cases[] = {
      {"symbolic link to /dev/zero",
       [](auto& p, auto&) { fs::create_symlink("/dev/zero", p); }, FIRST_PREFERRED},
      {"FIFO without a writer", [](auto& p, auto&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       FIRST_PREFERRED},
      {"symbolic link to a file holding a port",
       [](auto& p, auto& v) {
         write_text(v, "8795\n");
         fs::create_symlink(v, p);
       },
       FIRST_PREFERRED},
      {"hard link to another file",
       [](auto& p, auto& v) {
         write_text(v, "8795\n");
         fs::create_hard_link(v, p);
       },
       8795},
      {"port within 64 bytes", [](auto& p, auto&) { write_text(p, std::string(60, ' ') + "8795"); },
       8795},
      {"more than 64 bytes", [](auto& p, auto&) { write_text(p, std::string(61, ' ') + "8795"); },
       FIRST_PREFERRED},
  };
  for (const auto& c : cases) {
    fs::remove(path);
    fs::remove(victim);
    c.plant(path, victim);
    const std::string victim_before = read_file(victim).value_or("<none>");

    const auto began = Clock::now();
    EXPECT_EQ(choose_port(), c.expected) << c.name;
    EXPECT_LT(Clock::now() - began, 5s) << c.name;
    // The link is replaced by a regular file; what it pointed to is untouched.
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(read_file(path), std::to_string(c.expected)) << c.name;
    EXPECT_EQ(read_file(victim).value_or("<none>"), victim_before) << c.name;
    EXPECT_EQ(directory_names(), std::vector<std::string>{"engine-port"}) << c.name;
  }
}

TEST_F(HostilePortFile, DirectoryInItsPlaceIsLeftAloneWithoutLitter) {
  fs::create_directories(path);
  EXPECT_EQ(choose_port(), FIRST_PREFERRED);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(directory_names(), std::vector<std::string>{"engine-port"});
}

}  // namespace
}  // namespace zelkor
