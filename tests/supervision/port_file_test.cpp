// Whatever is put at the port file's path costs at most the remembered port.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "posix/files.h"
#include "posix/net.h"
#include "supervision/launch.h"
#include "support/provisioning_support.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;
using namespace zelkor::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class HostilePortFile : public ::testing::Test {
 protected:
  // choose_port probes the preferred ports, which the port-choice tests hold meanwhile.
  CrossProcessLock ports{"preferred-ports"};
  Sandbox env;
  const std::string path = *port_file_path();
  const std::string victim = env.dir() / "victim";
  // A port outside the preferred range, so that a fallback choice cannot hit it by chance.
  const uint16_t remembered = env.remember_free_port();

  void SetUp() override { fs::remove(path); }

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
    std::function<void(const std::string& path, const std::string& victim,
                       const std::string& port)>
        plant;
    bool remembered;  // whether the remembered port is read
  };
  const Case cases[] = {
      {"symbolic link to /dev/zero",
       [](auto& p, auto&, auto&) { fs::create_symlink("/dev/zero", p); }, false},
      {"FIFO without a writer",
       [](auto& p, auto&, auto&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"symbolic link to a file holding the port",
       [](auto& p, auto& v, auto& port) {
         write_text(v, port + "\n");
         fs::create_symlink(v, p);
       },
       false},
      {"hard link to a file holding the port",
       [](auto& p, auto& v, auto& port) {
         write_text(v, port + "\n");
         fs::create_hard_link(v, p);
       },
       true},
      {"port within 64 bytes",
       [](auto& p, auto&, auto& port) { write_text(p, std::string(64 - port.size(), ' ') + port); },
       true},
      {"more than 64 bytes",
       [](auto& p, auto&, auto& port) { write_text(p, std::string(65 - port.size(), ' ') + port); },
       false},
  };
  const std::string port = std::to_string(remembered);
  for (const auto& c : cases) {
    fs::remove(path);
    fs::remove(victim);
    c.plant(path, victim, port);
    const std::string victim_before = read_file(victim).value_or("<none>");

    const auto began = Clock::now();
    const uint16_t chosen = choose_port();
    EXPECT_LT(Clock::now() - began, 5s) << c.name;
    EXPECT_EQ(chosen == remembered, c.remembered) << c.name << ": chose " << chosen;
    // A port that was read is kept as it stands; anything else is replaced by a regular file
    // and what a link pointed to is untouched.
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    if (!c.remembered) {
      EXPECT_EQ(read_file(path), std::to_string(chosen)) << c.name;
    }
    EXPECT_EQ(read_file(victim).value_or("<none>"), victim_before) << c.name;
    EXPECT_EQ(directory_names(), std::vector<std::string>{"engine-port"}) << c.name;
  }
}

TEST_F(HostilePortFile, DirectoryInItsPlaceIsLeftAloneWithoutLitter) {
  fs::create_directories(path);
  EXPECT_NE(choose_port(), remembered);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(directory_names(), std::vector<std::string>{"engine-port"});
}

}  // namespace
}  // namespace zelkor
