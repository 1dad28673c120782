// Assembly of the application: the run events, the setup step with the real commands and
// provisioning, and the launcher binary from start to exit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>

#include "page/texts.h"
#include "posix/files.h"
#include "posix/process.h"
#include "shell/app_shell.h"
#include "shell/shell_support.h"
#include "support/provisioning_support.h"
#include "core/engine.h"

namespace zelkor {
namespace {

using testing::read_file;

using namespace shelltest;

TEST(RunEvent, OnlyTheExitEventStopsTheEngineAndEveryOtherChild) {
  auto app = std::make_shared<App>();
  // Detached: each stays listed for the exit path, and the waits below collect them.
  auto sleeper = [] {
    auto spawned = spawn(Command{"sleep", {"30"}}, Child::OnDrop::detach);
    EXPECT_TRUE(spawned);
    return spawned ? std::move(spawned.value().child) : Child();
  };
  Child engine_child = sleeper();
  const pid_t engine = engine_child.pid();
  const pid_t installer = sleeper().pid();  // any other child: an installer, the desktop-mode check
  ASSERT_GT(engine, 0);
  ASSERT_GT(installer, 0);
  app->engine.record_child(std::move(engine_child));

  handle_run_event(app, RunEvent::ready);
  ASSERT_TRUE(app->engine.live_pid());
  int status = 0;
  EXPECT_EQ(waitpid(engine, &status, WNOHANG), 0) << "the engine was stopped by the ready event";
  EXPECT_EQ(waitpid(installer, &status, WNOHANG), 0);

  handle_run_event(app, RunEvent::exit);
  EXPECT_EQ(app->engine.status().state, EngineStatus::State::not_started);
  for (pid_t pid : {engine, installer}) {
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  EXPECT_FALSE(spawn(Command{"true"})) << "nothing starts once the exit has begun";

  auto empty = std::make_shared<App>();
  handle_run_event(empty, RunEvent::exit);  // no engine: nothing to kill
  EXPECT_EQ(empty->engine.status().state, EngineStatus::State::not_started);
}

TEST(AppContext, OneMainWindowLeftToSetupAndAnOpaqueIcon) {
  AppContext context = build_app_context();
  ASSERT_EQ(context.windows.size(), 1u);
  EXPECT_EQ(context.windows[0].label, "main");
  EXPECT_FALSE(context.windows[0].create_at_start);
  ASSERT_EQ(context.icon_rgba.size(), 4096u);
  for (size_t i = 3; i < context.icon_rgba.size(); i += 4) {
    ASSERT_EQ(context.icon_rgba[i], 255) << "pixel " << i / 4 << " is not opaque";
  }
  ASSERT_NE(find_asset("/index.html"), nullptr);
  EXPECT_EQ(find_asset("/index.html")->mime_type, "text/html");
  EXPECT_EQ(find_asset("/other.html"), nullptr);

  WindowConfig other = context.windows[0], first = context.windows[0];
  other.label = "other";
  first.title = "first";
  context.windows = {other, first, context.windows[0]};
  EXPECT_EQ(find_window_config(context, "main")->title, "first");
  EXPECT_EQ(find_window_config(context, "Main"), nullptr);

  EXPECT_EQ(resolve_window_url("index.html"), "app://localhost/index.html");
  EXPECT_EQ(resolve_window_url("/index.html?error=x"), "app://localhost/index.html?error=x");
  EXPECT_EQ(resolve_window_url("http://127.0.0.1:8792/"), "http://127.0.0.1:8792/");
}

TEST(SetupShellDeathTest, ContextWithoutMainWindowIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AppContext context = build_app_context();
  context.windows[0].label = "other";
  EXPECT_EXIT(setup_shell(std::make_shared<App>(), context), ::testing::ExitedWithCode(1),
              "^main window config\n$");
}

// setup_shell in this process, with the real commands and provisioning; PATH holds nothing,
// so every provisioning pass fails at once with the manual-install hint.
class SetupShell : public ::testing::Test {
 protected:
  void SetUp() override {
    app = std::make_shared<App>();
    ASSERT_TRUE(setup_shell(app, build_app_context()));
    window = std::dynamic_pointer_cast<MainWindow>(app->find_window("main"));
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(wait_loaded(window->web_view()));
    ASSERT_TRUE(wait_mapped(window->gtk_window()));
    ASSERT_TRUE(provisioning_failed());
  }
  void TearDown() override {
    if (window && window->gtk_window()) gtk_widget_destroy(GTK_WIDGET(window->gtk_window()));
    pump_for(50ms);
  }
  std::string eval(const std::string& expression) { return js(window->web_view(), expression); }
  // The failure of a provisioning pass is in the status line and no overlay covers it.
  bool provisioning_failed() {
    return pump_until(
        [&] {
          return eval("document.querySelector('.msg').textContent.startsWith('uv 安装失败') && "
                      "!document.getElementById('zlk-ov')") == "true";
        },
        20s);
  }
  // Records every text the overlay shows from now on, however briefly.
  void watch_overlay() {
    eval("(() => { window.__seen = []; new MutationObserver(() => { "
         "var d = document.getElementById('zlk-ov'); if (d) __seen.push(d.textContent); })"
         ".observe(document.body, {childList: true, subtree: true, characterData: true}); "
         "return 0; })()");
  }
  bool overlay_showed(std::string_view text) {
    return pump_until(
        [&] { return eval("__seen.includes(" + json_string(std::string(text)) + ")") == "true"; },
        10s);
  }
  void press(const std::string& keys) {
    std::string xid = std::to_string(xid_of(window->gtk_window()));
    run_command("xdotool windowactivate --sync " + xid + " >/dev/null 2>&1; xdotool key " + keys);
  }

  testing::TempDir empty_path;
  testing::ScopedEnv path{"PATH", empty_path.path()};
  testing::ScopedEnv checkout{"SKYLOOM_ENGINE_REPO", std::nullopt};
  DisplayLock lock;
  AppHandle app;
  std::shared_ptr<MainWindow> window;
};

TEST_F(SetupShell, OpensTheMainWindowWhoseMenuAndLinksRunTheCommands) {
  EXPECT_STREQ(gtk_window_get_title(window->gtk_window()), "Zelkor");
  EXPECT_NE(window->menu_bar(), nullptr);
  EXPECT_EQ(gtk_window_get_focus(window->gtk_window()), GTK_WIDGET(window->web_view()));

  // No engine runs: the reload shortcut restarts it, which provisions again.
  watch_overlay();
  press("ctrl+r");
  EXPECT_TRUE(overlay_showed(text::OVERLAY_NOT_RUNNING));
  ASSERT_TRUE(provisioning_failed());

  watch_overlay();
  press("ctrl+shift+r");
  EXPECT_TRUE(overlay_showed(text::OVERLAY_RESTARTING));
  ASSERT_TRUE(provisioning_failed());

  // The retry link of the failure is a command link: it restarts without leaving the page.
  watch_overlay();
  eval("(() => { window.__page = 1; document.querySelector('.msg a').click(); return 0; })()");
  EXPECT_TRUE(overlay_showed(text::OVERLAY_RESTARTING));
  ASSERT_TRUE(provisioning_failed());
  EXPECT_EQ(eval("window.__page"), "1");
  EXPECT_EQ(window->current_url(), "app://localhost/index.html");
}

// The desktop-mode check is the start of the engine's own path: it does not wait for the
// splash page, which no one came for.
TEST(SetupShellOrder, TheEngineCheckStartsWithoutWaitingForTheSplash) {
  DisplayLock lock;
  testing::Sandbox sandbox;
  // No desktop mode: the pass goes on to install uv, which fails at once without an address.
  sandbox.install_engine(testing::EngineAt::tool_dir, "1.0.5", false);
  const std::string record = sandbox.root / "engine-record";
  testing::ScopedEnv recording{"FAKE_ENGINE_RECORD", record};
  auto app = std::make_shared<App>();
  ASSERT_TRUE(setup_shell(app, build_app_context()));
  auto window = std::dynamic_pointer_cast<MainWindow>(app->find_window("main"));
  ASSERT_NE(window, nullptr);

  // The main loop is held, so the splash cannot load; the check runs all the same.
  EXPECT_TRUE(testing::wait_until([&] { return !testing::read_lines(record).empty(); }, 30s));
  EXPECT_TRUE(webkit_web_view_is_loading(window->web_view())) << "the splash page loaded first";
  auto lines = testing::read_lines(record);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("\"--help\""), std::string::npos) << lines.front();
  handle_run_event(app, RunEvent::exit);
  gtk_widget_destroy(GTK_WIDGET(window->gtk_window()));
  pump_for(50ms);
}

int count_lines(const std::string& text, const std::string& line) {
  int count = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  return count;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  DIR* dir = opendir("/proc");
  while (dirent* entry = dir ? readdir(dir) : nullptr) {
    pid_t pid = atoi(entry->d_name);
    if (pid <= 0) continue;
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) continue;
    // "pid (comm) state ppid ...": the name may hold blanks, so read after its last ')'.
    size_t close = stat->rfind(')');
    int ppid = 0;
    char state = 0;
    if (close != std::string::npos &&
        sscanf(stat->c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
      children.push_back(pid);
    }
  }
  if (dir) closedir(dir);
  return children;
}

bool process_gone(pid_t pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

TEST(LauncherProcess, TwoLaunchesRunSideBySideAndEachEndsCleanlyOnCloseAndOnQuit) {
  DisplayLock lock;
  const std::string exit_line = "zelkor: exit event: engine stopped\n";
  // The second one's provisioning is still busy with a download that never ends at exit.
  testing::TempDir slow;
  testing::write_text(slow / "curl", "#!/bin/sh\nexec sleep 60\n", true);
  Launcher first = start_launcher({{"ZELKOR_TRACE_EXIT", "1"}});
  Launcher second =
      start_launcher({{"ZELKOR_TRACE_EXIT", "1"}, {"PATH", slow.path() + ":/usr/bin:/bin"}});
  auto first_window = wait_for_window_of(first.pid, 30s);
  auto second_window = wait_for_window_of(second.pid, 30s);
  ASSERT_TRUE(first_window && second_window) << "no window; is build/skyloom-desktop built?";
  EXPECT_NE(run_command("xprop -id " + std::to_string(*first_window) + " _NET_WM_NAME")
                .find("\"Zelkor\""),
            std::string::npos);
  std::vector<pid_t> helpers = children_of(first.pid);
  EXPECT_FALSE(helpers.empty()) << "the web view runs in helper processes";

  // The window manager's close request (the title bar's close button).
  run_command("wmctrl -i -c " + std::to_string(*first_window));
  auto status = wait_exit(first.pid, 20s);
  ASSERT_TRUE(status) << "still running after the close request";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  std::string errors = read_file(first.stderr_path).value_or("");
  EXPECT_EQ(count_lines(errors, exit_line), 1) << errors;
  EXPECT_EQ(errors.find("CRITICAL"), std::string::npos) << errors;
  EXPECT_TRUE(testing::wait_until(
      [&] { return std::all_of(helpers.begin(), helpers.end(), process_gone); }, 20s))
      << "helper processes outlived the launcher";

  // The other instance is unaffected, and Quit's shortcut ends it the same way while its
  // provisioning worker waits for the download.
  int running = 0;
  ASSERT_EQ(waitpid(second.pid, &running, WNOHANG), 0);
  pid_t download = 0;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        for (pid_t child : children_of(second.pid)) {
          if (read_file("/proc/" + std::to_string(child) + "/comm") == "sleep\n") download = child;
        }
        return download != 0;
      },
      20s));
  run_command("xdotool windowactivate --sync " + std::to_string(*second_window) +
              " >/dev/null 2>&1; xdotool key ctrl+q");
  status = wait_exit(second.pid, 20s);
  if (!status) kill(second.pid, SIGKILL);
  ASSERT_TRUE(status) << "still running after Ctrl+Q";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  errors = read_file(second.stderr_path).value_or("");
  EXPECT_EQ(count_lines(errors, exit_line), 1) << errors;
  kill(download, SIGKILL);
}

TEST(LauncherProcess, WithoutTheTraceVariableTheExitIsSilent) {
  DisplayLock lock;
  Launcher launcher = start_launcher();
  auto window = wait_for_window_of(launcher.pid, 30s);
  ASSERT_TRUE(window);
  run_command("wmctrl -i -c " + std::to_string(*window));
  auto status = wait_exit(launcher.pid, 20s);
  if (!status) kill(launcher.pid, SIGKILL);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(read_file(launcher.stderr_path).value_or("?").find("exit event"), std::string::npos);
}

// The page observer is a test hook: only the end-to-end variant carries it.
TEST(LauncherBinaries, OnlyTheEndToEndVariantCarriesThePageObserver) {
  const std::pair<const char*, bool> cases[] = {{"skyloom-desktop", false},
                                                {"skyloom-desktop-e2e", true}};
  for (const auto& [name, carries] : cases) {
    std::ifstream file(testing::binary_dir() + "/" + name, std::ios::binary);
    ASSERT_TRUE(file) << name;
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("ZELKOR_E2E_OBSERVER") != std::string::npos, carries) << name;
  }
}

TEST(LauncherProcess, WithoutADisplayItStopsWithAMessage) {
  Launcher launcher = start_launcher({{"DISPLAY", ""}});
  auto status = wait_exit(launcher.pid, 20s);
  if (!status) kill(launcher.pid, SIGKILL);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_EQ(read_file(launcher.stderr_path).value_or(""),
            "failed to build the application: cannot open the display\n");
}

}  // namespace
}  // namespace zelkor
