#include <sys/wait.h>

#include <string>

#include "posix/platform.h"
#include "posix/process.h"

namespace zelkor {

std::string exit_status_text(int raw) {
  if (WIFEXITED(raw)) return "exit status: " + std::to_string(WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) {
    int sig = WTERMSIG(raw);
    std::string text = "signal: " + std::to_string(sig);
    if (sig >= 1 && sig <= 31) text += " (" + platform::signal_name(sig) + ")";
    if (WCOREDUMP(raw)) text += " (core dumped)";
    return text;
  }
  // Stopped or continued children are not reported by the waits used here.
  return "exit status: unknown (" + std::to_string(raw) + ")";
}

bool exited_successfully(int raw) { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

}  // namespace zelkor
