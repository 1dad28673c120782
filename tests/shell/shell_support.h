#pragma once

#include <gtk/gtk.h>
#include <sys/types.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/main_window.h"
#include "support/test_support.h"

// Helpers for tests that drive real GTK windows and web views on an X display.
namespace zelkor::shelltest {

using namespace std::chrono_literals;

// Runs the main loop until `done` holds or `limit` passes; returns whether it held.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
// Runs the main loop for a while.
void pump_for(std::chrono::milliseconds span);

// A script's result as JSON text (the script's value passed through JSON.stringify), or the
// exception message.
struct JsResult {
  bool ok = false;
  std::string json;
  std::string error;
};
// Evaluates directly in the view (not through the window's queue) and waits for the answer.
JsResult eval_js(WebKitWebView* view, const std::string& expression);
// Runs a script as it is; the completion value's text.
JsResult run_js(WebKitWebView* view, const std::string& script);
// Shorthand: the JSON of `expression`, failing the test on a script error.
std::string js(WebKitWebView* view, const std::string& expression);
// Waits until the view has no load in progress and its document is complete.
bool wait_loaded(WebKitWebView* view, std::chrono::milliseconds limit = 20s);
// Posts a marker through the window's queue and waits until the page has run it, so every
// script posted before has run too.
bool sync_queue(MainWindow& window, std::chrono::milliseconds limit = 20s);

// JSON string literal of `text`.
std::string json_string(const std::string& text);

// Held by every test that opens a window, so that no window appears over another test's
// screenshot or takes its keyboard focus (the end-to-end tests take the same lock).
class DisplayLock : public testing::CrossProcessLock {
 public:
  DisplayLock();
};

// The X window id of a realised GTK window.
unsigned long xid_of(GtkWindow* window);
// Runs a shell command with PATH set to the system directories; its standard output (and the exit code through `status`).
std::string run_command(const std::string& command, int* status = nullptr);
// Waits until the window manager has mapped the window and the main loop is idle.
bool wait_mapped(GtkWindow* window, std::chrono::milliseconds limit = 10s);
// The on-screen pixel at window-relative (x, y), read back from the X server: {r, g, b}.
std::vector<unsigned char> screen_pixel(GtkWindow* window, int x, int y);

// The launcher's own context with the main window's settings; optionally another start URL.
AppContext test_context();
WindowConfig main_config(std::optional<std::string> url = std::nullopt);

// The launcher binary started with a clean environment: temporary HOME and XDG directories,
// PATH of system directories only, the current DISPLAY. Standard error goes to a file.
struct Launcher {
  pid_t pid = -1;
  std::string stderr_path;
  std::unique_ptr<testing::TempDir> home;
};
Launcher start_launcher(const std::map<std::string, std::string>& extra_env = {});
// The child's raw wait status once it has ended within `limit`.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit);
// The visible top-level X window of the process, once it has one.
std::optional<unsigned long> wait_for_window_of(pid_t pid, std::chrono::milliseconds limit);

}  // namespace zelkor::shelltest
