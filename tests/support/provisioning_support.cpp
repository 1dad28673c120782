/*
 * Test support for the fake-engine tests. It decodes the status-text scripts a RecordingWindow
 * recorded, and moves HOME, the XDG directories, TMPDIR and PATH into one temporary directory
 * where fake engines and uv are installed. It also runs a Python static HTTP server as a child
 * process, builds an App with short durations, and ends engine threads by superseding their engine
 * until they return. The fake engine's record file is read to find engine pids, which can then be
 * killed or counted.
 */
#include "support/provisioning_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "page/scripts.h"
#include "posix/files.h"
#include "posix/net.h"
#include "posix/process.h"
#include "provisioning/flow.h"
#include "supervision/launch.h"

namespace zelkor::testing {

namespace {

// Renders a status-text script around a single \x01 marker and splits at its first occurrence, so
// the two halves are the fixed text that surrounds any escaped literal.
std::pair<std::string, std::string> status_text_frame() {
  const std::string marked = status_text_script("\x01");
  const size_t at = marked.find('\x01');
  return {marked.substr(0, at), marked.substr(at + 1)};
}

}  // namespace

std::optional<std::string> decode_status_text(const std::string& script) {
  // Built once, on the first call, and shared by every later call.
  static const auto frame = status_text_frame();
  const auto& [prefix, suffix] = frame;
  // The size check comes first so that a script shorter than prefix plus suffix cannot match both
  // ends with overlapping text.
  if (script.size() < prefix.size() + suffix.size() || !script.starts_with(prefix) ||
      !script.ends_with(suffix)) {
    return std::nullopt;
  }
  const std::string literal =
      script.substr(prefix.size(), script.size() - prefix.size() - suffix.size());
  std::string out;
  // A backslash followed by 'n' becomes a newline and one followed by anything else yields that
  // character, so `it\'s\n` decodes to "it's" plus a newline; a lone backslash at the very end is
  // kept.
  for (size_t i = 0; i < literal.size(); ++i) {
    if (literal[i] != '\\' || i + 1 == literal.size()) {
      out += literal[i];
      continue;
    }
    const char next = literal[++i];
    out += next == 'n' ? '\n' : next;
  }
  return out;
}

std::vector<std::string> status_texts(RecordingWindow& window) {
  std::vector<std::string> texts;
  for (const auto& script : window.scripts()) {
    if (auto text = decode_status_text(script)) texts.push_back(*text);
  }
  return texts;
}

std::vector<std::string> status_messages(RecordingWindow& window) {
  std::vector<std::string> messages;
  for (const auto& text : status_texts(window)) {
    // Cuts at the first empty line, or keeps the whole text when there is none; only consecutive
    // repeats collapse, so A, A, B, A gives A, B, A.
    std::string message = text.substr(0, text.find("\n\n"));
    if (messages.empty() || messages.back() != message) messages.push_back(message);
  }
  return messages;
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  auto text = read_file(path);
  if (!text) return lines;
  std::istringstream in(*text);
  // getline drops each newline, and a last line without one is still returned.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Paths are built from root before the variables are set, because the members are initialized in
// declaration order; USERPROFILE and SKYLOOM_ENGINE_REPO are unset.
Sandbox::Sandbox()
    : home(root / "home"),
      bin(root / "bin"),
      tmp(root / "tmp"),
      data(root / "data"),
      home_("HOME", home),
      profile_("USERPROFILE", std::nullopt),
      data_home_("XDG_DATA_HOME", data),
      config_home_("XDG_CONFIG_HOME", root / "config"),
      cache_home_("XDG_CACHE_HOME", root / "cache"),
      state_home_("XDG_STATE_HOME", root / "state"),
      runtime_("XDG_RUNTIME_DIR", root / "runtime"),
      tmpdir_("TMPDIR", tmp),
      path_("PATH", bin + ":/usr/bin:/bin"),
      repo_("SKYLOOM_ENGINE_REPO", std::nullopt) {
  // Only these four directories are created; the config, cache, state and runtime paths are just
  // named.
  for (const auto& dir : {home, bin, tmp, data}) std::filesystem::create_directories(dir);
  // Every knob is unset through a ScopedEnv held for the sandbox's lifetime; knob() later pushes
  // another one on top for the same name.
  for (const char* knob : FAKE_ENGINE_KNOBS) {
    knobs_.push_back(std::make_unique<ScopedEnv>(knob, std::nullopt));
  }
}

void Sandbox::knob(const std::string& name, const std::string& value) {
  knobs_.push_back(std::make_unique<ScopedEnv>(name, value));
}

std::string install_fake_uv(const std::string& home) {
  const std::string uv = home + "/.local/bin/uv";
  std::filesystem::create_directories(home + "/.local/bin");
  // std::filesystem::create_symlink throws when uv already exists, so this runs once per home.
  std::filesystem::create_symlink(fixture("fake_uv.py"), uv);
  return uv;
}

std::string Sandbox::install_engine(EngineAt at, std::optional<std::string> version,
                                    bool desktop_mode) {
  if (at == EngineAt::tool_dir) return install_tool_engine(home, version, desktop_mode);
  std::string path = bin + "/zelkor";
  // On PATH the link is made once and reused; version and desktop_mode play no part here.
  if (!path_exists(path)) std::filesystem::create_symlink(fixture("fake_engine.py"), path);
  return path;
}

std::string install_tool_engine(const std::string& home, std::optional<std::string> version,
                                bool desktop_mode) {
  const std::string tool = home + "/.local/share/uv/tools/skyloom";
  const std::string engine = tool + "/bin/zelkor";
  // Without desktop_mode the wrapper runs the fake engine with FAKE_ENGINE_HELP=none.
  write_text(engine,
             std::string("#!/bin/sh\n") + (desktop_mode ? "" : "FAKE_ENGINE_HELP=none ") +
                 "exec /usr/bin/python3 '" + fixture("fake_engine.py") + "' \"$@\"\n",
             true);
  if (version) {
    // The version is carried only by the directory name: "1.2.0" gives skyloom-1.2.0.dist-info.
    std::filesystem::create_directories(tool + "/lib/python3.11/site-packages/skyloom-" +
                                        *version + ".dist-info");
  }
  return engine;
}

// The server binds port 0 and prints the chosen port; reading its stdout byte by byte up to the
// newline makes the constructor return only after the server is bound, and std::stoi throws if
// nothing was printed.
HttpServer::HttpServer(const std::string& directory) {
  Command command;
  command.program = "/usr/bin/python3";
  command.args = {"-c",
                  "import functools, http.server, sys\n"
                  "class Quiet(http.server.SimpleHTTPRequestHandler):\n"
                  "    def log_message(self, *args):\n"
                  "        pass\n"
                  "handler = functools.partial(Quiet, directory=sys.argv[1])\n"
                  "server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)\n"
                  "print(server.server_address[1], flush=True)\n"
                  "server.serve_forever()\n",
                  directory};
  command.in = Stdio::null;
  command.out = Stdio::pipe;
  command.err = Stdio::null;
  auto spawned = spawn(command);
  if (!spawned) throw std::runtime_error("cannot start the HTTP server");
  server_ = std::move(spawned.value().child);
  std::string first_line;
  char c;
  while (::read(spawned.value().out.get(), &c, 1) == 1 && c != '\n') first_line += c;
  port_ = static_cast<uint16_t>(std::stoi(first_line));
}

std::string HttpServer::url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

uint16_t closed_port() {
  auto listener = listen_loopback(0);
  if (!listener) throw std::runtime_error("no loopback listener");
  // The port comes from a listener that is released on return, so nothing listens there
  // afterwards.
  return local_port(listener.value().get()).value();  // closed when the listener goes
}

AppHandle make_app(const WindowHandle& window) {
  auto app = std::make_shared<App>();
  Durations& d = app->durations;
  d.ready_poll = 25ms;
  d.ready_limit = 20'000ms;
  d.probe_connect_limit = 200ms;
  d.probe_receive_limit = 500ms;
  d.watch_interval = 50ms;
  d.auto_restart_window = 120'000ms;
  d.installer_refresh = 50ms;
  d.desktop_mode_check_limit = 10'000ms;
  app->settings.uv_installer_url = "http://127.0.0.1:9/uv-installer.sh";
  app->settings.uv_installer_sha256 = std::string(64, '0');
  app->settings.manual_install_command = "curl -LsSf https://example.invalid/install.sh | sh";
  // Registered as the main window only when a window is given.
  if (window) app->register_window(MAIN_WINDOW_LABEL, window);
  return app;
}

pid_t crash_engine(App& app) {
  auto pid = live_child(app);
  // A missing engine is recorded as a test failure but does not abort; -1 is returned.
  EXPECT_TRUE(pid.has_value());
  if (!pid) return -1;
  ::kill(*pid, SIGKILL);
  return *pid;
}

EngineThread::~EngineThread() {
  if (!thread_.joinable()) return;
  // With an App, the running engine is ended before joining; otherwise the join waits for the body
  // to return on its own.
  if (app_) {
    end_engine(*app_, *this);
  } else {
    thread_.join();
  }
}

bool EngineThread::wait_done(std::chrono::milliseconds limit) const {
  return wait_until([this] { return done(); }, limit);
}

bool EngineThread::join_within(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  // Polls every 5 ms; on a timeout the thread stays joinable, so a later call or the destructor
  // can still end it.
  if (!wait_until([this] { return done(); }, limit, 5ms)) return false;
  thread_.join();
  return true;
}

void end_engine(App& app, EngineThread& thread) {
  // Supersedes again on each attempt because a restart may have started a new engine since the
  // last one; at most 100 tries of 500 ms.
  for (int attempt = 0; attempt < 100; ++attempt) {
    supersede_engine(app);
    if (thread.join_within(500ms)) return;
  }
  ADD_FAILURE() << "engine thread did not end";
}

EngineThread provisioning_pass(WindowHandle window, AppHandle app) {
  // The App is passed so that dropping the thread ends the engine the pass started.
  return EngineThread([window, app] { ensure_engine(window, app); }, app);
}

namespace {

std::vector<pid_t> recorded_engine_pids(const std::string& record_file, const std::string& word) {
  std::vector<pid_t> pids;
  static const std::regex pid_field("\"pid\": (\\d+)");
  // Takes the first "pid": N field from each line containing the quoted word, such as "--port";
  // matching lines without a pid are skipped.
  for (const auto& line : read_lines(record_file)) {
    if (line.find("\"" + word + "\"") == std::string::npos) continue;
    std::smatch m;
    if (std::regex_search(line, m, pid_field)) pids.push_back(std::stoi(m[1]));
  }
  return pids;
}

// True when the process is still a child of this one (so its pid cannot have been reused).
bool is_own_child(pid_t pid) { return parent_of(pid) == ::getpid(); }

}  // namespace

void kill_recorded_engines(const std::string& record_file) {
  for (pid_t pid : recorded_engine_pids(record_file, "--port")) {
    // Only processes whose parent is still this process are killed, so a pid reused by another
    // process is left alone; each killed child is then reaped.
    if (!is_own_child(pid)) continue;
    ::kill(pid, SIGKILL);
    (void)wait_blocking(pid);
  }
}

size_t count_engine_runs(const std::string& record_file, const std::string& word) {
  // Counts pids, so a matching line with no pid field is not counted.
  return recorded_engine_pids(record_file, word).size();
}

}  // namespace zelkor::testing
