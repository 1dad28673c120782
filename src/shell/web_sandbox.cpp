/*
 * Runs bubblewrap once, at construction, with the namespaces and system-call filter the page
 * sandbox needs, and later reads its exit as the answer. The constructor checks that both tools
 * are executable. It seals an allow-everything filter in a memory file, which becomes bwrap's
 * standard input. It then spawns bwrap with stderr piped. Any failure before the spawn goes into
 * refusal_, and no child is kept. refusal() waits a bounded time for that child and turns a failed
 * exit into the first line bwrap wrote. launcher_sandbox_probe holds one probe, constructed on
 * first use.
 */
#include "shell/web_sandbox.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <unistd.h>

#include "posix/files.h"

namespace zelkor {

namespace {

// Bound on how much of the probe's error output is read; only its first line is kept.
constexpr size_t REASON_BYTES = 512;

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// The first line of what the probe wrote, trimmed; the probe has ended, so nothing blocks.
std::string first_line(const Fd& err) {
  if (!err.valid()) return {};
  pollfd p{err.get(), POLLIN, 0};
  // Zero timeout: an empty pipe gives an empty reason instead of blocking, and a single read means
  // text past 512 bytes is ignored.
  if (::poll(&p, 1, 0) <= 0) return {};
  char buffer[REASON_BYTES];
  ssize_t n = ::read(err.get(), buffer, sizeof buffer);
  if (n <= 0) return {};
  std::string text(buffer, static_cast<size_t>(n));
  // Without a newline, find returns npos, so substr keeps the whole text.
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

SandboxProbe::SandboxProbe(SandboxTools tools) : tools_(std::move(tools)) {
  // The proxy is not run by the probe, but a missing one is reported as a refusal all the same.
  for (const std::string* tool : {&tools_.bwrap, &tools_.dbus_proxy}) {
    if (!executable(*tool)) {
      refusal_ = *tool + " is missing";
      return;
    }
  }
  // A filter that allows everything: the point is whether bubblewrap may install one.
  const sock_filter allow{BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW};
  auto filter = sealed_memory_file(
      "sandbox-probe-filter",
      std::string_view(reinterpret_cast<const char*>(&allow), sizeof allow));
  if (!filter) {
    refusal_ = "cannot prepare the probe: " + filter.error().text();
    return;
  }
  Command command{tools_.bwrap,
                  {"--unshare-pid", "--unshare-net", "--unshare-uts", "--unshare-ipc",
                   "--die-with-parent", "--ro-bind", "/", "/", "--seccomp", "0", "--", "/bin/true"}};
  // The sealed filter is bwrap's descriptor 0, which is what "--seccomp 0" reads the filter from.
  command.in_fd = filter.value().get();
  command.out = Stdio::null;
  command.err = Stdio::pipe;
  auto spawned = spawn(command);
  if (!spawned) {
    refusal_ = tools_.bwrap + ": " + spawned.error().text();
    return;
  }
  child_ = std::move(spawned.value().child);
  err_ = std::move(spawned.value().err);
}

std::string SandboxProbe::refusal(std::chrono::milliseconds limit) {
  if (!child_) return refusal_;
  if (!child_.wait_exit_for(limit)) {
    child_.stop();
    return refusal_ = tools_.bwrap + " did not answer";
  }
  auto status = child_.wait();
  if (status && exited_successfully(status.value())) return refusal_ = {};
  std::string why = first_line(err_);
  // With nothing on stderr, the reason falls back to the exit status, or to just the tool name and
  // a colon when wait failed.
  if (why.empty()) why = tools_.bwrap + ": " + (status ? exit_status_text(status.value()) : "");
  return refusal_ = why;
}

SandboxProbe& launcher_sandbox_probe() {
  static SandboxProbe probe;
  return probe;
}

}  // namespace zelkor
