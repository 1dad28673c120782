/*
 * Test helpers: a Window double that records scripts under a mutex and wakes waiters through a
 * condition variable, and scoped guards for a temp directory, an environment variable and an flock
 * lock shared between processes. Free functions poll conditions, read /proc for process state,
 * parent and open descriptors, read and write files, and write a briefly free loopback port to the
 * launcher's port file.
 */
#include "support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "posix/fd.h"
#include "posix/net.h"
#include "posix/process.h"
#include "supervision/launch.h"

namespace zelkor::testing {

void RecordingWindow::eval_script(std::string script) {
  {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
  }
  // The lock is released before notifying, and notify_all lets every waiter re-scan the recorded
  // scripts.
  changed_.notify_all();
}

std::optional<std::string> RecordingWindow::current_url() {
  std::lock_guard lock(mutex_);
  return url_;
}

void RecordingWindow::set_url(std::optional<std::string> url) {
  std::lock_guard lock(mutex_);
  url_ = std::move(url);
}

std::vector<std::string> RecordingWindow::scripts() {
  std::lock_guard lock(mutex_);
  return scripts_;
}

std::optional<std::string> RecordingWindow::wait_for_script(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  // The predicate re-scans every recorded script, so a script posted before the call also matches,
  // and the earliest match in posting order wins. On timeout `found` stays nullopt unless the
  // final check finds a match.
  changed_.wait_for(lock, limit, [&] {
    for (const auto& s : scripts_) {
      if (match(s)) {
        found = s;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<std::string> RecordingWindow::wait_for_text(const std::string& needle,
                                                          std::chrono::milliseconds limit) {
  return wait_for_script([&](const std::string& s) { return s.find(needle) != std::string::npos; },
                         limit);
}

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR falls back to /tmp. mkdtemp rewrites the XXXXXX in place, which is why it gets
  // templ.data().
  std::string templ = std::string(base && *base ? base : "/tmp") + "/zelkor-test-XXXXXX";
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied before setenv or unsetenv, which may invalidate the pointer getenv
  // returned.
  if (const char* old = getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

CrossProcessLock::CrossProcessLock(const std::string& name) {
  std::string path = "/tmp/zelkor-" + name + ".lock";
  // The same name maps to the same file in every process. If open fails, no lock is taken and
  // nothing blocks. The lock is dropped when the destructor closes the descriptor.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

CrossProcessLock::~CrossProcessLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // `done` is checked before the deadline, so it runs at least once even with a zero limit, and
    // again after each sleep.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

std::vector<int> open_fds() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return fds;
  // The directory stream's own descriptor shows up in the listing and is left out of the result.
  int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    // Skips "." and "..".
    if (e->d_name[0] == '.') continue;
    int fd = atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  closedir(dir);
  return fds;
}

std::string source_dir() { return ZELKOR_SOURCE_DIR; }
std::string binary_dir() { return ZELKOR_BINARY_DIR; }
std::optional<std::string> read_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      // A read interrupted by a signal is retried. Any other error discards what was read so far.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

char process_state(pid_t pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  // The command name in parentheses may hold anything; the state follows its last ')'.
  const size_t close = stat->rfind(')');
  // For "7 (a) b) S 1", the last ')' is at index 7, so the state 'S' is at index 9. The size check
  // covers a truncated line.
  return close != std::string::npos && close + 2 < stat->size() ? (*stat)[close + 2] : 0;
}

pid_t parent_of(pid_t pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat ? stat->rfind(')') : std::string::npos;
  if (close == std::string::npos) return -1;
  // The stream skips whitespace, reads the one-letter state, then the parent pid. If parsing
  // fails, the pid stays -1.
  std::istringstream rest(stat->substr(close + 1));
  char state = 0;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

bool process_running(pid_t pid) {
  const char state = process_state(pid);
  return state != 0 && state != 'Z';
}

// Signal 0 only probes. A zombie still exists, so it is not gone, and EPERM also counts as
// present.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::string fixture(const std::string& name) { return source_dir() + "/tests/fixtures/" + name; }

uint16_t remember_free_port() {
  uint16_t port = 0;
  {
    // Port 0 lets the kernel choose. The listener closes at the end of the block, freeing the
    // port, though another process may take it before the engine does.
    auto listener = listen_loopback(0);
    if (!listener) throw std::runtime_error("no loopback listener: " + listener.error().text());
    port = local_port(listener.value().get()).value();
  }
  auto path = port_file_path();
  if (!path) throw std::runtime_error("no port file path");
  write_text(*path, std::to_string(port));
  return port;
}

void supersede_engine(App& app) {
  app.engine.supersede();
  app.engine.kill_and_reap();
}

void write_text(const std::string& path, const std::string& text, bool executable) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  if (executable) chmod(path.c_str(), 0755);
}

}  // namespace zelkor::testing
