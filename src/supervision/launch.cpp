#include "supervision/launch.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "build_info.h"
#include "page/display.h"
#include "page/scripts.h"
#include "page/texts.h"
#include "posix/files.h"
#include "posix/net.h"
#include "core/discovery.h"
#include "core/output_lines.h"
#include "supervision/probe.h"
#include "supervision/restart_steps.h"
#include "supervision/supervisor.h"
#include "core/utf8.h"

namespace zelkor {

namespace {

constexpr const char* PORT_FILE_NAME = "engine-port";
constexpr size_t PORT_FILE_MAX_BYTES = 64;  // a port with generous white space around it
constexpr uint16_t FIRST_PREFERRED_PORT = 8792;
constexpr uint16_t LAST_PREFERRED_PORT = 8799;

// HOME when set and not empty, else the user database entry.
std::optional<std::string> user_home() {
  if (auto home = env_var("HOME"); home && !home->empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

std::optional<std::string> app_data_dir() {
#ifdef __APPLE__
  auto home = user_home();
  if (!home) return std::nullopt;
  return *home + "/Library/Application Support/" + APP_IDENTIFIER;
#else
  if (auto xdg = env_var("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return *xdg + "/" + APP_IDENTIFIER;
  }
  auto home = user_home();
  if (!home) return std::nullopt;
  return *home + "/.local/share/" + APP_IDENTIFIER;
#endif
}

std::optional<std::string> port_file_path() {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  return *dir + "/" + PORT_FILE_NAME;
}

std::optional<uint16_t> parse_port(std::string_view text) {
  text = trim_whitespace(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Digits only: from_chars alone would take a sign of its own.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  uint16_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool port_is_free(uint16_t port) { return listen_loopback(port).ok(); }

uint16_t choose_port() {
  auto path = port_file_path();
  uint16_t remembered = 0;  // none
  if (path) {
    // Whatever sits at the path (a link, a FIFO, a device, a huge file) only costs the
    // remembered port.
    auto content = read_small_regular_file(*path, PORT_FILE_MAX_BYTES);
    if (content && is_valid_utf8(content.value())) {
      // Port 0 would hand the engine a port nobody can probe; it counts as no remembered port.
      remembered = parse_port(content.value()).value_or(0);
    }
  }
  std::optional<uint16_t> port;
  if (remembered != 0 && port_is_free(remembered)) port = remembered;
  for (uint32_t p = FIRST_PREFERRED_PORT; !port && p <= LAST_PREFERRED_PORT; ++p) {
    if (port_is_free(static_cast<uint16_t>(p))) port = static_cast<uint16_t>(p);
  }
  if (!port) {
    port = FIRST_PREFERRED_PORT;
    if (auto listener = listen_loopback(0)) {
      if (auto assigned = local_port(listener.value().get())) port = assigned.value();
    }
  }
  // A remembered port that is only busy for now (a second launch beside the first) is kept:
  // the page's stored data belongs to its origin, port included.
  if (path && remembered == 0) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(*path).parent_path(), ec);
    // A port file that cannot be written only costs the remembered port next time.
    if (!ec) (void)replace_file(*path, std::to_string(*port), 0666);
  }
  return *port;
}

Command build_engine_command(const EngineTarget& target, uint16_t port) {
  Command command;
  if (target.kind == EngineTarget::Kind::repository) {
    command.program = find_uv().value_or("uv");
    command.args = {"run", "zelkor"};
    command.cwd = target.path;
  } else {
    command.program = target.path;
  }
  for (std::string arg : {std::string("web"), std::string("--port"), std::to_string(port),
                          std::string("--parent-pid"), std::to_string(::getpid()),
                          std::string("--no-browser")}) {
    command.args.push_back(std::move(arg));
  }
  command.env = {{"PYTHONUTF8", "1"}};
  command.in = Stdio::inherit;
  command.out = Stdio::null;
  command.err = Stdio::pipe;
  return command;
}

namespace {

// One start that became ready: its generation and its captured error output.
struct ReadyStart {
  uint64_t generation;
  SharedOutputLines lines;
};

// Records the target, spawns the engine and waits for it; navigates once it is ready.
// Failures are shown in the page and end in nullopt.
std::optional<ReadyStart> start_until_ready(Window& window, App& app, const EngineTarget& target,
                                            const std::optional<std::string>& return_path) {
  Engine& engine = app.engine;
  engine.record_target(target);
  uint16_t port = choose_port();
  engine.record_port(port);

  auto spawned = spawn(build_engine_command(target, port));
  if (!spawned) {
    show_overlay(window, format_text(text::OVERLAY_START_FAILED, {spawned.error().text()}), true);
    return std::nullopt;
  }
  auto lines = std::make_shared<OutputLines>();
  spawn_output_collector(std::move(spawned.value().err), lines);
  const uint64_t generation = engine.record_child(std::move(spawned.value().child));

  // The status check comes before each probe so that an early exit is reported at once.
  const Durations& durations = app.durations;
  auto wait_began = std::chrono::steady_clock::now();
  for (;;) {
    // A restart or a newer start has taken over (and stopped this engine); it reports for
    // itself. Asked again after a stopped status: the restart moved the generation on first.
    if (engine.generation() != generation) return std::nullopt;
    EngineStatus status = engine.status();
    if (status.state != EngineStatus::State::running) {
      if (engine.generation() != generation) return std::nullopt;
      std::string_view what =
          status.state == EngineStatus::State::exited ? status.text : text::STATUS_STOPPED;
      // The last words of a dying engine may still be in the pipe.
      std::string tail = drained_tail(*lines, durations.output_drain_limit);
      show_overlay(window, format_text(text::OVERLAY_EXITED_EARLY, {what, trim_whitespace(tail)}),
                   true);
      return std::nullopt;
    }
    if (probe_engine(port, durations.probe_connect_limit, durations.probe_receive_limit)) break;
    if (std::chrono::steady_clock::now() - wait_began >= durations.ready_limit) {
      std::string tail = output_tail(*lines);
      show_overlay(window,
                   format_text(text::OVERLAY_NOT_READY,
                               {std::to_string(port), trim_whitespace(tail)}),
                   true);
      return std::nullopt;
    }
    std::this_thread::sleep_for(durations.ready_poll);
  }

  std::string_view path = return_path ? std::string_view(*return_path) : DEFAULT_RETURN_PATH;
  window.eval_script(navigation_script(port, path));
  return ReadyStart{generation, std::move(lines)};
}

}  // namespace

void start_engine(WindowHandle window, AppHandle app, EngineTarget target,
                  std::optional<std::string> return_path) {
  // Each automatic restart continues this loop, so a long run of them does not nest calls.
  for (;;) {
    auto ready = start_until_ready(*window, *app, target, return_path);
    if (!ready) return;
    auto message = watch_engine(*window, *app, ready->generation, *ready->lines);
    if (!message) return;
    auto plan = supervision_steps::stop_for_restart(*window, *app, *message);
    // The target recorded by this start is still there: restarts never clear it.
    if (!plan || !plan->target) return;
    target = std::move(*plan->target);
    return_path = std::move(plan->return_path);
  }
}

}  // namespace zelkor
