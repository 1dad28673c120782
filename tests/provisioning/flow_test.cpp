/*
 * Drives whole provisioning passes against fake uv and fake engine programs in a sandboxed home,
 * and checks three things: what each pass shows in the window, which uv commands it ran and which
 * engine it chose to start. World sets up one pass. The fakes record their calls into files named
 * by environment variables, the App runs ensure_engine as its provision step, and the recording
 * window keeps every script it was asked to evaluate. The tests cover a developer checkout named
 * by SKYLOOM_ENGINE_REPO, an installed engine that is current or needs an upgrade, the download
 * and digest check of the uv installer, pinned and fallback installs, and passes that overlap at
 * the install gate.
 */
#include "provisioning/flow.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <filesystem>

#include "page/scripts.h"
#include "page/texts.h"
#include "posix/fd.h"
#include "posix/files.h"
#include "core/discovery.h"
#include "provisioning/install_gate.h"
#include "support/provisioning_support.h"
#include "provisioning/sha256.h"

namespace zelkor::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Strings = std::vector<std::string>;

// The start of the script that points the window at the engine on loopback; seeing it means a pass
// started an engine.
const std::string NAVIGATION = std::string(NAVIGATE_FUNCTION) + "('http://127.0.0.1:";
const std::string INSTALL = std::string(text::PROGRESS_INSTALL_ENGINE);
const std::string UPGRADE = std::string(text::PROGRESS_UPGRADE_ENGINE);
const std::string UV = std::string(text::PROGRESS_INSTALL_UV);
const std::string PINNED = format_text(text::PROGRESS_INSTALL_PINNED, {"1.0.5"});
const std::string FALLBACK = std::string(text::PROGRESS_FALLBACK);
const std::string READY = std::string(text::PROGRESS_ENGINE_READY);
// The argument lines fake uv records for the pinned install and for the unpinned fallback.
const std::string PINNED_INSTALL = "tool install --force skyloom==1.0.5";
const std::string UNPINNED_INSTALL = "tool install --force skyloom";

// realpath allocates its result, which is freed after copying; an unresolvable path gives an empty
// string.
std::string canonical(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  std::string out = resolved ? resolved : "";
  ::free(resolved);
  return out;
}

// uv or an engine outside the sandbox (system-wide or in /usr/bin) would change every branch.
bool system_tools_present() {
  // The lookup runs while an empty sandbox is in place, so anything found lies outside it.
  Sandbox box;
  return find_uv() || find_engine();
}

// A macro rather than a function, so that GTEST_SKIP returns from the calling test body itself.
#define SKIP_WITH_SYSTEM_TOOLS() \
  if (system_tools_present()) GTEST_SKIP() << "uv or zelkor is installed outside the sandbox"

// One provisioning pass's world: a sandboxed home, the recorders of the fakes, an App with
// short durations, and a window that records every script.
struct World {
  Sandbox box;
  std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();
  AppHandle app = make_app();
  // Members initialise in declaration order, so box exists before these paths are derived from its
  // root.
  const std::string uv_record = box.root / "uv-record";
  const std::string engine_record = box.root / "engine-record";
  ScopedEnv uv_record_env{"FAKE_UV_RECORD", uv_record};
  ScopedEnv engine_record_env{"FAKE_ENGINE_RECORD", engine_record};
  // Unset by default, so fake uv behaves normally unless a test sets its mode.
  ScopedEnv uv_mode{"FAKE_UV_MODE", std::nullopt};

  World() {
    app->provision = ensure_engine;
    remember_free_port();
  }
  // Stops any engine the fake recorded, so that a failed expectation leaves no process running.
  ~World() { kill_recorded_engines(engine_record); }

  std::string tool_engine() const { return box.home + "/.local/share/uv/tools/skyloom/bin/zelkor"; }

  // The argument lists fake uv was called with, in order.
  Strings uv_calls() const {
    // A recorded line "start <field> tool install --force ..." yields "tool install --force ...";
    // the field after "start " is skipped by searching for the next space from offset 6.
    Strings calls;
    for (const auto& line : read_lines(uv_record)) {
      if (!line.starts_with("start ")) continue;
      const size_t args = line.find(' ', 6);
      calls.push_back(line.substr(args + 1));
    }
    return calls;
  }

  // Empty when the App has not chosen an engine to start.
  std::optional<EngineTarget> target() { return app->engine.target(); }

  // Runs a pass that is expected to end in the failure display.
  void run_failing_pass() {
    EngineThread pass = provisioning_pass(window, app);
    ASSERT_TRUE(pass.wait_done(WAIT)) << "the pass did not end";
    end_engine(*app, pass);
  }

  // Runs a pass that is expected to start the engine; stops it once its page is shown.
  void run_starting_pass() {
    EngineThread pass = provisioning_pass(window, app);
    EXPECT_TRUE(window->wait_for_text(NAVIGATION, WAIT)) << "the engine page was not shown";
    end_engine(*app, pass);
  }

  void expect_failure_display(const std::string& message) {
    const Strings scripts = window->scripts();
    // The failure display is the last two scripts: the overlay removal and then the failure
    // script, which must appear only once.
    ASSERT_GE(scripts.size(), 2u);
    // The overlay goes first, so that a restart's overlay cannot hide the failure.
    EXPECT_EQ(scripts[scripts.size() - 2], REMOVE_OVERLAY_SCRIPT);
    EXPECT_EQ(scripts.back(), install_failure_script(message, app->settings.manual_install_command));
    EXPECT_EQ(std::count(scripts.begin(), scripts.end(), scripts.back()), 1);
    EXPECT_EQ(target(), std::nullopt) << "a failed pass starts nothing";
  }
};

// ---------------------------------------------------------------------------------------------
// Developer checkout

TEST(EnsureEngine, DeveloperCheckoutStartsTheCanonicalPathThroughUv) {
  SKIP_WITH_SYSTEM_TOOLS();
  World w;
  const std::string repo = w.box.root / "checkout";
  write_text(repo + "/pyproject.toml", "[project]\nname = \"skyloom\"\n");
  fs::create_symlink(repo, w.box.root / "checkout-link");
  ScopedEnv env("SKYLOOM_ENGINE_REPO", w.box.root / "checkout-link");
  install_fake_uv(w.box.home);

  w.run_starting_pass();
  // The pass resolves the symlink given in SKYLOOM_ENGINE_REPO, so the canonical checkout path is
  // expected, not the link.
  EXPECT_EQ(w.target(), (EngineTarget{EngineTarget::Kind::repository, canonical(repo)}));
  EXPECT_EQ(status_texts(*w.window), Strings{});
  // A checkout starts without uv calls and without a --help check, through a single --port run.
  EXPECT_EQ(w.uv_calls(), Strings{});
  EXPECT_EQ(count_engine_runs(w.engine_record, "--help"), 0u) << "the engine is not checked";
  EXPECT_EQ(count_engine_runs(w.engine_record, "--port"), 1u);
  const Strings runs = read_lines(w.engine_record);
  ASSERT_FALSE(runs.empty());
  // The fake engine records its working directory, which must be the resolved checkout.
  EXPECT_NE(runs.back().find("\"cwd\": \"" + canonical(repo) + "\""), std::string::npos);
}

TEST(EnsureEngine, DeveloperCheckoutIsUsedEvenWithNothingInstalled) {
  SKIP_WITH_SYSTEM_TOOLS();
  World w;
  const std::string repo = w.box.root / "checkout";
  // An empty pyproject.toml is enough; only the file's presence matters.
  write_text(repo + "/pyproject.toml", "");
  ScopedEnv env("SKYLOOM_ENGINE_REPO", repo);

  // Without uv the start itself fails, but provisioning installs nothing.
  w.run_failing_pass();
  EXPECT_EQ(w.target(), (EngineTarget{EngineTarget::Kind::repository, canonical(repo)}));
  EXPECT_EQ(status_texts(*w.window), Strings{});
  // The pass has already ended, so the text is looked for without waiting.
  EXPECT_TRUE(w.window->wait_for_text("引擎启动失败:", milliseconds(0)));
}

TEST(EnsureEngine, UnusableDeveloperCheckoutIsIgnored) {
  SKIP_WITH_SYSTEM_TOOLS();
  // Each case builds a SKYLOOM_ENGINE_REPO value that must be rejected, and the pass then falls
  // back to the installed tool engine.
  const std::pair<const char*, std::function<std::string(const std::string&)>> cases[] = {
      {"missing directory", [](const std::string& root) { return root + "/nowhere"; }},
      {"no pyproject.toml",
       [](const std::string& root) {
         write_text(root + "/checkout/setup.py", "");
         return root + "/checkout";
       }},
      {"pyproject.toml is a dangling link",
       [](const std::string& root) {
         fs::create_directories(root + "/checkout");
         fs::create_symlink(root + "/gone", root + "/checkout/pyproject.toml");
         return root + "/checkout";
       }},
  };
  for (const auto& [name, make] : cases) {
    World w;
    ScopedEnv env("SKYLOOM_ENGINE_REPO", make(w.box.root.path()));
    w.box.install_engine(EngineAt::tool_dir, "1.0.5");
    w.run_starting_pass();
    EXPECT_EQ(w.target(), (EngineTarget{EngineTarget::Kind::executable, w.tool_engine()})) << name;
  }
}

// ---------------------------------------------------------------------------------------------
// Installed engine

TEST(EnsureEngine, CurrentInstalledEngineStartsWithoutStatusText) {
  SKIP_WITH_SYSTEM_TOOLS();
  // 1.0.10 counts as current even though it sorts before 1.0.5 as text, so versions are compared
  // by number; a post release and a missing version record are also accepted.
  const std::optional<std::string> versions[] = {"1.0.5", "1.0.10", "1.0.5.post1", std::nullopt};
  for (const auto& version : versions) {
    World w;
    w.box.install_engine(EngineAt::tool_dir, version);
    w.run_starting_pass();
    const std::string name = version.value_or("no record");
    EXPECT_EQ(w.target(), (EngineTarget{EngineTarget::Kind::executable, w.tool_engine()})) << name;
    EXPECT_EQ(status_texts(*w.window), Strings{}) << name;
    // The one --help run is the desktop-mode check.
    EXPECT_EQ(count_engine_runs(w.engine_record, "--help"), 1u) << name;
  }
}

// The check that starts beside the window's start: the first pass takes its answer, whatever it
// was, and runs no check of its own; the next pass checks afresh.
TEST(EnsureEngine, TheEarlyCheckAnswersTheFirstPassOnly) {
  SKIP_WITH_SYSTEM_TOOLS();
  for (bool desktop_mode : {true, false}) {
    SCOPED_TRACE(desktop_mode ? "current engine" : "engine without the desktop mode");
    World w;
    // With desktop_mode false the installed engine's help lacks the desktop mode, which forces an
    // upgrade.
    w.box.install_engine(EngineAt::tool_dir, "1.0.5", desktop_mode);
    install_fake_uv(w.box.home);
    // Runs the --help check on its own thread before any pass exists.
    start_early_engine_check(w.app);
    // On its own thread, before any pass.
    EXPECT_TRUE(wait_until([&] { return count_engine_runs(w.engine_record, "--help") == 1; }, WAIT));
    w.run_starting_pass();
    EXPECT_EQ(w.target(), (EngineTarget{EngineTarget::Kind::executable, w.tool_engine()}));
    // Without the desktop mode the pass upgrades, and checks what it installed.
    EXPECT_EQ(count_engine_runs(w.engine_record, "--help"), desktop_mode ? 1u : 2u);
    EXPECT_EQ(w.uv_calls().empty(), desktop_mode);

    w.run_starting_pass();
    // The second pass does not reuse the early answer.
    EXPECT_EQ(count_engine_runs(w.engine_record, "--help"), desktop_mode ? 2u : 3u)
        << "a later pass checks again";
  }
}

TEST(EnsureEngine, HomeThatIsNotUtf8KeepsItsInstalledEngine) {
  SKIP_WITH_SYSTEM_TOOLS();
  World w;
  // A byte that is not valid UTF-8, so the engine path has to be kept as raw bytes rather than
  // converted.
  const std::string home = w.box.root / "home-\xff";
  ScopedEnv home_env("HOME", home);
  install_tool_engine(home, "1.0.5");
  install_fake_uv(home);
  w.run_starting_pass();
  const std::string engine = home + "/.local/share/uv/tools/skyloom/bin/zelkor";
  EXPECT_EQ(w.target(), (EngineTarget{EngineTarget::Kind::executable, engine}));
  EXPECT_EQ(status_texts(*w.window), Strings{}) << "nothing is installed again";
  EXPECT_EQ(w.uv_calls(), Strings{});
}

TEST(EnsureEngine, OldOrNonDesktopEngineIsUpgraded) {
  SKIP_WITH_SYSTEM_TOOLS();
  struct Case {
    const char* name;
    std::string version;
    bool desktop_mode;
  };
  const Case cases[] = {
      {"recorded 1.0.4", "1.0.4", true},
      {"help lacks --no-browser", "2.0", false},
  };
  for (const auto& c : cases) {
    World w;
    // Either the recorded version is older than the pin, or the engine's help lacks --no-browser;
    // both lead to a pinned install.
    w.box.install_engine(EngineAt::tool_dir, c.version, c.desktop_mode);
    install_fake_uv(w.box.home);
    w.run_starting_pass();
    EXPECT_EQ(status_messages(*w.window), (Strings{UPGRADE, PINNED, READY})) << c.name;
    EXPECT_EQ(w.uv_calls(), Strings{PINNED_INSTALL}) << c.name;
    EXPECT_EQ(w.target(), (EngineTarget{EngineTarget::Kind::executable, w.tool_engine()}));
    EXPECT_EQ(installed_engine_version(), "1.0.5") << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Installing uv

// Serves the fake uv installer and points the settings at it.
struct UvInstallerSite {
  // Copies the installer fixture into a served directory and points the settings at its URL and
  // real digest, so that by default the download passes the check.
  explicit UvInstallerSite(World& w) : www(w.box.root / "www") {
    fs::create_directories(www);
    fs::copy_file(fixture("fake_uv_installer.sh"), www + "/uv-installer.sh");
    digest = sha256_hex(read_file(www + "/uv-installer.sh").value());
    server = std::make_unique<HttpServer>(www);
    w.app->settings.uv_installer_url = server->url("uv-installer.sh");
    w.app->settings.uv_installer_sha256 = digest;
  }
  std::string www, digest;
  std::unique_ptr<HttpServer> server;
};

TEST(EnsureEngine, MissingUvIsDownloadedCheckedAndInstalled) {
  SKIP_WITH_SYSTEM_TOOLS();
  World w;
  UvInstallerSite site(w);
  // The digest setting is matched whatever the case of its hex digits.
  std::string upper = site.digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  w.app->settings.uv_installer_sha256 = upper;
  const std::string marker = w.box.root / "installer-ran";
  // The installer writes its own script path to the marker file, which shows where it was run
  // from.
  ScopedEnv source("FAKE_UV_SOURCE", fixture("fake_uv.py")), mark("FAKE_UV_INSTALLER_MARKER", marker);

  w.run_starting_pass();
  EXPECT_EQ(status_messages(*w.window), (Strings{INSTALL, UV, PINNED, READY}));
  EXPECT_EQ(w.uv_calls(), Strings{PINNED_INSTALL});
  EXPECT_EQ(w.target(), (EngineTarget{EngineTarget::Kind::executable, w.tool_engine()}));
  // The script was fed to sh from memory; its download directory under TMPDIR is gone.
  const Strings ran = read_lines(marker);
  ASSERT_EQ(ran.size(), 1u);
  // A memfd path shows that sh read the script from an in-memory file, not from the downloaded
  // file by name.
  EXPECT_TRUE(ran[0].starts_with("/memfd:uv-installer.sh")) << ran[0];
  // The download directory under TMPDIR has been removed.
  EXPECT_TRUE(fs::is_empty(w.box.tmp));
  // Output of earlier installers stays in the pass's list.
  const Strings texts = status_texts(*w.window);
  EXPECT_NE(texts.back().find("installing uv"), std::string::npos) << texts.back();
}

TEST(EnsureEngine, FailedUvInstallationRunsNothingUnchecked) {
  SKIP_WITH_SYSTEM_TOOLS();
  struct Case {
    const char* name;
    std::string url;  // {site} is the server's address, {closed} a port nobody listens on
    bool wrong_digest;
    const char* installer_mode;
    std::string failure;
    bool installer_runs;
  };
  const std::string uv_failed = std::string(text::ERROR_UV_INSTALL);
  const Case cases[] = {
      {"download refused", "http://127.0.0.1:{closed}/uv-installer.sh", false, "ok",
       format_text(uv_failed, {"安装进程退出:exit status: 7"}), false},
      {"download answered 404", "{site}/missing.sh", false, "ok",
       format_text(uv_failed, {"安装进程退出:exit status: 22"}), false},
      {"digest mismatch", "{site}/uv-installer.sh", true, "ok",
       format_text(uv_failed, {text::CHECKSUM_MISMATCH}), false},
      {"installer exits non-zero", "{site}/uv-installer.sh", false, "fail",
       format_text(uv_failed, {"安装进程退出:exit status: 3"}), true},
      {"uv still missing", "{site}/uv-installer.sh", false, "nothing",
       std::string(text::ERROR_UV_NOT_FOUND), true},
  };
  for (const auto& c : cases) {
    World w;
    UvInstallerSite site(w);
    std::string url = c.url;
    // Replaces the six characters of "{site}" with the server's base URL, and below the eight of
    // "{closed}" with an unused port.
    if (url.starts_with("{site}")) url.replace(0, 6, "http://127.0.0.1:" + std::to_string(site.server->port()));
    if (auto at = url.find("{closed}"); at != std::string::npos) {
      url.replace(at, 8, std::to_string(closed_port()));
    }
    w.app->settings.uv_installer_url = url;
    // A well-formed 64-digit hex digest that differs from the fixture's.
    if (c.wrong_digest) w.app->settings.uv_installer_sha256 = std::string(63, '0') + "1";
    const std::string marker = w.box.root / "installer-ran";
    ScopedEnv source("FAKE_UV_SOURCE", fixture("fake_uv.py")),
        mark("FAKE_UV_INSTALLER_MARKER", marker), mode("FAKE_UV_INSTALLER_MODE", c.installer_mode);
    // A retry arrives under the restart's overlay.
    w.window->eval_script(overlay_script(text::OVERLAY_RESTARTING, false));

    w.run_failing_pass();
    // The messages stop after the uv step, and nothing is then asked of uv.
    EXPECT_EQ(status_messages(*w.window), (Strings{INSTALL, UV})) << c.name;
    w.expect_failure_display(c.failure);
    EXPECT_EQ(path_exists(marker), c.installer_runs) << c.name;
    EXPECT_TRUE(fs::is_empty(w.box.tmp)) << c.name << ": the download is not left behind";
    EXPECT_EQ(w.uv_calls(), Strings{}) << c.name;
  }
}

// Renames a different script over the downloaded installer the moment its first reader has
// closed it: between a digest check that opens the file and a run that opens it again.
class InstallerSwapper {
 public:
  // thread_ is declared last, so tmp_, evil_ and both flags are initialised before watch starts
  // running.
  InstallerSwapper(const std::string& tmp, std::string evil)
      : tmp_(tmp), evil_(std::move(evil)), thread_([this] { watch(); }) {}
  ~InstallerSwapper() {
    stop_ = true;
    thread_.join();
  }
  bool swapped() const { return swapped_; }

 private:
  // Watches TMPDIR for new "zelkor-uv-" directories and watches each one for read-only closes. On
  // the first close of uv-installer.sh it writes the other script to "swap" and renames that over
  // the installer, so anything that later opens the installer by name gets the other script.
  void watch() {
    Fd in(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(in.valid());
    ASSERT_GE(::inotify_add_watch(in.get(), tmp_.c_str(), IN_CREATE), 0);
    std::map<int, std::string> dirs;
    alignas(inotify_event) char buf[4096];
    while (!stop_ && !swapped_) {
      pollfd p{in.get(), POLLIN, 0};
      // A 20 ms poll keeps the loop checking stop_ while no events arrive.
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(in.get(), buf, sizeof buf);
      // Events vary in length: each is a header followed by len bytes of name, and the cursor
      // skips both.
      for (char* at = buf; n > 0 && at < buf + n;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        at += sizeof(inotify_event) + event->len;
        const std::string name = event->len ? event->name : "";
        if ((event->mask & IN_CREATE) && name.starts_with("zelkor-uv-")) {
          int wd = ::inotify_add_watch(in.get(), (tmp_ + "/" + name).c_str(), IN_CLOSE_NOWRITE);
          if (wd >= 0) dirs[wd] = tmp_ + "/" + name;
        } else if ((event->mask & IN_CLOSE_NOWRITE) && name == "uv-installer.sh" &&
                   dirs.count(event->wd)) {
          // Fails once the launcher has removed the directory: nothing is left behind then.
          const std::string swap = dirs[event->wd] + "/swap";
          // O_EXCL keeps an existing "swap" from being reused.
          Fd file(::open(swap.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
          if (!file.valid()) continue;
          bool written = ::write(file.get(), evil_.data(), evil_.size()) ==
                         static_cast<ssize_t>(evil_.size());
          file.reset();
          const std::string target = dirs[event->wd] + "/uv-installer.sh";
          // rename swaps the directory entry in one step; a failed rename leaves no swap file
          // behind.
          swapped_ = written && ::rename(swap.c_str(), target.c_str()) == 0;
          if (!swapped_) ::unlink(swap.c_str());
        }
      }
    }
  }

  std::string tmp_, evil_;
  std::atomic<bool> stop_{false}, swapped_{false};
  std::thread thread_;
};

// The checked installer must run, while the swapped script must not, which holds only if the
// launcher runs what it checked rather than opening the file by name again.
TEST(EnsureEngine, TheUvInstallerThatRunsIsTheOneThatWasChecked) {
  SKIP_WITH_SYSTEM_TOOLS();
  World w;
  UvInstallerSite site(w);
  const std::string marker = w.box.root / "installer-ran", swapped = w.box.root / "swapped-ran";
  ScopedEnv source("FAKE_UV_SOURCE", fixture("fake_uv.py"));
  ScopedEnv mark("FAKE_UV_INSTALLER_MARKER", marker);
  const std::string evil = "echo swapped > '" + swapped + "'\n";
  {
    InstallerSwapper swapper(w.box.tmp, evil);
    w.run_starting_pass();
  }
  EXPECT_FALSE(path_exists(swapped)) << "a script other than the checked one ran";
  EXPECT_TRUE(path_exists(marker)) << "the checked installer did not run";
  EXPECT_EQ(status_messages(*w.window), (Strings{INSTALL, UV, PINNED, READY}));
  // The swapper may write into the directory while the launcher removes it; only its own
  // script may be left, never the download.
  for (const auto& entry : fs::recursive_directory_iterator(w.box.tmp)) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(read_file(entry.path()), evil) << entry.path();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Installing the engine

TEST(EnsureEngine, FailedPinnedInstallFallsBackToTheLatestEngine) {
  SKIP_WITH_SYSTEM_TOOLS();
  World w;
  install_fake_uv(w.box.home);
  // The fake fails only the pinned install, so the unpinned fallback installs its latest version,
  // 1.1.0.
  ScopedEnv mode("FAKE_UV_MODE", "fail-pinned");
  w.run_starting_pass();
  EXPECT_EQ(status_messages(*w.window), (Strings{INSTALL, PINNED, FALLBACK, READY}));
  EXPECT_EQ(w.uv_calls(), (Strings{PINNED_INSTALL, UNPINNED_INSTALL}));
  EXPECT_EQ(w.target(), (EngineTarget{EngineTarget::Kind::executable, w.tool_engine()}));
  EXPECT_EQ(installed_engine_version(), "1.1.0");
}

TEST(EnsureEngine, FailedEngineInstallationEndsInTheFailureDisplay) {
  SKIP_WITH_SYSTEM_TOOLS();
  struct Case {
    const char* mode;
    Strings messages, calls;
    std::string failure;
  };
  const Case cases[] = {
      // Only the unpinned install's error is shown (the pinned one exits 5).
      {"fail-both", {INSTALL, PINNED, FALLBACK}, {PINNED_INSTALL, UNPINNED_INSTALL},
       format_text(text::ERROR_ENGINE_INSTALL, {"安装进程退出:exit status: 6"})},
      {"nothing", {INSTALL, PINNED}, {PINNED_INSTALL}, std::string(text::ERROR_ENGINE_NOT_FOUND)},
      {"no-desktop", {INSTALL, PINNED}, {PINNED_INSTALL}, std::string(text::ERROR_NO_DESKTOP_MODE)},
  };
  for (const auto& c : cases) {
    World w;
    install_fake_uv(w.box.home);
    ScopedEnv mode("FAKE_UV_MODE", c.mode);
    w.run_failing_pass();
    EXPECT_EQ(status_messages(*w.window), c.messages) << c.mode;
    EXPECT_EQ(w.uv_calls(), c.calls) << c.mode;
    w.expect_failure_display(c.failure);
    // No engine is started after a failed install.
    EXPECT_EQ(count_engine_runs(w.engine_record, "--port"), 0u) << c.mode;
  }
}

// ---------------------------------------------------------------------------------------------
// Concurrent passes

// Lets the blocked fake uv go on when the test ends early, before the passes are joined.
struct Release {
  std::string file;
  ~Release() { write_text(file, ""); }
};

Strings with_prefix(const Strings& lines, const std::string& prefix) {
  Strings out;
  for (const auto& line : lines) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

TEST(EnsureEngine, ASecondPassWaitsAndLeavesTheStartToTheInstallingPass) {
  SKIP_WITH_SYSTEM_TOOLS();
  World w;
  install_fake_uv(w.box.home);
  const std::string release = w.box.root / "release";
  // Fake uv does not finish until this file is written, which holds the first pass inside its
  // install.
  ScopedEnv wait_file("FAKE_UV_WAIT_FILE", release);

  std::optional<EngineThread> first, second;
  // Declared after first and second, so it is destroyed before them and releases fake uv before
  // their destructors run.
  Release releaser{release};
  first.emplace(provisioning_pass(w.window, w.app));
  // Waits until the first pass has started its install.
  ASSERT_TRUE(wait_until([&] { return !w.uv_calls().empty(); }, WAIT));
  // As a restart during the installation would.
  second.emplace(provisioning_pass(w.window, w.app));
  // The second pass is now blocked at the install gate.
  ASSERT_TRUE(wait_until([] { return install_gate_waiters() == 1; }, WAIT));
  EXPECT_EQ(w.uv_calls().size(), 1u);
  write_text(release, "");

  EXPECT_TRUE(w.window->wait_for_text(NAVIGATION, WAIT));
  EXPECT_TRUE(second->wait_done(WAIT)) << "the waiting pass has nothing left to do";
  EXPECT_EQ(w.uv_calls(), Strings{PINNED_INSTALL});
  // Lines beginning with "overlap" must not appear in the uv record.
  EXPECT_EQ(with_prefix(read_lines(w.uv_record), "overlap"), Strings{});
  EXPECT_EQ(count_engine_runs(w.engine_record, "--port"), 1u) << "one engine, not two";
  EXPECT_EQ(status_messages(*w.window), (Strings{INSTALL, PINNED, READY}));
  end_engine(*w.app, *second);
  end_engine(*w.app, *first);
}

TEST(EnsureEngine, ASecondPassDuringTheDesktopModeCheckLeavesTheStartToTheFirst) {
  SKIP_WITH_SYSTEM_TOOLS();
  World w;
  w.box.install_engine(EngineAt::tool_dir, "1.0.5");
  // Each --help run takes a second, so the second pass arrives while the first is still checking.
  ScopedEnv slow_help("FAKE_ENGINE_HELP_SLEEP", "1");

  std::optional<EngineThread> first, second;
  first.emplace(provisioning_pass(w.window, w.app));
  ASSERT_TRUE(wait_until([&] { return count_engine_runs(w.engine_record, "--help") == 1; }, WAIT));
  // As a restart while the first pass still decides would.
  second.emplace(provisioning_pass(w.window, w.app));
  // The second pass ends while the first is still checking, without checking or starting anything
  // itself.
  EXPECT_TRUE(second->wait_done(WAIT)) << "the second pass has nothing left to do";
  EXPECT_TRUE(w.window->wait_for_text(NAVIGATION, WAIT));
  EXPECT_EQ(count_engine_runs(w.engine_record, "--help"), 1u) << "one check, not two";
  EXPECT_EQ(count_engine_runs(w.engine_record, "--port"), 1u) << "one engine, not two";
  end_engine(*w.app, *second);
  end_engine(*w.app, *first);
}

TEST(EnsureEngine, AfterAFailedPassTheWaitingPassInstallsOnItsOwn) {
  SKIP_WITH_SYSTEM_TOOLS();
  World w;
  install_fake_uv(w.box.home);
  const std::string release = w.box.root / "release";
  // Both installs fail, so the first pass ends in failure and the waiting pass has to install on
  // its own.
  ScopedEnv wait_file("FAKE_UV_WAIT_FILE", release), mode("FAKE_UV_MODE", "fail-both");

  std::optional<EngineThread> first, second;
  Release releaser{release};
  first.emplace(provisioning_pass(w.window, w.app));
  ASSERT_TRUE(wait_until([&] { return !w.uv_calls().empty(); }, WAIT));
  second.emplace(provisioning_pass(w.window, w.app));
  ASSERT_TRUE(wait_until([] { return install_gate_waiters() == 1; }, WAIT));
  write_text(release, "");

  ASSERT_TRUE(first->wait_done(WAIT));
  ASSERT_TRUE(second->wait_done(WAIT));
  end_engine(*w.app, *first);
  end_engine(*w.app, *second);
  // Four installs, one after the other: each begins only after the previous one ended.
  const Strings record = read_lines(w.uv_record);
  EXPECT_EQ(with_prefix(record, "overlap"), Strings{});
  // Eight lines: four start and end pairs that alternate, with no start arriving before the
  // previous end.
  ASSERT_EQ(record.size(), 8u);
  for (size_t i = 0; i < record.size(); ++i) {
    EXPECT_TRUE(record[i].starts_with(i % 2 == 0 ? "start " : "end ")) << record[i];
  }
  // Each pass runs its own pinned install and then the fallback.
  EXPECT_EQ(w.uv_calls(),
            (Strings{PINNED_INSTALL, UNPINNED_INSTALL, PINNED_INSTALL, UNPINNED_INSTALL}));
  const std::string failure = install_failure_script(
      format_text(text::ERROR_ENGINE_INSTALL, {"安装进程退出:exit status: 6"}),
      w.app->settings.manual_install_command);
  const Strings scripts = w.window->scripts();
  // Each pass shows the failure once, and the last script is a failure display.
  EXPECT_EQ(std::count(scripts.begin(), scripts.end(), failure), 2);
  EXPECT_EQ(scripts.back(), failure);
}

}  // namespace
}  // namespace zelkor::testing
