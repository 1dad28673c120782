#pragma once

#include <chrono>
#include <string>

#include "posix/process.h"

namespace zelkor {

// The programs WebKit runs for its page-process sandbox, at the fixed paths it was built with.
struct SandboxTools {
  std::string bwrap = "/usr/bin/bwrap";
  std::string dbus_proxy = "/usr/bin/xdg-dbus-proxy";
};

// Whether this machine can run the page process in WebKit's sandbox. Once the sandbox is on,
// WebKit has no way back: a bubblewrap that fails leaves the page process dead on arrival and
// the window blank. So bubblewrap itself is asked first, for what WebKit will ask of it (its
// namespaces and a system-call filter), and its exit is the answer. Started early, so the
// answer is there by the time the first view is made.
class SandboxProbe {
 public:
  explicit SandboxProbe(SandboxTools tools = {});
  // Waits at most `limit` for the answer. Empty when the sandbox can run; otherwise why not,
  // in one line. A probe still running at the limit is ended and counts as a refusal.
  std::string refusal(std::chrono::milliseconds limit);

 private:
  SandboxTools tools_;
  Child child_;
  Fd err_;
  std::string refusal_;  // set when the probe could not even start
};

// The launcher's one probe: started by the first call, so an early call overlaps it with the
// toolkit's start. Main thread.
SandboxProbe& launcher_sandbox_probe();

}  // namespace zelkor
