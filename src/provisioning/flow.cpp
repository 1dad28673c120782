#include "provisioning/flow.h"

#include <glib.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/discovery.h"
#include "core/settings.h"
#include "page/display.h"
#include "page/texts.h"
#include "posix/child_groups.h"
#include "posix/error.h"
#include "posix/files.h"
#include "posix/thread.h"
#include "provisioning/install_gate.h"
#include "provisioning/installer.h"
#include "provisioning/sha256.h"
#include "supervision/launch.h"

namespace zelkor {

namespace {

constexpr const char* UV_INSTALLER_FILE_NAME = "uv-installer.sh";
constexpr size_t UV_INSTALLER_MAX_BYTES = 4 * 1024 * 1024;  // the real script is under 100 KB

// The canonical path of the developer checkout named by SKYLOOM_ENGINE_REPO, when usable.
std::optional<std::string> developer_checkout() {
  auto raw = env_var("SKYLOOM_ENGINE_REPO");
  if (!raw) return std::nullopt;
  char* resolved = ::realpath(raw->c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string canonical(resolved);
  ::free(resolved);
  const std::string marker =
      canonical == "/" ? "/pyproject.toml" : canonical + "/pyproject.toml";
  if (!path_exists(marker)) return std::nullopt;
  return canonical;
}

// An installed engine is kept when it has the desktop mode and is not older than the pin.
bool check_engine(const std::string& engine, const App& app) {
  if (!supports_desktop_mode(engine, app.durations)) return false;
  auto version = installed_engine_version();
  return !version ||
         compare_versions(parse_version(*version), parse_version(PINNED_ENGINE_VERSION)) >= 0;
}

// The early check's answer, for the first pass that asks about the same engine.
struct EarlyCheck {
  std::string engine;  // what the early look found
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  bool current = false;
};

struct EarlyChecks {
  std::mutex mutex;
  std::shared_ptr<EarlyCheck> pending;  // not yet taken by a pass
};

EarlyChecks& early_checks() {
  static EarlyChecks* checks = new EarlyChecks;  // never destroyed: its thread may outlive main
  return *checks;
}

bool engine_is_current(const std::string& engine, const App& app) {
  std::shared_ptr<EarlyCheck> early;
  {
    // Taken by the first pass only: a later one checks afresh, as an install may have
    // changed the engine since.
    std::lock_guard lock(early_checks().mutex);
    early = std::exchange(early_checks().pending, nullptr);
  }
  if (early && early->engine == engine) {
    std::unique_lock lock(early->mutex);
    // Bounded by the check's own limit, which the early thread keeps.
    early->done_changed.wait(lock, [&] { return early->done; });
    return early->current;
  }
  return check_engine(engine, app);
}

void remove_download_dir(const std::string& dir) {
  ::unlink((dir + "/" + UV_INSTALLER_FILE_NAME).c_str());
  ::rmdir(dir.c_str());
}

// The download directories that exist now, for the exit path: it ends the process without
// running the destructors of the threads that own them.
struct LiveDownloads {
  std::mutex mutex;
  std::set<std::string> dirs;
  bool ended = false;
};

LiveDownloads& live_downloads() {
  static LiveDownloads instance;
  return instance;
}

// A private directory for the downloaded uv installer; removed with the file when done.
class DownloadDir {
 public:
  static Result<DownloadDir> create() {
    const auto tmp = env_var("TMPDIR");
    std::string templ = (tmp && !tmp->empty() ? *tmp : std::string("/tmp")) + "/zelkor-uv-XXXXXX";
    LiveDownloads& live = live_downloads();
    std::lock_guard lock(live.mutex);
    if (live.ended) return SysError{"mkdtemp", ECANCELED};
    if (!::mkdtemp(templ.data())) return last_error("mkdtemp");
    live.dirs.insert(templ);
    // A launcher killed outright leaves the removal to the guardian.
    guard_directory(templ);
    return DownloadDir(std::move(templ));
  }
  DownloadDir(DownloadDir&& other) noexcept : dir_(std::exchange(other.dir_, std::string())) {}
  DownloadDir(const DownloadDir&) = delete;
  DownloadDir& operator=(const DownloadDir&) = delete;
  ~DownloadDir() { remove(); }

  std::string file() const { return dir_ + "/" + UV_INSTALLER_FILE_NAME; }
  void remove() {
    if (dir_.empty()) return;
    LiveDownloads& live = live_downloads();
    std::lock_guard lock(live.mutex);
    if (live.dirs.erase(dir_)) {
      remove_download_dir(dir_);
      unguard_directory(dir_);
    }
    dir_.clear();
  }

 private:
  explicit DownloadDir(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

// Downloads the uv installer, checks its digest and runs it.
Result<void, UserError> install_uv(InstallProgress& progress, const App& app) {
  auto dir = DownloadDir::create();
  if (!dir) return UserError(dir.error().text());
  const std::string file = dir.value().file();

  Command download;
  download.program = "curl";
  download.args = {"-LsSf", "-o", file, app.settings.uv_installer_url};
  if (auto downloaded = run_installer(progress, std::move(download), app.durations); !downloaded) {
    return downloaded;
  }

  // Read once: the bytes that are checked are the bytes that run, whatever happens to the file.
  auto script = read_small_regular_file(file, UV_INSTALLER_MAX_BYTES);
  dir.value().remove();
  if (!script || g_ascii_strcasecmp(sha256_hex(script.value()).c_str(),
                                    app.settings.uv_installer_sha256.c_str()) != 0) {
    return UserError(std::string(text::CHECKSUM_MISMATCH));
  }
  // A sealed memory file as sh's input, the installer's own "curl | sh" form: nothing can
  // change it after the check, and no writer thread can be left blocked on it.
  auto sealed = sealed_memory_file(UV_INSTALLER_FILE_NAME, script.value());
  if (!sealed) return UserError(sealed.error().text());
  Command run;
  run.program = "sh";
  run.args = {"-s"};
  run.in_fd = sealed.value().get();
  return run_installer(progress, std::move(run), app.durations);
}

Command uv_tool_install(const std::string& uv, std::string requirement) {
  Command command;
  command.program = uv;
  command.args = {"tool", "install", "--force", std::move(requirement)};
  return command;
}

// Installs (or upgrades) the engine; the installed engine's path.
Result<std::string, UserError> install_engine(const WindowHandle& window, const App& app,
                                              bool upgrade) {
  InstallProgress progress{
      window, std::string(upgrade ? text::PROGRESS_UPGRADE_ENGINE : text::PROGRESS_INSTALL_ENGINE)};
  show_progress(progress);

  auto uv = find_uv();
  if (!uv) {
    progress.message = text::PROGRESS_INSTALL_UV;
    show_progress(progress);
    if (auto installed = install_uv(progress, app); !installed) {
      return UserError(format_text(text::ERROR_UV_INSTALL, {installed.error().text()}));
    }
    uv = find_uv();
    if (!uv) return UserError(std::string(text::ERROR_UV_NOT_FOUND));
  }

  progress.message = format_text(text::PROGRESS_INSTALL_PINNED, {PINNED_ENGINE_VERSION});
  show_progress(progress);
  const std::string pinned = format_text("skyloom=={}", {PINNED_ENGINE_VERSION});
  if (!run_installer(progress, uv_tool_install(*uv, pinned), app.durations)) {
    // The pinned install's own error is dropped: the latest version is tried instead.
    progress.message = text::PROGRESS_FALLBACK;
    show_progress(progress);
    if (auto latest = run_installer(progress, uv_tool_install(*uv, "skyloom"), app.durations);
        !latest) {
      return UserError(format_text(text::ERROR_ENGINE_INSTALL, {latest.error().text()}));
    }
  }

  auto engine = find_engine();
  if (!engine) return UserError(std::string(text::ERROR_ENGINE_NOT_FOUND));
  if (!supports_desktop_mode(*engine, app.durations)) {
    return UserError(std::string(text::ERROR_NO_DESKTOP_MODE));
  }
  progress.message = text::PROGRESS_ENGINE_READY;
  show_progress(progress);
  return std::move(*engine);
}

void show_failure(const WindowHandle& window, const App& app, std::string_view message) {
  if (!window) return;
  // A restart's overlay would otherwise cover the failure for good.
  remove_overlay(*window);
  show_install_failure(*window, message, app.settings.manual_install_command);
}

}  // namespace

void remove_installer_downloads() {
  LiveDownloads& live = live_downloads();
  std::lock_guard lock(live.mutex);
  live.ended = true;
  for (const auto& dir : live.dirs) remove_download_dir(dir);
  live.dirs.clear();
}

void start_early_engine_check(const AppHandle& app) {
  if (developer_checkout()) return;
  auto found = find_engine();
  if (!found) return;
  auto early = std::make_shared<EarlyCheck>();
  early->engine = std::move(*found);
  {
    std::lock_guard lock(early_checks().mutex);
    early_checks().pending = early;
  }
  spawn_thread([app, early] {
    bool current = check_engine(early->engine, *app);
    {
      std::lock_guard lock(early->mutex);
      early->current = current;
      early->done = true;
    }
    early->done_changed.notify_all();
  });
}

void ensure_engine(WindowHandle window, AppHandle app) {
  for (;;) {
    // One pass decides at a time, from the first look to the start: a pass that overlapped
    // (a restart while the first pass checks or installs) would start a second engine.
    switch (enter_install_gate()) {
      case InstallGateEntry::entered:
        break;
      case InstallGateEntry::retry:
        continue;  // the other pass failed; its installs may still have changed what is found
      case InstallGateEntry::handed_over:
        return;  // the other pass is starting an engine
    }
    InstallGateHold hold;

    if (auto checkout = developer_checkout()) {
      // start_engine keeps this thread for the engine's whole life: waiting passes go on now.
      hold.leave(true);
      start_engine(std::move(window), std::move(app),
                   EngineTarget{EngineTarget::Kind::repository, std::move(*checkout)},
                   std::nullopt);
      return;
    }

    auto found = find_engine();
    if (found && engine_is_current(*found, *app)) {
      hold.leave(true);
      start_engine(std::move(window), std::move(app),
                   EngineTarget{EngineTarget::Kind::executable, std::move(*found)}, std::nullopt);
      return;
    }

    auto installed = install_engine(window, *app, found.has_value());
    if (!installed) {
      show_failure(window, *app, installed.error().text());
      return;
    }
    hold.leave(true);
    start_engine(std::move(window), std::move(app),
                 EngineTarget{EngineTarget::Kind::executable, std::move(installed.value())},
                 std::nullopt);
    return;
  }
}

}  // namespace zelkor
