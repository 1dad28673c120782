#include "provisioning/installer.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "page/display.h"
#include "page/texts.h"

namespace zelkor {

namespace {

constexpr size_t PROGRESS_LINES = 8;

// Collects a group killed after the limit so that it does not stay a zombie; the runner
// itself does not wait for it.
void reap_in_background(pid_t pgid) {
  try {
    std::thread([pgid] { reap_group(pgid); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the killed group stays unreaped; nothing else depends on it.
  }
}

}  // namespace

void show_progress(InstallProgress& progress) {
  if (!progress.window) return;
  const OutputLines& list = *progress.lines;
  // Held until the script is queued, so a display never mixes two states of the list.
  std::lock_guard lock(list.mutex);
  const std::string text = progress.message + "\n\n" + join_last_lines(list.lines, PROGRESS_LINES);
  show_status_text(*progress.window, text);
}

Result<void, UserError> run_installer(InstallProgress& progress, Command command,
                                         const Durations& durations) {
  command.out = Stdio::pipe;
  command.err = Stdio::pipe;
  command.in = Stdio::inherit;
  auto spawned = spawn(command);
  if (!spawned) {
    return UserError(format_text(text::ERROR_INSTALLER_START, {spawned.error().text()}));
  }
  const pid_t pid = spawned.value().pid;
  spawn_output_collector(std::move(spawned.value().out), progress.lines);
  spawn_output_collector(std::move(spawned.value().err), progress.lines);

  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  for (;;) {
    show_progress(progress);
    auto waited = peek_exit(pid);
    if (!waited) return UserError(format_text(text::ERROR_INSTALLER_WAIT, {waited.error().text()}));
    if (waited.value()) {
      status = *waited.value();
      break;
    }
    if (std::chrono::steady_clock::now() - start > durations.installer_limit) {
      kill_group(pid);
      reap_in_background(pid);
      return UserError(std::string(text::ERROR_INSTALLER_TIMEOUT));
    }
    std::this_thread::sleep_for(durations.installer_refresh);
  }
  // Collects the installer and ends whatever it left running in its group.
  stop_group(pid);
  if (exited_successfully(status)) return {};
  return UserError(format_text(text::ERROR_INSTALLER_EXIT, {exit_status_text(status)}));
}

}  // namespace zelkor
