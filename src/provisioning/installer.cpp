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
void stop_in_background(Child child) {
  try {
    std::thread([child = std::move(child)]() mutable { child.stop(); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the killed group stays unreaped; nothing else depends on it.
    (void)child.release();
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
  Child child = std::move(spawned.value().child);
  spawn_output_collector(std::move(spawned.value().out), progress.lines);
  spawn_output_collector(std::move(spawned.value().err), progress.lines);

  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  for (;;) {
    show_progress(progress);
    auto waited = child.peek_exit();
    if (!waited) return UserError(format_text(text::ERROR_INSTALLER_WAIT, {waited.error().text()}));
    if (waited.value()) {
      status = *waited.value();
      break;
    }
    if (std::chrono::steady_clock::now() - start > durations.installer_limit) {
      child.kill();
      stop_in_background(std::move(child));
      return UserError(std::string(text::ERROR_INSTALLER_TIMEOUT));
    }
    // The end of the installer cuts the refresh short.
    (void)child.wait_exit_for(durations.installer_refresh);
  }
  // Collects the installer and ends whatever it left running in its group.
  child.stop();
  if (exited_successfully(status)) return {};
  return UserError(format_text(text::ERROR_INSTALLER_EXIT, {exit_status_text(status)}));
}

}  // namespace zelkor
