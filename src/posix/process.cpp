#include "posix/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "posix/child_groups.h"
#include "posix/platform.h"
#include "posix/poll_until.h"

extern char** environ;

namespace zelkor {

namespace {

// The inherited environment with the command's variables added or replaced.
std::vector<std::string> child_environment(const Command& command) {
  std::map<std::string, std::string> overrides(command.env.begin(), command.env.end());
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos && overrides.count(entry.substr(0, eq))) continue;
    out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : command.env) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

class SpawnFileActions {
 public:
  SpawnFileActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace

Result<Spawned> spawn(const Command& command, Child::OnDrop on_drop) {
  SpawnFileActions actions;
  Spawned spawned;
  Fd child_ends[3];  // write ends (or read end for stdin) the child receives; closed here after

  const Stdio modes[3] = {command.in, command.out, command.err};
  for (int target = 0; target < 3; ++target) {
    int rc = 0;
    if (target == 0 && command.in_fd >= 0) {
      rc = posix_spawn_file_actions_adddup2(actions.get(), command.in_fd, 0);
    } else if (modes[target] == Stdio::null) {
      rc = posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                            target == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (modes[target] == Stdio::pipe) {
      auto pipe = make_pipe();
      if (!pipe) return pipe.error();
      auto& [read_end, write_end] = pipe.value();
      if (target == 0) {
        child_ends[0] = std::move(read_end);
        write_end.reset();  // no caller writes to a child's stdin here
      } else {
        child_ends[target] = std::move(write_end);
        (target == 1 ? spawned.out : spawned.err) = std::move(read_end);
      }
      rc = posix_spawn_file_actions_adddup2(actions.get(), child_ends[target].get(), target);
    }
    if (rc != 0) return SysError{"spawn file actions", rc};
  }
  if (command.cwd) {
    int rc = platform::spawn_chdir(actions.get(), command.cwd->c_str());
    if (rc != 0) return SysError{"spawn chdir", rc};
  }
  // Descriptors opened by libraries without close-on-exec must not reach the child either.
  if (int rc = platform::spawn_close_from(actions.get(), 3); rc != 0) {
    return SysError{"spawn closefrom", rc};
  }

  SpawnAttr attr;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);
  posix_spawnattr_setpgroup(attr.get(), 0);
  posix_spawnattr_setflags(attr.get(),
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_strings;
  argv_strings.push_back(command.program);
  argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_strings = child_environment(command);
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<char*> envp = c_strings(env_strings);

  auto pid = start_listed_group([&](pid_t* out) {
    return posix_spawnp(out, command.program.c_str(), actions.get(), attr.get(), argv.data(),
                        envp.data());
  });
  if (!pid) return SysError{pid.error().step + " " + command.program, pid.error().code};
  spawned.child = Child(pid.value(), on_drop);
  return spawned;
}

namespace {

// Collects an ended child. Its group leaves the list first, while the zombie still reserves
// the number, so the exit path and the guardian never kill a number handed on to a stranger.
Result<int> collect(pid_t pid) {
  unlist_group(pid);
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid, &status, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return last_error("waitpid");
  return status;
}

// The raw wait status once the child has ended, nullopt while it runs; the ended child is left
// to be collected: its zombie keeps the group's number from a stranger.
Result<std::optional<int>> peek_exit(pid_t pid) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return last_error("waitid");
  if (info.si_pid == 0) return std::optional<int>();
  // Rebuilt as the raw status that waitpid would report, for exit_status_text.
  int raw = 0;
  if (info.si_code == CLD_EXITED) {
    raw = (info.si_status & 0xff) << 8;
  } else {
    raw = (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
  }
  return std::optional<int>(raw);
}

// SIGKILL to the whole group, which is then unlisted.
void kill_group(pid_t pgid) {
  if (pgid <= 0) return;
  ::kill(-pgid, SIGKILL);
  unlist_group(pgid);
}

// After kill_group: collects every member of the group that is the launcher's child (orphans
// included once the launcher adopts them). Blocks only while the SIGKILLed members die.
void reap_group(pid_t pgid) {
  if (pgid <= 0) return;
  for (;;) {
    pid_t rc = ::waitpid(-pgid, nullptr, 0);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return;  // ECHILD: nothing of ours is left in the group
  }
}

void stop_group(pid_t pgid) {
  kill_group(pgid);
  reap_group(pgid);
}

}  // namespace

Result<int> wait_blocking(pid_t pid) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return last_error("waitid");
  return collect(pid);
}

Child::Child(pid_t pid, OnDrop on_drop)
    : pid_(pid), on_drop_(on_drop), exit_watch_(platform::exit_watch(pid)) {}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      on_drop_(other.on_drop_),
      exit_watch_(std::move(other.exit_watch_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, -1);
    on_drop_ = other.on_drop_;
    exit_watch_ = std::move(other.exit_watch_);
  }
  return *this;
}

Child::~Child() { end(); }

void Child::end() {
  if (pid_ <= 0) return;
  if (on_drop_ == OnDrop::stop) {
    stop();
  } else {
    release();
  }
}

Result<std::optional<int>> Child::peek_exit() const {
  if (pid_ <= 0) return SysError{"waitid", ECHILD};
  return zelkor::peek_exit(pid_);
}

bool Child::wait_exit_for(std::chrono::milliseconds limit) const {
  if (pid_ <= 0) return true;
  if (exit_watch_.valid()) return wait_exit_watch(exit_watch_, limit);
  // Without a watch the end is only seen at the limit.
  wait_exit_watch(exit_watch_, limit);
  auto ended = peek_exit();
  return !ended || ended.value().has_value();
}

Fd Child::exit_watch() const {
  if (!exit_watch_.valid()) return Fd();
  return Fd(::fcntl(exit_watch_.get(), F_DUPFD_CLOEXEC, 0));
}

Result<int> Child::wait() {
  if (pid_ <= 0) return SysError{"waitid", ECHILD};
  auto status = wait_blocking(pid_);
  pid_ = -1;
  exit_watch_.reset();
  return status;
}

void Child::kill() { kill_group(pid_); }

void Child::stop() {
  stop_group(pid_);
  pid_ = -1;
  exit_watch_.reset();
}

pid_t Child::release() {
  exit_watch_.reset();
  return std::exchange(pid_, -1);
}

bool wait_exit_watch(const Fd& watch, std::chrono::milliseconds limit) {
  // Without a watch, polling no descriptor just sleeps out the limit.
  pollfd p{watch.get(), POLLIN, 0};
  return poll_until(&p, watch.valid() ? 1 : 0, std::chrono::steady_clock::now() + limit) > 0;
}

bool send_signal(pid_t pid, int signal) { return pid > 0 && ::kill(pid, signal) == 0; }

}  // namespace zelkor
