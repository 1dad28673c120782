/*
 * Tests how the launcher picks and remembers the engine's port, builds and spawns the engine
 * command, and waits for the engine to become ready. Port-choice tests cover where the data
 * directory resolves, lenient parsing of the remembered port, and the fallback from the remembered
 * port to the preferred ports 8792–8799 and then to a port the system picks. Command tests check
 * the program, arguments, working directory, environment and standard streams, then spawn the fake
 * engine and read back the JSON record it writes. Readiness tests run start_engine, often on an
 * EngineThread, and compare the scripts a recording window received.
 */
#include "supervision/launch.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "page/scripts.h"
#include "page/texts.h"
#include "posix/files.h"
#include "posix/net.h"
#include "supervision/launch.h"
#include "support/provisioning_support.h"

namespace zelkor {
namespace {

using namespace std::chrono_literals;
using namespace zelkor::testing;
using Clock = std::chrono::steady_clock;

// The preferred range holds eight ports, 8792 through 8799 inclusive; the tests below expect
// choose_port to try them in ascending order after the remembered one.
constexpr uint16_t FIRST_PREFERRED = 8792;
constexpr uint16_t LAST_PREFERRED = 8799;

// Dereferences port_file_path() on the premise that it resolves in the sandbox; "<missing>"
// replaces an absent or unreadable file so a comparison fails with readable text.
std::string read_port_file() { return read_file(*port_file_path()).value_or("<missing>"); }

// Skips the test when something outside it holds one of the preferred ports.
#define SKIP_UNLESS_PREFERRED_PORTS_FREE()                                                   \
  for (uint16_t p = FIRST_PREFERRED; p <= LAST_PREFERRED; ++p) {                             \
    if (!port_is_free(p)) GTEST_SKIP() << "port " << p << " is in use outside this test"; \
  }

// The first preferred port free now, or 0 when programs outside the test hold them all.
uint16_t first_free_preferred() {
  for (uint16_t p = FIRST_PREFERRED; p <= LAST_PREFERRED; ++p) {
    if (port_is_free(p)) return p;
  }
  // Zero means none of the eight is free; callers then expect a port outside the preferred range.
  return 0;
}

// Members are built in declaration order and destroyed in reverse, so the cross-process lock is
// taken before the sandbox exists and released only after it is torn down.
class PortChoice : public ::testing::Test {
 protected:
  // These tests hold and expect the preferred ports; ctest runs them side by side.
  CrossProcessLock ports{"preferred-ports"};
  Sandbox env;
};

// Relative or empty XDG_DATA_HOME falls back to HOME/.local/share, and an unset or empty HOME
// falls back to the home directory in the password database.
TEST_F(PortChoice, DataDirectoryFollowsXdgThenHome) {
  const std::string home = env.dir() / "home";
  // The account's home from the password database is the expected base for the cases where HOME is
  // unset or empty.
  passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;
  };
  const Case cases[] = {
      {"/abs/data", home, "/abs/data/com.quarrowind.skyloom"},
      {"relative/data", home, home + "/.local/share/com.quarrowind.skyloom"},
      {"", home, home + "/.local/share/com.quarrowind.skyloom"},
      {std::nullopt, home, home + "/.local/share/com.quarrowind.skyloom"},
      {std::nullopt, std::nullopt, std::string(entry->pw_dir) + "/.local/share/com.quarrowind.skyloom"},
      {std::nullopt, "", std::string(entry->pw_dir) + "/.local/share/com.quarrowind.skyloom"},
  };
  for (const auto& c : cases) {
    // A nullopt value unsets the variable; both variables are restored at the end of each
    // iteration, so cases do not affect one another.
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home_var("HOME", c.home);
    EXPECT_EQ(app_data_dir(), c.expected) << c.xdg.value_or("(unset)") << " / "
                                           << c.home.value_or("(unset)");
  }
  // After the loop the sandbox's own variables are back in force, so the port file lies under the
  // sandbox's data directory.
  EXPECT_EQ(port_file_path(), env.dir() / "data/com.quarrowind.skyloom/engine-port");
}

TEST_F(PortChoice, NoFileChoosesFirstPreferredAndWritesFourBytes) {
  SKIP_UNLESS_PREFERRED_PORTS_FREE();
  // The data directory does not exist yet, so choose_port must create it before writing the file.
  ASSERT_FALSE(path_exists(env.dir() / "data/com.quarrowind.skyloom"));  // made by the choice
  EXPECT_EQ(choose_port(), FIRST_PREFERRED);
  EXPECT_EQ(read_port_file(), "8792");
  struct stat st {};
  ASSERT_EQ(::stat(port_file_path()->c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and immediately restored to the value
  // returned.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The file must carry the default mode filtered by the umask: with umask 022, 0666 & ~022 gives
  // 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(PortChoice, RememberedPortIsParsedLeniently) {
  SKIP_UNLESS_PREFERRED_PORTS_FREE();
  struct Case {
    const char* name;
    std::string content;
    uint16_t expected;
  };
  const Case cases[] = {
      {"blanks and line end", " 8795\n", 8795},
      {"leading plus", "+8796", 8796},
      {"tabs and crlf", "\t8797\r\n", 8797},
      {"unicode blank", "\u30008798\u3000", 8798},
      {"leading zero", "08795", 8795},
      {"negative", "-8795", FIRST_PREFERRED},
      {"letters", "port", FIRST_PREFERRED},
      {"digits then letters", "8795x", FIRST_PREFERRED},
      {"two signs", "++8795", FIRST_PREFERRED},
      {"inner blank", "87 95", FIRST_PREFERRED},
      {"above 65535", "65536", FIRST_PREFERRED},
      {"far above", "99999999999999999999", FIRST_PREFERRED},
      {"empty", "", FIRST_PREFERRED},
      {"only blanks", " \n", FIRST_PREFERRED},
      {"not utf8", "8795\xff", FIRST_PREFERRED},
      {"zero", "0", FIRST_PREFERRED},
  };
  // Accepted contents all name a port other than 8792, so comparing the expected port with
  // FIRST_PREFERRED tells the two kinds apart: " 8795\n" yields 8795 and the file keeps " 8795\n",
  // while "port" yields 8792 and the file becomes "8792".
  for (const auto& c : cases) {
    write_text(*port_file_path(), c.content);
    EXPECT_EQ(choose_port(), c.expected) << c.name;
    // A port that was read stays as the user's file has it; anything else is replaced.
    const bool read = c.expected != FIRST_PREFERRED;
    EXPECT_EQ(read_port_file(), read ? c.content : std::to_string(c.expected)) << c.name;
  }
}

// A second launch beside the first finds the remembered port busy: it runs elsewhere for now,
// and the port that the page's stored data belongs to stays remembered.
TEST_F(PortChoice, BusyRememberedPortFallsBackForNowAndStaysRemembered) {
  SKIP_UNLESS_PREFERRED_PORTS_FREE();
  // 8795 is remembered; the fixture has already checked that it and the other preferred ports are
  // free.
  write_text(*port_file_path(), "8795");
  {
    // Holding 8795 in this process makes the remembered port busy while the file still names it.
    auto holder = listen_loopback(8795);
    ASSERT_TRUE(holder.ok());
    // A busy remembered port falls back to the first free preferred port, yet the file is not
    // rewritten.
    EXPECT_EQ(choose_port(), FIRST_PREFERRED);
    EXPECT_EQ(read_port_file(), "8795");

    // A busy first preferred port moves the choice to the next.
    auto first = listen_loopback(FIRST_PREFERRED);
    ASSERT_TRUE(first.ok());
    // With 8795 and 8792 both held, the next port in ascending order, 8793, is the choice.
    EXPECT_EQ(choose_port(), 8793);
    EXPECT_EQ(read_port_file(), "8795");
  }
  // Both listeners closed with the scope, so the remembered 8795 is free and chosen again.
  EXPECT_EQ(choose_port(), 8795);
}

TEST_F(PortChoice, AllPreferredBusyUsesSystemPortAndRemembersIt) {
  uint16_t chosen;
  {
    // Every preferred port another program does not hold already.
    std::vector<Fd> holders;
    // Ports already busy outside the test are skipped; they count as taken either way, and the
    // vector keeps every listener open until the scope ends.
    for (uint16_t p = FIRST_PREFERRED; p <= LAST_PREFERRED; ++p) {
      if (!port_is_free(p)) continue;
      auto l = listen_loopback(p);
      ASSERT_TRUE(l.ok()) << p;
      holders.push_back(std::move(l.value()));
    }
    chosen = choose_port();
    EXPECT_NE(chosen, 0);
    // A port outside 8792–8799 can only have come from the system, because every preferred port is
    // held.
    EXPECT_TRUE(chosen < FIRST_PREFERRED || chosen > LAST_PREFERRED) << chosen;
    // Unlike a busy remembered port, a system-assigned port replaces the file's content.
    EXPECT_EQ(read_port_file(), std::to_string(chosen));
  }
  // The preferred ports are free again, yet the remembered one comes first.
  if (!port_is_free(chosen)) GTEST_SKIP() << "the system port was taken meanwhile";
  // The remembered system port outranks the now-free preferred ports; the skip above covers
  // another program grabbing it between the scope's end and this call.
  EXPECT_EQ(choose_port(), chosen);
}

TEST_F(PortChoice, UnwritablePortFileIsIgnored) {
  // A regular file in place of XDG_DATA_HOME means the data directory cannot be created, so the
  // port file can never be written or read.
  write_text(env.dir() / "blocker", "a file where the data directory should be");
  ScopedEnv xdg("XDG_DATA_HOME", env.dir() / "blocker");
  // The expectation is taken before choose_port so that the listener choose_port may open cannot
  // skew it; zero means any port outside the range is acceptable.
  const uint16_t expected = first_free_preferred();
  const uint16_t chosen = choose_port();
  if (expected != 0) {
    EXPECT_EQ(chosen, expected);
  } else {
    EXPECT_TRUE(chosen != 0 && (chosen < FIRST_PREFERRED || chosen > LAST_PREFERRED)) << chosen;
  }
}

TEST(PortIsFree, FalseWhileHeldTrueAfter) {
  uint16_t port;
  {
    // Port 0 lets the system assign a port, which is read back from the socket.
    auto holder = listen_loopback(0);
    ASSERT_TRUE(holder.ok());
    port = local_port(holder.value().get()).value();
    EXPECT_FALSE(port_is_free(port));
  }
  // The holder's socket closed at the end of the scope, so the same port reports free again.
  EXPECT_TRUE(port_is_free(port));
}

class EngineCommand : public ::testing::Test {
 protected:
  Sandbox env;
  // The launcher passes this test process's pid as --parent-pid, so the expected arguments are
  // built from it.
  std::string pid = std::to_string(::getpid());
};

TEST_F(EngineCommand, ExecutableRunsDirectly) {
  // An executable target runs directly with "web --port <port> --parent-pid <pid> --no-browser",
  // no working directory of its own, only PYTHONUTF8=1 added, stdin inherited, stdout discarded
  // and stderr piped.
  Command c = build_engine_command({EngineTarget::Kind::executable, "/opt/engine/zelkor"}, 8794);
  EXPECT_EQ(c.program, "/opt/engine/zelkor");
  EXPECT_EQ(c.args, (std::vector<std::string>{"web", "--port", "8794", "--parent-pid", pid,
                                              "--no-browser"}));
  EXPECT_FALSE(c.cwd.has_value());
  EXPECT_EQ(c.env, (std::vector<std::pair<std::string, std::string>>{{"PYTHONUTF8", "1"}}));
  EXPECT_EQ(c.in, Stdio::inherit);
  EXPECT_EQ(c.out, Stdio::null);
  EXPECT_EQ(c.err, Stdio::pipe);
}

TEST_F(EngineCommand, RepositoryRunsUvInCheckout) {
  const std::string expected_args[] = {"run", "zelkor", "web", "--port", "65535",
                                       "--parent-pid", pid, "--no-browser"};
  const EngineTarget repo{EngineTarget::Kind::repository, env.dir() / "checkout"};

  // A uv at either fixed location would be found before the bare name, so the bare-name check can
  // only run where neither exists.
  for (const char* fixed : {"/opt/homebrew/bin/uv", "/usr/local/bin/uv"}) {
    if (path_exists(fixed)) GTEST_SKIP() << fixed << " exists on this machine";
  }
  // No uv anywhere: the bare name, left to PATH at spawn time.
  Command bare = build_engine_command(repo, 65535);
  // With no uv found, the bare name is left for the PATH search at spawn time, and the checkout
  // becomes the working directory.
  EXPECT_EQ(bare.program, "uv");
  EXPECT_EQ(bare.args, std::vector<std::string>(std::begin(expected_args), std::end(expected_args)));
  EXPECT_EQ(bare.cwd, repo.path);
  EXPECT_EQ(bare.env, (std::vector<std::pair<std::string, std::string>>{{"PYTHONUTF8", "1"}}));
  EXPECT_EQ(bare.out, Stdio::null);
  EXPECT_EQ(bare.err, Stdio::pipe);

  // A uv under the sandbox HOME's .local/bin exists after this write, so the builder must pick
  // that full path while keeping the same arguments and directory.
  const std::string uv = env.dir() / "home/.local/bin/uv";
  write_text(uv, "#!/bin/sh\n", true);
  Command found = build_engine_command(repo, 65535);
  EXPECT_EQ(found.program, uv);
  EXPECT_EQ(found.args, bare.args);
  EXPECT_EQ(found.cwd, repo.path);
}

// The JSON record line of the fake engine, parsed just enough for the checks below.
struct EngineRecord {
  std::string line;
  // A plain substring test, so fragments must match the fake engine's exact JSON spacing, such as
  // "\"PYTHONUTF8\": \"1\"".
  bool has(const std::string& fragment) const { return line.find(fragment) != std::string::npos; }
};

// Polls for up to ten seconds until the file holds one complete line and returns that first line;
// a line without its line end is not yet taken, so a half-written record is never checked, and
// nullopt means nothing arrived in time.
std::optional<EngineRecord> wait_for_record(const std::string& path) {
  std::optional<EngineRecord> record;
  wait_until(
      [&] {
        auto text = read_file(path);
        if (!text || text->find('\n') == std::string::npos) return false;
        record = EngineRecord{text->substr(0, text->find('\n'))};
        return true;
      },
      10'000ms);
  return record;
}

// Resolves the /proc link of a child's descriptor to what it refers to, such as "/dev/null" or
// "pipe:[…]"; readlink adds no terminating NUL, so only n bytes are used, targets beyond 256 bytes
// are cut, and a failure yields an empty string.
std::string readlink_fd(pid_t pid, int fd) {
  char buf[256];
  std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

TEST_F(EngineCommand, SpawnedEngineGetsItsEnvironmentAndNoStrayDescriptors) {
  std::string engine = env.install_engine();
  std::string record = env.dir() / "record.jsonl";
  env.knob("FAKE_ENGINE_RECORD", record);
  env.knob("FAKE_ENGINE_LISTEN_DELAY", "60");
  // PYTHONUTF8=0 in the test's own environment must show up as "1" in the record, proving the
  // command's value overrides the inherited one.
  env.knob("PYTHONUTF8", "0");  // an inherited value is replaced

  // Descriptors open before the spawn are the baseline; once the child is stopped and its pipe
  // closed, the set must match again.
  auto fds_before = open_fds();
  auto spawned = spawn(build_engine_command({EngineTarget::Kind::executable, engine}, 65000));
  ASSERT_TRUE(spawned.ok()) << spawned.error().text();
  pid_t pid = spawned.value().child.pid();
  auto rec = wait_for_record(record);
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(rec->has(R"("PYTHONUTF8": "1")")) << rec->line;
  // Only descriptors 0, 1 and 2 reach the child; any other descriptor of the test process would
  // show up in this list.
  EXPECT_TRUE(rec->has(R"("fds": [0, 1, 2])")) << rec->line;
  EXPECT_TRUE(rec->has(R"("web", "--port", "65000", "--parent-pid", ")" + std::to_string(::getpid()) +
                       R"(", "--no-browser"])"))
      << rec->line;
  // The executable command sets no working directory, so the child inherits the test's current
  // directory.
  EXPECT_TRUE(rec->has(R"("cwd": ")" + std::filesystem::current_path().string() + "\""))
      << rec->line;
  EXPECT_EQ(readlink_fd(pid, 1), "/dev/null");
  EXPECT_EQ(readlink_fd(pid, 2).rfind("pipe:", 0), 0u) << readlink_fd(pid, 2);

  // The child is stopped and the read end of its stderr pipe closed before comparing descriptor
  // sets, since both belong to the spawn.
  spawned.value().child.stop();
  spawned.value().err.reset();
  EXPECT_EQ(open_fds(), fds_before) << "a descriptor of the spawn stayed open";
}

TEST_F(EngineCommand, RepositoryEngineRunsThroughUvInCheckout) {
  std::string engine = env.install_engine();
  std::string checkout = env.dir() / "checkout";
  std::filesystem::create_directories(checkout);
  std::string uv_args = env.dir() / "uv-args";
  // Stands in for "uv run zelkor …": notes its arguments, then runs the engine.
  write_text(env.dir() / "home/.local/bin/uv",
             "#!/bin/sh\necho \"$@\" > '" + uv_args + "'\n[ \"$1 $2\" = 'run zelkor' ] || exit 9\n"
             "shift 2\nexec '" + engine + "' \"$@\"\n",
             true);
  // The fake uv written above records its arguments, exits with 9 unless they begin with "run
  // zelkor", then drops those two and runs the fake engine with the rest.
  std::string record = env.dir() / "record.jsonl";
  env.knob("FAKE_ENGINE_RECORD", record);
  env.knob("FAKE_ENGINE_LISTEN_DELAY", "60");

  auto spawned = spawn(build_engine_command({EngineTarget::Kind::repository, checkout}, 65001));
  ASSERT_TRUE(spawned.ok()) << spawned.error().text();
  auto rec = wait_for_record(record);
  ASSERT_TRUE(rec.has_value());
  // The engine's working directory is the checkout, showing the command's cwd is applied through
  // uv.
  EXPECT_TRUE(rec->has(R"("cwd": ")" + checkout + "\"")) << rec->line;
  // echo joins the arguments with single spaces and adds a line end, which is why the expected
  // text ends in "\n".
  EXPECT_EQ(read_file(uv_args), "run zelkor web --port 65001 --parent-pid " +
                                    std::to_string(::getpid()) + " --no-browser\n");
  spawned.value().child.stop();
}

// start_engine with the fake engine and a recording window.
class Readiness : public ::testing::Test {
 protected:
  Sandbox env;
  std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();
  AppHandle app = make_app(window);
  // Starts empty; start_in_background move-assigns a running thread into it.
  EngineThread engine_thread;

  // The destructor body runs before any member is destroyed, so a start still waiting is
  // superseded and joined while window and app are alive.
  ~Readiness() override { end_engine(*app, engine_thread); }

  // Installs the fake engine in the sandbox's bin directory on each call; installation is skipped
  // once the link exists.
  EngineTarget engine_target() { return {EngineTarget::Kind::executable, env.install_engine()}; }

  void start_in_background(std::optional<std::string> return_path = std::nullopt) {
    // The target is computed on the calling thread and captured by value, so the background thread
    // only calls start_engine.
    engine_thread = EngineThread([this, target = engine_target(), return_path] {
      start_engine(window, app, target, return_path);
    });
  }
};

TEST_F(Readiness, EarlyExitIsReportedWithStatusAndTrimmedTail) {
  env.knob("FAKE_ENGINE_STDERR", "  \\n  starting\\r\\nboom: no config\\n\\n");
  env.knob("FAKE_ENGINE_EXIT_AFTER", "0.1");
  env.knob("FAKE_ENGINE_EXIT_CODE", "3");
  env.knob("FAKE_ENGINE_LISTEN_DELAY", "60");
  // The call finishing under ten seconds against a thirty-second limit shows that the exit, not
  // the limit, ended the wait.
  app->durations.ready_limit = 30'000ms;  // the exit, not the limit, must end the wait
  env.remember_free_port();

  auto began = Clock::now();
  start_engine(window, app, engine_target(), std::nullopt);
  EXPECT_LT(Clock::now() - began, 10'000ms);  // an engine start on a busy machine, far below the limit
  // Lines "  ", "  starting", "boom: no config", "": trimmed at both ends of the whole tail.
  std::string expected = format_text(text::OVERLAY_EXITED_EARLY,
                                     {"exit status: 3", "starting\nboom: no config"});
  // Exactly one script reaches the window: the early-exit overlay with the exit status and the
  // tail trimmed at both ends.
  EXPECT_EQ(window->scripts(), std::vector<std::string>{overlay_script(expected, true)});
  // The engine status keeps the same exit text the overlay shows.
  EXPECT_EQ(app->engine.status().text, "exit status: 3");
}

TEST_F(Readiness, ExitReportWaitsForThePipeToDrain) {
  struct Case {
    const char* name;
    std::string late;  // what a grandchild holding the error stream does after the exit
    std::chrono::milliseconds drain_limit;
    std::string tail;
  };
  const Case cases[] = {
      // Last words still on their way when the exit is seen are part of the report.
      {"last words after the exit", "sleep 0.5; echo 'Traceback: last words' >&2", 10'000ms,
       "starting\nTraceback: last words"},
      // A grandchild that keeps the stream open delays the report only by the bound.
      {"stream held open", "exec sh -c 'echo $$ > \"{pidfile}\"; exec sleep 60'", 300ms, "starting"},
  };
  // Each case writes a shell engine that prints "starting" to stderr, leaves a background subshell
  // holding that stream, and exits with 3.
  for (const auto& c : cases) {
    const std::string pidfile = env.dir() / "grandchild.pid";
    std::string late = c.late;
    // "{pidfile}" is nine characters long, which the replacement length relies on.
    if (auto at = late.find("{pidfile}"); at != std::string::npos) late.replace(at, 9, pidfile);
    const std::string engine = env.dir() / "dying-engine";
    write_text(engine, "#!/bin/sh\necho starting >&2\n(" + late + ") &\nexit 3\n", true);
    auto w = std::make_shared<RecordingWindow>();
    AppHandle a = make_app(w);
    // The first case gives ten seconds for a line that arrives half a second after the exit; the
    // second bounds a stream held for sixty seconds to 300 ms, leaving only "starting".
    a->durations.output_drain_limit = c.drain_limit;
    env.remember_free_port();

    auto began = Clock::now();
    start_engine(w, a, {EngineTarget::Kind::executable, engine}, std::nullopt);
    // Under eight seconds shows neither case waited for the grandchild's sixty-second sleep.
    EXPECT_LT(Clock::now() - began, 8000ms) << c.name;
    const std::string expected =
        format_text(text::OVERLAY_EXITED_EARLY, {"exit status: 3", c.tail});
    EXPECT_EQ(w->scripts(), std::vector<std::string>{overlay_script(expected, true)}) << c.name;
    // Only the second case writes the pid file; killing that grandchild keeps its sleep from
    // outliving the test.
    if (auto pid = read_file(pidfile)) ::kill(std::stoi(*pid), SIGKILL);
  }
}

// A restart takes the child away after moving the generation on: the waiting start was
// superseded and says nothing (the restart reports for itself). A child taken away otherwise
// is reported as stopped.
TEST_F(Readiness, ChildTakenAwayDuringWaitIsQuietOnlyWhenSuperseded) {
  env.knob("FAKE_ENGINE_LISTEN_DELAY", "60");
  env.remember_free_port();
  // Reports a stopped engine with an empty tail.
  std::string stopped = format_text(text::OVERLAY_EXITED_EARLY, {"已停止", ""});
  EXPECT_EQ(stopped.back(), '\n');  // an empty tail leaves the line end in place
  struct Case {
    const char* name;
    void (*take)(App& app);
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"by a restart", [](App& a) { supersede_engine(a); }, {}},
      {"without a restart",
       [](App& a) { a.engine.kill_and_reap(); },
       {overlay_script(stopped, true)}},
  };
  // A fresh window and app per case keep the first case's scripts and engine state out of the
  // second.
  for (const Case& c : cases) {
    window = std::make_shared<RecordingWindow>();
    app = make_app(window);
    start_in_background();
    // The child must be recorded before it can be taken away; otherwise the take would find
    // nothing to act on.
    ASSERT_TRUE(wait_until([&] { return live_child(*app).has_value(); }, 5000ms)) << c.name;
    c.take(*app);
    // join_within joins the thread, leaving engine_thread free for the next move-assignment;
    // move-assigning over a still-joinable std::thread would call std::terminate.
    ASSERT_TRUE(engine_thread.join_within(2000ms)) << c.name;
    EXPECT_EQ(window->scripts(), c.expected) << c.name;
  }
}

TEST_F(Readiness, ALaterStartStopsTheRecordedEngineAndTheEarlierStartEndsQuietly) {
  env.knob("FAKE_ENGINE_LISTEN_DELAY", "60");
  env.remember_free_port();
  start_in_background();
  ASSERT_TRUE(wait_until([&] { return live_child(*app).has_value(); }, 5000ms));
  // The first engine's pid, remembered so the second start's replacement can be told apart.
  const pid_t first = *live_child(*app);

  EngineThread second([this, target = engine_target()] {
    start_engine(window, app, target, std::nullopt);
  });
  // value_or(first) keeps the wait going while no child is recorded, until a pid other than the
  // first appears.
  ASSERT_TRUE(wait_until([&] { return live_child(*app).value_or(first) != first; }, 5000ms));
  EXPECT_TRUE(wait_until([&] { return process_gone(first); }, 2000ms))
      << "the first engine was replaced without being stopped";
  EXPECT_TRUE(engine_thread.join_within(3000ms)) << "the earlier start goes on waiting";
  EXPECT_EQ(window->scripts(), std::vector<std::string>{}) << "the earlier start reports nothing";
  // The fixture destructor only ends engine_thread, so the second start is ended here.
  end_engine(*app, second);
}

// With the meta answer set to 404, the engine never becomes ready and the wait runs to
// ready_limit.
TEST_F(Readiness, NeverReadyEndsAtLimitNamingThePortAndLeavesEngineRunning) {
  env.knob("FAKE_ENGINE_META", "404");
  env.knob("FAKE_ENGINE_STDERR", "listening\\n");
  // Long enough for the fake engine, Python and all, to start and write its line on a busy
  // machine: the tail must hold it.
  app->durations.ready_limit = 3000ms;
  uint16_t port = env.remember_free_port();

  auto began = Clock::now();
  start_engine(window, app, engine_target(), std::nullopt);
  auto took = Clock::now() - began;
  EXPECT_GE(took, app->durations.ready_limit);
  // A probe begun just before the limit may still run its full connect and receive bounds plus one
  // poll: 3000 + 200 + 500 + 25 ms, plus SLACK, with the quick durations.
  EXPECT_LT(took, app->durations.ready_limit + app->durations.probe_connect_limit +
                      app->durations.probe_receive_limit + app->durations.ready_poll + SLACK);
  std::string expected =
      format_text(text::OVERLAY_NOT_READY, {std::to_string(port), "listening"});
  EXPECT_EQ(window->scripts(), std::vector<std::string>{overlay_script(expected, true)});
  // Reaching the limit leaves the engine running rather than killing it.
  EXPECT_TRUE(app->engine.status().running());
}

TEST_F(Readiness, SpawnFailureShowsSystemErrorAndRecordsNoChild) {
  env.remember_free_port();
  EngineTarget missing{EngineTarget::Kind::executable, env.dir() / "no-such-engine"};
  start_engine(window, app, missing, std::nullopt);
  // The overlay carries the system's own error text for a missing executable.
  std::string expected = "引擎启动失败:No such file or directory (os error 2)";
  EXPECT_EQ(window->scripts(), std::vector<std::string>{overlay_script(expected, true)});
  // A failed spawn records no child: the state stays not_started and the generation stays at 0.
  EXPECT_EQ(app->engine.status().state, EngineStatus::State::not_started);
  EXPECT_EQ(app->engine.generation(), 0u);
  EXPECT_EQ(app->engine.target(), missing) << "the target stays recorded for a retry";
}

TEST_F(Readiness, ReadyEngineIsShownAtLocalThenWatched) {
  uint16_t port = env.remember_free_port();
  start_in_background();
  // A ready engine is shown at /local on the loopback address at the remembered port.
  std::string expected =
      std::string(NAVIGATE_FUNCTION) + "('http://127.0.0.1:" + std::to_string(port) + "/local')";
  ASSERT_TRUE(window->wait_for_script([&](const std::string& s) { return s == expected; }, 10'000ms))
      << "no navigation; scripts: " << window->scripts().size();
  // Exactly one script: the navigation, with no overlay before it.
  EXPECT_EQ(window->scripts().size(), 1u);
  EXPECT_EQ(app->engine.generation(), 1u);
  EXPECT_EQ(app->engine.target(), engine_target());
  // The port file holds the port that was used.
  EXPECT_EQ(read_port_file(), std::to_string(port));
  EXPECT_TRUE(app->engine.status().running());
}

TEST_F(Readiness, ReturnPathReachesScriptEscaped) {
  uint16_t port = env.remember_free_port();
  start_in_background("/pa'th\\x?q=a'b&r=%20#frag'");
  std::string expected = std::string(NAVIGATE_FUNCTION) + "('http://127.0.0.1:" +
                         std::to_string(port) + "/pa\\'th\\\\x?q=a\\'b&r=%20#frag\\'')";
  EXPECT_TRUE(window->wait_for_script([&](const std::string& s) { return s == expected; }, 10'000ms))
      << (window->scripts().empty() ? "nothing" : window->scripts().back());
}

}  // namespace
}  // namespace zelkor
