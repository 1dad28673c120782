/*
 * Tests the engine-discovery functions against a controlled environment. ScopedEnv sets or unsets
 * variables, TempDir and Sandbox hold the files and links each case needs, and ScopedCwd switches
 * the working directory. Most tests are tables of cases run in one loop, each printing its name on
 * failure. The tests cover home lookup, PATH search, the candidate order for uv and the engine,
 * and reading the installed version from the tool's site-packages. They also cover version parsing
 * and comparison, and the desktop-mode check with its time limit, descriptor use and process
 * cleanup.
 */
#include "core/discovery.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <limits>

#include "posix/files.h"
#include "support/provisioning_support.h"

namespace zelkor::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Runs the test in `dir` and goes back afterwards.
class ScopedCwd {
 public:
  // The old directory is captured before the change, so the destructor restores it even when an
  // expectation fails.
  explicit ScopedCwd(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // Searching resumes after the inserted text, so a replacement that contains the pattern is not
  // expanded again: replacing "a" with "aa" in "a" gives "aa" and stops.
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// home_dir

struct HomeCase {
  const char* name;
  // nullopt unsets the variable; an empty string sets it empty, which the cases show is treated
  // like unset.
  std::optional<std::string> home, profile;
  std::string expected;
};

TEST(HomeDir, FallsBackFromHomeToUserProfileToEmpty) {
  const HomeCase cases[] = {
      {"home wins", "/h/home", "/h/profile", "/h/home"},
      {"profile when home unset", std::nullopt, "/h/profile", "/h/profile"},
      // Paths are bytes: a home that is not UTF-8 is still the home.
      {"home that is not UTF-8", "/h/\xff", "/h/profile", "/h/\xff"},
      {"profile that is not UTF-8", std::nullopt, "/h/\xfe\xfe", "/h/\xfe\xfe"},
      {"profile when home is empty", "", "/h/profile", "/h/profile"},
      {"both empty", "", "", ""},
      {"neither set", std::nullopt, std::nullopt, ""},
      {"non-ASCII home", "/h/用户", std::nullopt, "/h/用户"},
  };
  for (const auto& c : cases) {
    // Both variables are restored at the end of each iteration, so no case sees another's values.
    ScopedEnv home("HOME", c.home), profile("USERPROFILE", c.profile);
    EXPECT_EQ(home_dir(), c.expected) << c.name;
  }
}

TEST(HomeDir, EmptyHomePutsTheToolDirectoryAtTheRoot) {
  ScopedEnv home("HOME", std::nullopt), profile("USERPROFILE", std::nullopt);
  // With neither variable set, home_dir is empty, so the tool directory path begins at the file
  // system root.
  EXPECT_EQ(engine_tool_dir(), "/.local/share/uv/tools/skyloom");
}

// ---------------------------------------------------------------------------------------------
// find_in_path

struct PathCase {
  const char* name;
  std::optional<std::string> path;  // {a}, {b}, {root} are replaced
  // Creates the case's files under a fresh root before PATH is set.
  std::function<void(const std::string& root)> setup;
  std::optional<std::string> expected;
};

// Only existence matters to these cases; the "a directory counts" case shows that even a directory
// is found.
void file_at(const std::string& path) { write_text(path, "#!/bin/sh\n", false); }

TEST(FindInPath, WalksRawEntriesInOrderKeepingEmptyOnes) {
  const PathCase cases[] = {
      {"later entry", "{a}:{b}", [](auto& r) { file_at(r + "/b/prog"); }, "{b}/prog"},
      {"earlier entry wins", "{a}:{b}",
       [](auto& r) {
         file_at(r + "/a/prog");
         file_at(r + "/b/prog");
       },
       "{a}/prog"},
      {"trailing colon means the working directory", "{a}:",
       [](auto& r) { file_at(r + "/cwd/prog"); }, "prog"},
      {"empty entry keeps its place", "{a}::{b}",
       [](auto& r) {
         // The empty middle entry stands for the working directory and comes before {b}, so the
         // relative name wins.
         file_at(r + "/cwd/prog");
         file_at(r + "/b/prog");
       },
       "prog"},
      {"empty value is one empty entry", "", [](auto& r) { file_at(r + "/cwd/prog"); }, "prog"},
      {"unset finds nothing", std::nullopt, [](auto& r) { file_at(r + "/cwd/prog"); },
       std::nullopt},
      {"nowhere", "{a}:{b}", [](auto&) {}, std::nullopt},
      {"a directory counts", "{a}:{b}",
       [](auto& r) {
         // A directory named prog in the first entry is returned ahead of the file in {b}.
         fs::create_directories(r + "/a/prog");
         file_at(r + "/b/prog");
       },
       "{a}/prog"},
      {"a dangling link does not", "{a}:{b}",
       [](auto& r) {
         // A link to a path that does not exist is passed over, and the search moves on to {b}.
         fs::create_symlink(r + "/missing", r + "/a/prog");
         file_at(r + "/b/prog");
       },
       "{b}/prog"},
      {"a link is followed", "{a}:{b}",
       [](auto& r) {
         // The result is the link's own path, not the path it points to.
         file_at(r + "/b/real");
         fs::create_symlink(r + "/b/real", r + "/a/prog");
       },
       "{a}/prog"},
      {"trailing slash is not doubled", "{a}/", [](auto& r) { file_at(r + "/a/prog"); },
       "{a}/prog"},
      {"entry that is not UTF-8", "{a}:{root}/c\xff",
       [](auto& r) { file_at(r + "/c\xff/prog"); }, "{root}/c\xff/prog"},
  };
  for (const auto& c : cases) {
    TempDir root;
    // cwd is where an empty PATH entry looks, which is why those cases expect the bare relative
    // "prog".
    for (const char* dir : {"a", "b", "cwd"}) fs::create_directories(root / dir);
    c.setup(root.path());
    auto expand = [&](std::string text) {
      text = replace_all(text, "{a}", root / "a");
      text = replace_all(text, "{b}", root / "b");
      return replace_all(text, "{root}", root.path());
    };
    // Declared before the PATH override, so it is destroyed after it, since destruction runs in
    // reverse order.
    ScopedCwd cwd(root / "cwd");
    // An unset PATH finds nothing: the "unset finds nothing" case shows there is no fallback to
    // the working directory.
    ScopedEnv path("PATH", c.path ? std::optional(expand(*c.path)) : std::nullopt);
    auto found = find_in_path("prog");
    if (c.expected) {
      EXPECT_EQ(found, expand(*c.expected)) << c.name;
    } else {
      EXPECT_EQ(found, std::nullopt) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// find_uv and find_engine

// The system-wide candidates cannot be arranged here; skip when they exist on this machine.
bool system_candidate_exists(const std::string& program) {
  return path_exists("/opt/homebrew/bin/" + program) || path_exists("/usr/local/bin/" + program);
}

struct CandidateCase {
  const char* name;
  std::vector<std::string> present;  // relative to the sandbox root
  std::optional<std::string> expected;
};

void run_candidate_cases(const std::string& program,
                         const std::function<std::optional<std::string>()>& find,
                         const std::vector<CandidateCase>& cases) {
  // GTEST_SKIP returns from this helper and marks the calling test as skipped.
  if (system_candidate_exists(program)) GTEST_SKIP() << program << " exists system-wide";
  for (const auto& c : cases) {
    Sandbox box;
    // Each case gets a fresh Sandbox, so files listed by one case are absent in the next.
    for (const auto& rel : c.present) file_at(box.root / rel);
    auto found = find();
    if (c.expected) {
      EXPECT_EQ(found, box.root / *c.expected) << c.name;
    } else {
      EXPECT_EQ(found, std::nullopt) << c.name;
    }
  }
}

TEST(FindUv, HomeBinComesBeforePath) {
  run_candidate_cases("uv", find_uv,
                      {
                          {"nowhere", {}, std::nullopt},
                          {"only on PATH", {"bin/uv"}, "bin/uv"},
                          {"home before PATH", {"home/.local/bin/uv", "bin/uv"},
                           "home/.local/bin/uv"},
                          {"the tool directory is not a uv candidate",
                           {"home/.local/share/uv/tools/skyloom/bin/uv"}, std::nullopt},
                      });
}

TEST(FindEngine, ToolDirectoryThenHomeBinThenPath) {
  const std::string tool = "home/.local/share/uv/tools/skyloom/bin/zelkor";
  run_candidate_cases("zelkor", find_engine,
                      {
                          {"nowhere", {}, std::nullopt},
                          {"only on PATH", {"bin/zelkor"}, "bin/zelkor"},
                          {"home bin before PATH", {"home/.local/bin/zelkor", "bin/zelkor"},
                           "home/.local/bin/zelkor"},
                          {"tool directory first", {tool, "home/.local/bin/zelkor", "bin/zelkor"},
                           tool},
                      });
}

TEST(FindUv, UserProfileStandsInForAnUnsetHome) {
  if (system_candidate_exists("uv")) GTEST_SKIP() << "uv exists system-wide";
  Sandbox box;
  // HOME is unset and USERPROFILE points into the box, with a second uv on the sandbox's bin to
  // show the profile's copy is preferred.
  ScopedEnv home("HOME", std::nullopt), profile("USERPROFILE", box.root / "profile");
  file_at(box.root / "profile/.local/bin/uv");
  file_at(box.bin + "/uv");
  EXPECT_EQ(find_uv(), box.root / "profile/.local/bin/uv");
}

// ---------------------------------------------------------------------------------------------
// installed_engine_version

std::string site_packages(const Sandbox& box, const std::string& interpreter) {
  return box.home + "/.local/share/uv/tools/skyloom/lib/" + interpreter + "/site-packages";
}

// Entry names of a directory in the order the file system lists them.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  // A directory that cannot be opened gives an empty list rather than an error.
  while (dirent* e = d ? readdir(d) : nullptr) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (d) closedir(d);
  return names;
}

struct VersionCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> records;  // interpreter, entry name
  std::optional<std::string> expected;
};

TEST(InstalledEngineVersion, ReadsTheRecordNameInSitePackages) {
  // The version is the text between "skyloom-" and ".dist-info". An empty middle gives an empty
  // string rather than nullopt, and a name that continues after the suffix is not a match.
  const VersionCase cases[] = {
      {"no tool directory", {}, std::nullopt},
      {"one record", {{"python3.11", "skyloom-1.0.4.dist-info"}}, "1.0.4"},
      {"bare prefix and suffix", {{"python3.11", "skyloom-.dist-info"}}, ""},
      {"name continues after the suffix", {{"python3.11", "skyloom-1.0.5.dist-info.bak"}},
       std::nullopt},
      {"other distributions are not the engine",
       {{"python3.11", "numpy-1.26.dist-info"},
        {"python3.11", "skyloom_extra-2.0.dist-info"},
        {"python3.11", "skyloom-3.0.egg-info"}},
       std::nullopt},
      {"among other distributions",
       {{"python3.11", "numpy-1.26.dist-info"}, {"python3.11", "skyloom-1.2.dist-info"}},
       "1.2"},
      {"invalid UTF-8 is replaced", {{"python3.11", "skyloom-1.0\xff.dist-info"}},
       "1.0\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // Fresh per case, so records of one case never reach the next.
    Sandbox box;
    for (const auto& [interpreter, entry] : c.records) {
      fs::create_directories(site_packages(box, interpreter) + "/" + entry);
    }
    EXPECT_EQ(installed_engine_version(), c.expected) << c.name;
  }
}

TEST(InstalledEngineVersion, FirstListedInterpreterDirectoryWins) {
  Sandbox box;
  fs::create_directories(site_packages(box, "python3.11") + "/skyloom-1.0.4.dist-info");
  fs::create_directories(site_packages(box, "python3.12") + "/skyloom-2.0.dist-info");
  // Which interpreter wins depends on the order the file system lists entries, so the test reads
  // that order and expects the first listed one's version.
  const auto order = listing(box.home + "/.local/share/uv/tools/skyloom/lib");
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(installed_engine_version(), order.front() == "python3.11" ? "1.0.4" : "2.0");
}

TEST(InstalledEngineVersion, UnreadableInterpreterEntriesAreSkipped) {
  Sandbox box;
  const std::string lib = box.home + "/.local/share/uv/tools/skyloom/lib";
  // A plain file and an interpreter directory without site-packages, around the real one.
  write_text(lib + "/README", "not a directory");
  fs::create_directories(lib + "/python3.10");
  fs::create_directories(site_packages(box, "python3.11") + "/skyloom-1.0.7.dist-info");
  // The plain file and the directory without site-packages are skipped rather than ending the
  // search.
  EXPECT_EQ(installed_engine_version(), "1.0.7");
}

// ---------------------------------------------------------------------------------------------
// parse_version and compare_versions

TEST(ParseVersion, ReadsLeadingDigitsOfEachDotPart) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Each dot-separated part reads its leading decimal digits. A part with none, such as "v1" or an
  // empty one, is 0, and "010" is 10. A part above 18446744073709551615, the uint64 maximum, also
  // reads as 0.
  const std::pair<std::string, std::vector<uint64_t>> cases[] = {
      {"1.0.5", {1, 0, 5}},
      {"1.0.5rc1", {1, 0, 5}},
      {"", {0}},
      {"v1.2", {0, 2}},
      {"1..2.", {1, 0, 2, 0}},
      {"010.2", {10, 2}},
      {"18446744073709551615", {max}},
      {"18446744073709551616.1", {0, 1}},
      {"99999999999999999999999999", {0}},
      {"1.2.3.4.5.6", {1, 2, 3, 4, 5, 6}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_version(text), expected) << text;
}

TEST(CompareVersions, PadsWithZerosAndComparesComponentwise) {
  struct Case {
    const char *a, *b;
    std::strong_ordering expected;
  };
  const Case cases[] = {
      {"1.0.5", "1.0.5", std::strong_ordering::equal},
      {"1.0.5.0", "1.0.5", std::strong_ordering::equal},
      {"1.0.5rc1", "1.0.5", std::strong_ordering::equal},
      {"1.0.10", "1.0.5", std::strong_ordering::greater},
      {"1.1", "1.0.5", std::strong_ordering::greater},
      {"1.0.4", "1.0.5", std::strong_ordering::less},
      {"", "0.0.0", std::strong_ordering::equal},
      {"1.0.5.1", "1.0.5", std::strong_ordering::greater},
      {"18446744073709551616", "1", std::strong_ordering::less},  // overflow reads as 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(parse_version(c.a), parse_version(c.b)), c.expected)
        << c.a << " vs " << c.b;
  }
}

// ---------------------------------------------------------------------------------------------
// supports_desktop_mode

Durations check_limit(milliseconds limit) {
  // Default durations with only the desktop-mode time limit changed.
  Durations durations;
  durations.desktop_mode_check_limit = limit;
  return durations;
}

struct DesktopCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> knobs;  // fake engine environment
  std::optional<std::string> script;  // a sh engine instead of the fake engine
  bool expected;
};

TEST(SupportsDesktopMode, LooksForTheFlagInStdoutThenStderr) {
  // Knobs steer the Python fake engine through its environment; a script replaces it with a sh
  // program written into the case's temp directory. The split-flag cases show the combined text is
  // stdout followed by stderr, so "--no-" + "browser" forms the flag only in that order. The
  // 300000-byte case writes more to stderr than a default pipe buffer holds, so the check has to
  // keep draining while it waits.
  const DesktopCase cases[] = {
      {"help on stdout", {}, std::nullopt, true},
      {"help only on stderr, exit 2",
       {{"FAKE_ENGINE_HELP", "stderr"}, {"FAKE_ENGINE_HELP_EXIT", "2"}}, std::nullopt, true},
      {"help without the flag", {{"FAKE_ENGINE_HELP", "none"}}, std::nullopt, false},
      {"arguments, PYTHONUTF8 and a null stdin",
       {},
       "#!/bin/sh\n"
       "[ \"$#\" = 2 ] && [ \"$1\" = web ] && [ \"$2\" = --help ] && [ \"$PYTHONUTF8\" = 1 ] &&\n"
       "  [ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] && echo '  --no-browser'\n",
       true},
      {"a full stderr does not stall the check",
       {},
       "#!/bin/sh\nhead -c 300000 /dev/zero | tr '\\0' x >&2\necho --no-browser\n",
       true},
      {"stdout comes first in the combined text",
       {},
       "#!/bin/sh\nprintf -- --no- ; printf browser >&2\n",
       true},
      {"stderr does not come first",
       {},
       "#!/bin/sh\nprintf browser ; printf -- --no- >&2\n",
       false},
      {"flag is case-sensitive", {}, "#!/bin/sh\necho --NO-BROWSER\n", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Held by pointer so each ScopedEnv stays in place and restores its variable when the
    // iteration ends.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.knobs) {
      env.push_back(std::make_unique<ScopedEnv>(name, value));
    }
    std::string engine = fixture("fake_engine.py");
    if (c.script) {
      engine = dir / "zelkor";
      write_text(engine, *c.script, true);
    }
    // Descriptors open before and after the check must match, showing the check leaves no pipe
    // behind.
    const auto fds = open_fds();
    EXPECT_EQ(supports_desktop_mode(engine, check_limit(milliseconds(20'000))), c.expected)
        << c.name;
    EXPECT_EQ(open_fds(), fds) << c.name;
  }
}

TEST(SupportsDesktopMode, MissingProgramIsNotSupported) {
  TempDir dir;
  EXPECT_FALSE(supports_desktop_mode(dir / "zelkor", check_limit(milliseconds(5'000))));
  // Both a missing program and a directory answer false instead of failing.
  EXPECT_FALSE(supports_desktop_mode(dir.path(), check_limit(milliseconds(5'000))));  // a directory
}

pid_t read_pid(const std::string& file) {
  pid_t pid = 0;
  // Waits up to 5 s for a complete line, so a half-written pid file is never parsed; the pid stays
  // 0 if none appears.
  wait_until([&] {
    auto text = read_file(file);
    if (!text || text->find('\n') == std::string::npos) return false;
    pid = std::stoi(*text);
    return true;
  }, milliseconds(5'000));
  return pid;
}

TEST(SupportsDesktopMode, AHangingEngineIsKilledAtTheLimit) {
  TempDir dir;
  const std::string engine = dir / "zelkor";
  // exec replaces the shell with sleep, so the recorded pid is the sleeping process itself.
  write_text(engine, "#!/bin/sh\necho $$ > '" + (dir / "pid") + "'\nexec sleep 60\n", true);
  const auto limit = milliseconds(700);
  const auto start = steady_clock::now();
  EXPECT_FALSE(supports_desktop_mode(engine, check_limit(limit)));
  const auto elapsed = steady_clock::now() - start;
  // The check lasts the full limit and then returns within SLACK of it.
  EXPECT_GE(elapsed, limit);
  EXPECT_LT(elapsed, limit + SLACK);
  // Killed and reaped before the answer: no zombie is left behind.
  const pid_t pid = read_pid(dir / "pid");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(process_gone(pid));
}

TEST(SupportsDesktopMode, AGrandchildHoldingThePipesDoesNotHoldTheCheck) {
  TempDir dir;
  const std::string engine = dir / "zelkor";
  // The background sleep inherits the output pipes and holds them open for 60 s after the script
  // exits.
  write_text(engine,
             "#!/bin/sh\nsleep 60 &\necho $! > '" + (dir / "pid") + "'\necho --no-browser\n",
             true);
  const auto limit = milliseconds(700);
  const auto start = steady_clock::now();
  const bool supported = supports_desktop_mode(engine, check_limit(limit));
  const auto elapsed = steady_clock::now() - start;
  const pid_t grandchild = read_pid(dir / "pid");
  // Killed here so the sleep does not outlive the test.
  if (grandchild > 0) ::kill(grandchild, SIGKILL);
  // The flag was printed, yet the test expects false and a return near the limit. While the
  // grandchild holds the pipes, the check gives up at the limit instead of waiting for the pipes
  // to close.
  EXPECT_FALSE(supported);
  EXPECT_LT(elapsed, limit + SLACK);
}

}  // namespace
}  // namespace zelkor::testing
