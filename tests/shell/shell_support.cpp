/*
 * Lets shell tests drive real GTK windows and web views from one thread. pump_until runs the
 * default main context until a predicate holds or a deadline passes, and every waiting helper
 * here, from script evaluation and load or queue sync to window mapping, is built on it. A global
 * test environment gives the process its own home and XDG directories and builds the application
 * once before any test. start_launcher forks the launcher binary with a clean environment, and
 * wait_exit and wait_for_window_of poll it from outside.
 */
#include "shell/shell_support.h"

#include <gtest/gtest.h>
// After gtest: the X headers define macros (None, Bool) that clash with its names.
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "shell/app_shell.h"

namespace zelkor::shelltest {

namespace {

// Every shell test process gets its own home and caches, and the toolkit once.
class GtkEnvironment : public ::testing::Environment {
 public:
  // Runs once before the first test. The variables must be set before build_application so that
  // the toolkit and web engine use the temporary directories and not the user's.
  void SetUp() override {
    home_ = std::make_unique<testing::TempDir>();
    for (const char* dir : {"home", "cache", "data", "config", "runtime"}) {
      mkdir((*home_ / dir).c_str(), 0700);
    }
    setenv("HOME", (*home_ / "home").c_str(), 1);
    setenv("XDG_CACHE_HOME", (*home_ / "cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (*home_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (*home_ / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (*home_ / "runtime").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    // The web process outlives the test briefly; keep it from writing into the removed home.
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    auto built = build_application(build_app_context());
    // A failure here fails the whole run, with a hint pointing to the script that provides an X
    // display.
    ASSERT_TRUE(built) << built.error().text()
                       << " (the shell tests need an X display: run them through scripts/test)";
  }

 private:
  std::unique_ptr<testing::TempDir> home_;
};

// Registered during static initialisation; gtest takes ownership of the environment.
[[maybe_unused]] auto* const gtk_environment =
    ::testing::AddGlobalTestEnvironment(new GtkEnvironment);

struct PendingJs {
  bool done = false;
  JsResult result;
};

void on_js_finished(GObject* source, GAsyncResult* result, gpointer data) {
  // The callback owns a heap copy of the shared pointer, so the record stays alive even after
  // run_js has given up and returned. Deleting the copy releases only the callback's share.
  auto* pending = static_cast<std::shared_ptr<PendingJs>*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) {
    char* text = jsc_value_to_string(value);
    (*pending)->result = {true, text ? text : "", ""};
    g_free(text);
    g_object_unref(value);
  } else {
    (*pending)->result = {false, "", error ? error->message : "unknown error"};
    if (error) g_error_free(error);
  }
  (*pending)->done = true;
  delete pending;
}

}  // namespace

// Dispatches ready sources without blocking and checks the predicate after each one. When nothing
// is ready it checks once more and then sleeps 2 ms, so an idle wait does not spin.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (g_main_context_iteration(nullptr, FALSE)) {
      if (done()) return true;
      // Threads posting without pause keep a source ready: the limit must still end the pump.
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

void pump_for(std::chrono::milliseconds span) {
  pump_until([] { return false; }, span);
}

JsResult eval_js(WebKitWebView* view, const std::string& expression) {
  // The expression is wrapped in a function that returns it, and the result goes through
  // JSON.stringify. So 1+1 comes back as 2, and the string abc comes back with its quotes.
  return run_js(view, "JSON.stringify((function(){return (" + expression + ");})())");
}

JsResult run_js(WebKitWebView* view, const std::string& script) {
  auto pending = std::make_shared<PendingJs>();
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      on_js_finished, new std::shared_ptr<PendingJs>(pending));
  // Waits up to 20 s for the answer, then reports "no answer". A later completion only fills the
  // abandoned record.
  if (!pump_until([&] { return pending->done; }, 20s)) return {false, "", "no answer"};
  return pending->result;
}

std::string js(WebKitWebView* view, const std::string& expression) {
  JsResult result = eval_js(view, expression);
  EXPECT_TRUE(result.ok) << expression << ": " << result.error;
  return result.json;
}

bool wait_loaded(WebKitWebView* view, std::chrono::milliseconds limit) {
  return pump_until(
      [&] {
        // is_loading is checked both before and after the evaluation, because eval_js pumps the
        // main loop itself and a new load can begin while it waits.
        if (webkit_web_view_is_loading(view)) return false;
        JsResult state = eval_js(view, "document.readyState");
        return state.ok && state.json == "\"complete\"" && !webkit_web_view_is_loading(view);
      },
      limit);
}

bool sync_queue(MainWindow& window, std::chrono::milliseconds limit) {
  static int counter = 0;
  // The counter gives each call a fresh mark, so a value left by an earlier sync cannot satisfy
  // this one. For example, the third call posts window.__zsync=3; and waits until the view reads
  // back 3.
  const std::string mark = std::to_string(++counter);
  window.eval_script("window.__zsync=" + mark + ";");
  WebKitWebView* view = window.web_view();
  return pump_until([&] { return eval_js(view, "window.__zsync").json == mark; }, limit);
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

namespace {

std::string display_lock_name() {
  // Each display gets its own lock name. DISPLAY ":0.0" gives "shell-tests-display_0_0", and an
  // unset DISPLAY gives "shell-tests-displaynone".
  std::string display = getenv("DISPLAY") ? getenv("DISPLAY") : "none";
  for (char& c : display) {
    if (c == ':' || c == '/' || c == '.') c = '_';
  }
  return "shell-tests-display" + display;
}

}  // namespace

DisplayLock::DisplayLock() : testing::CrossProcessLock(display_lock_name()) {}

unsigned long xid_of(GtkWindow* window) {
  return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window)));
}

std::string run_command(const std::string& command, int* status) {
  std::string out;
  // Tests may point PATH at an empty directory; the X tools live in the system directories.
  FILE* pipe = popen(("PATH=/usr/bin:/bin; " + command).c_str(), "r");
  // If the shell cannot be started, the output is empty and status is left untouched.
  if (!pipe) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int rc = pclose(pipe);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

bool wait_mapped(GtkWindow* window, std::chrono::milliseconds limit) {
  // Being mapped is not enough: the GDK window must also exist and be viewable.
  bool mapped = pump_until(
      [&] {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
        return gtk_widget_get_mapped(GTK_WIDGET(window)) && gdk && gdk_window_is_viewable(gdk);
      },
      limit);
  // Let the window manager's configure and the first draws arrive.
  pump_for(300ms);
  return mapped;
}

std::vector<unsigned char> screen_pixel(GtkWindow* window, int x, int y) {
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gtk_widget_get_window(GTK_WIDGET(window)), x, y, 1, 1);
  if (!shot) return {};
  const guchar* p = gdk_pixbuf_read_pixels(shot);
  std::vector<unsigned char> rgb{p[0], p[1], p[2]};
  g_object_unref(shot);
  return rgb;
}

AppContext test_context() { return build_app_context(); }

WindowConfig main_config(std::optional<std::string> url) {
  AppContext context = build_app_context();
  WindowConfig config = *find_window_config(context, "main");
  if (url) config.url = *url;
  return config;
}

Launcher start_launcher(const std::map<std::string, std::string>& extra_env) {
  Launcher launcher;
  launcher.home = std::make_unique<testing::TempDir>();
  const testing::TempDir& dir = *launcher.home;
  for (const char* sub : {"home", "cache", "data", "config", "runtime"}) {
    mkdir((dir / sub).c_str(), 0700);
  }
  // The child's environment is built from nothing, so no variable of the test process reaches it
  // unless listed here. Since env is a map, later assignments replace earlier ones, and extra_env
  // overrides everything.
  std::map<std::string, std::string> env = {
      {"HOME", dir / "home"},
      {"XDG_CACHE_HOME", dir / "cache"},
      {"XDG_DATA_HOME", dir / "data"},
      {"XDG_CONFIG_HOME", dir / "config"},
      {"XDG_RUNTIME_DIR", dir / "runtime"},
      {"PATH", "/usr/bin:/bin"},
      {"NO_AT_BRIDGE", "1"},
      {"TMPDIR", dir.path()},
  };
  // The sanitizer builds' options (suppressions included) reach the launcher too.
  for (const char* name : {"DISPLAY", "XAUTHORITY", "ASAN_OPTIONS", "LSAN_OPTIONS",
                           "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = getenv(name)) env[name] = value;
  }
  for (const auto& [name, value] : extra_env) env[name] = value;
  std::vector<std::string> entries;
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = testing::binary_dir() + "/skyloom-desktop";
  char* argv[] = {program.data(), nullptr};

  launcher.stderr_path = dir / "stderr.txt";
  int err = open(launcher.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = fork();
  // In the child only, stdin and stdout go to /dev/null and stderr goes to the file. Every
  // descriptor from 3 up is closed so that none of the test process's descriptors stays open in
  // the launcher. Exit code 127 marks a failed execve.
  if (pid == 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(err, 2);
    syscall(SYS_close_range, 3U, ~0U, 0U);
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  close(err);
  close(null);
  launcher.pid = pid;
  return launcher;
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  // Polls with WNOHANG, which also reaps the child once it has ended. The status is returned raw,
  // to be read with WIFEXITED and the related macros.
  bool ended = testing::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) return std::nullopt;
  return status;
}

std::optional<unsigned long> wait_for_window_of(pid_t pid, std::chrono::milliseconds limit) {
  std::optional<unsigned long> found;
  testing::wait_until(
      [&] {
        std::string out =
            run_command("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null");
        if (out.empty()) return false;
        // With several visible windows, xdotool prints one id per line; stoul parses the first and
        // stops at the newline. The search is polled every 100 ms.
        found = std::stoul(out);
        return true;
      },
      limit, 100ms);
  return found;
}

}  // namespace zelkor::shelltest
