#pragma once

#include <memory>
#include <string>

#include "page/window.h"
#include "posix/error.h"
#include "posix/process.h"
#include "core/durations.h"
#include "core/output_lines.h"

namespace zelkor {

// Progress of one provisioning pass: the window, the current message, and the output of all
// installer commands of the pass.
struct InstallProgress {
  WindowHandle window;
  std::string message;
  SharedOutputLines lines = std::make_shared<OutputLines>();
};

// Shows the message, an empty line and the newest eight output lines in the status line.
void show_progress(InstallProgress& progress);
// Runs one installer command with captured output and live progress; a failure carries the
// text to show.
Result<void, UserError> run_installer(InstallProgress& progress, Command command,
                                         const Durations& durations);

}  // namespace zelkor
