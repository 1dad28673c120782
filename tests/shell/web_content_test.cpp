// What pages may do: the sandbox check, the permission rule, and the view settings every page
// of the window gets.
#include <gtest/gtest.h>

#include "shell/permissions.h"
#include "shell/shell_support.h"
#include "shell/web_context.h"
#include "shell/web_sandbox.h"

namespace zelkor {
namespace {

using namespace shelltest;
using testing::TempDir;
using testing::write_text;

// The second argument marks the engine's own page. That page gets notifications and clipboard
// reads, is asked about microphone and camera, and is refused the rest. Any other page is refused
// every feature.
TEST(PermissionRule, TheEnginesPageGetsWhatAnAppWindowGetsAndNobodyElseAnything) {
  struct Case {
    Feature feature;
    Decision for_engine;
  } cases[] = {
      {Feature::notifications, Decision::grant}, {Feature::clipboard_read, Decision::grant},
      {Feature::microphone, Decision::ask},      {Feature::camera, Decision::ask},
      {Feature::geolocation, Decision::refuse},  {Feature::other, Decision::refuse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.feature));
    EXPECT_EQ(permission_rule(c.feature, true), c.for_engine);
    EXPECT_EQ(permission_rule(c.feature, false), Decision::refuse);
  }
}

// Names match case-sensitively: "Notifications", "push" and the empty name all fall to
// Feature::other.
TEST(PermissionRule, QueryNamesMapToTheirFeatureAndUnknownOnesToNone) {
  struct Case {
    const char* name;
    Feature feature;
  } cases[] = {
      {"notifications", Feature::notifications}, {"clipboard-read", Feature::clipboard_read},
      {"microphone", Feature::microphone},       {"camera", Feature::camera},
      {"geolocation", Feature::geolocation},     {"push", Feature::other},
      {"Notifications", Feature::other},         {"", Feature::other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(feature_named(c.name), c.feature) << c.name;
  }
}

// A stand-in for bubblewrap: `body` is its shell script.
std::string fake_bwrap(const TempDir& dir, const std::string& body) {
  // The script is written as dir/bwrap so that each case can point the probe at it in place of the
  // real tool.
  std::string path = dir.path() + "/bwrap";
  write_text(path, "#!/bin/sh\n" + body, true);
  return path;
}

TEST(SandboxProbe, AnswersWithWhatBubblewrapDid) {
  TempDir dir;
  std::string proxy = dir.path() + "/xdg-dbus-proxy";
  write_text(proxy, "#!/bin/sh\n", true);
  // What WebKit asks of bubblewrap: namespaces, and a filter read from the given descriptor.
  const std::string asks_what_webkit_asks =
      "case \"$*\" in *--unshare-pid*--unshare-net*--seccomp\\ 0*) ;; *) exit 3;; esac\n"
      "[ \"$(head -c 64 | wc -c)\" = 8 ] || exit 4\n";
  struct Case {
    const char* what;
    std::string bwrap_body;  // empty: no bubblewrap at all
    bool proxy_present;
    std::string refusal;
  } cases[] = {
      {"usable", asks_what_webkit_asks + "exit 0\n", true, ""},
      {"refused", "echo 'bwrap: No permissions to create new namespace' >&2\nexit 1\n", true,
       "bwrap: No permissions to create new namespace"},
      {"refused quietly", "exit 1\n", true, dir.path() + "/bwrap: exit status: 1"},
      {"no bubblewrap", "", true, dir.path() + "/bwrap is missing"},
      {"no proxy", "exit 0\n", false, dir.path() + "/absent-proxy is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink((dir.path() + "/bwrap").c_str());
    if (!c.bwrap_body.empty()) fake_bwrap(dir, c.bwrap_body);
    SandboxTools tools{dir.path() + "/bwrap",
                       c.proxy_present ? proxy : dir.path() + "/absent-proxy"};
    SandboxProbe probe(tools);
    // The second call, with a zero limit, must return the same text, so the probe has to keep its
    // first answer.
    EXPECT_EQ(probe.refusal(10s), c.refusal);
    EXPECT_EQ(probe.refusal(0ms), c.refusal) << "asked again";
  }
}

TEST(SandboxProbe, ABubblewrapThatHangsIsEndedAndRefused) {
  TempDir dir;
  std::string pid_file = dir.path() + "/pid";
  // exec makes the recorded $$ the sleeping process itself. Checking that pid afterwards shows
  // whether the probe ended it rather than just stopping its wait.
  std::string bwrap = fake_bwrap(dir, "echo $$ > " + pid_file + "\nexec sleep 60\n");
  SandboxProbe probe({bwrap, bwrap});
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(probe.refusal(300ms), bwrap + " did not answer");
  // The refusal must come long before the 60 s sleep ends; 5 s leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  auto pid = testing::read_file(pid_file);
  ASSERT_TRUE(pid);
  EXPECT_TRUE(testing::process_gone(std::stoi(*pid)));
}

TEST(SandboxProbe, TheMachinesOwnBubblewrapRunsWhereItCanMakeNamespaces) {
  int status = 0;
  run_command("/usr/bin/bwrap --unshare-pid --unshare-net --ro-bind / / /bin/true", &status);
  // Skipped rather than failed where the host forbids namespaces. A default-constructed probe uses
  // the machine's own tools.
  if (status != 0) GTEST_SKIP() << "this machine's bubblewrap cannot make namespaces";
  SandboxProbe probe;
  EXPECT_EQ(probe.refusal(20s), "");
}

class WindowSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh window on the default start page, fully loaded before the test body
    // runs.
    window = MainWindow::create(test_context(), main_config(), std::make_shared<App>(), {});
    ASSERT_TRUE(wait_loaded(window->web_view()));
  }
  void TearDown() override {
    if (window && window->gtk_window()) gtk_widget_destroy(GTK_WIDGET(window->gtk_window()));
    // Lets the destroy's pending events run before the lock is released.
    pump_for(50ms);
  }
  // Declared before window, so the lock is held for the window's whole life and released only
  // after the window member is destroyed.
  DisplayLock lock;
  std::shared_ptr<MainWindow> window;
};

TEST_F(WindowSettings, NoPageGetsAroundTheHardenedSettings) {
  WebKitSettings* settings = webkit_web_view_get_settings(window->web_view());
  struct Case {
    const char* what;
    gboolean (*get)(WebKitSettings*);
    gboolean expected;
  } cases[] = {
#ifdef NDEBUG
      {"developer extras", webkit_settings_get_enable_developer_extras, FALSE},
#endif
      {"file access from file pages", webkit_settings_get_allow_file_access_from_file_urls, FALSE},
      {"universal access from file pages",
       webkit_settings_get_allow_universal_access_from_file_urls, FALSE},
      {"top navigation to data addresses", webkit_settings_get_allow_top_navigation_to_data_urls,
       FALSE},
      {"windows opened without a click",
       webkit_settings_get_javascript_can_open_windows_automatically, FALSE},
      {"clipboard from scripts without a click", webkit_settings_get_javascript_can_access_clipboard,
       FALSE},
  };
  for (const Case& c : cases) EXPECT_EQ(c.get(settings), c.expected) << c.what;
  // A page's own script cannot open a window without the user.
  EXPECT_EQ(js(window->web_view(), "window.open('about:blank') === null"), "true");
}

TEST_F(WindowSettings, PagesRunInTheSandboxWhereverTheMachineCanRunIt) {
  // An empty refusal means the machine can run the sandbox. The default context must enable the
  // sandbox in that case and only then.
  bool can = launcher_sandbox_probe().refusal(0ms).empty();
  EXPECT_EQ(webkit_web_context_get_sandbox_enabled(webkit_web_context_get_default()), can);
}

}  // namespace
}  // namespace zelkor
