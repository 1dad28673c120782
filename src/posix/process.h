#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "posix/error.h"
#include "posix/fd.h"

namespace zelkor {

enum class Stdio { inherit, null, pipe };

// A child to start: program and arguments (never through a shell), working directory,
// variables set on top of the inherited environment, and what each standard stream is.
struct Command {
  std::string program;  // without a slash it is looked up through PATH
  std::vector<std::string> args{};
  std::optional<std::string> cwd{};
  std::vector<std::pair<std::string, std::string>> env{};
  Stdio in = Stdio::inherit;
  Stdio out = Stdio::inherit;
  Stdio err = Stdio::inherit;
  int in_fd = -1;  // when set, the child's standard input instead of `in`; the caller keeps it
};

// The one owner of a started child and of the process group it leads. Move-only; the handle
// that holds the child last decides its end, as declared by `OnDrop`.
class Child {
 public:
  enum class OnDrop {
    stop,    // kill the whole group and collect what is ours, as stop() does
    detach,  // leave it running; it stays listed, so the exit path and the guardian still end it
  };

  Child() = default;
  Child(pid_t pid, OnDrop on_drop);
  Child(Child&& other) noexcept;
  // The child held before is ended as its own policy says.
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // -1 once the handle is empty (moved from, stopped, collected or released).
  pid_t pid() const { return pid_; }
  explicit operator bool() const { return pid_ > 0; }

  // The raw wait status once the child has ended, nullopt while it runs. The ended child is
  // left uncollected: its zombie keeps the group's number from a stranger until stop().
  Result<std::optional<int>> peek_exit() const;
  // Blocks until the child ends or `limit` passes, whichever comes first; true once it has
  // ended. Wakes at the end itself where the system can tell (exit_watch), else at the limit.
  bool wait_exit_for(std::chrono::milliseconds limit) const;
  // A descriptor that becomes readable when the child ends, for a wait without this handle
  // (which another thread may own); invalid where the system has none.
  Fd exit_watch() const;
  // Blocks until the child ends and collects it; the handle is empty afterwards. What it left
  // in its group is not touched.
  Result<int> wait();
  // SIGKILL to the whole group, without waiting; the handle still holds the child to collect.
  void kill();
  // kill, then collects every member of the group that is ours; the handle is empty afterwards.
  void stop();
  // Gives up ownership: the child runs on, listed, and nobody here will collect it.
  pid_t release();

 private:
  void end();

  pid_t pid_ = -1;
  OnDrop on_drop_ = OnDrop::stop;
  Fd exit_watch_;
};

// Waits until `watch` (from Child::exit_watch) is readable or `limit` passes; true when it
// became readable. An invalid watch just waits the limit out.
bool wait_exit_watch(const Fd& watch, std::chrono::milliseconds limit);

// A started child and the read ends of the streams that were piped.
struct Spawned {
  Child child;
  Fd out;
  Fd err;
};

// Starts the command. A program that cannot be executed is reported here, not as a child exit.
// The child holds only its own 0, 1 and 2, and leads a process group of its own (pgid == pid)
// that is listed for the exit path and the guardian (child_groups.h). Dropping the returned
// handle stops the group unless `on_drop` says otherwise.
Result<Spawned> spawn(const Command& command, Child::OnDrop on_drop = Child::OnDrop::stop);

// Blocks until the child `pid` ends, and collects it (interrupted waits are retried). For a
// process no Child owns; a Child is waited for through its own wait().
Result<int> wait_blocking(pid_t pid);
// Sends the signal; false when it could not be delivered.
bool send_signal(pid_t pid, int signal);

// "exit status: N", or "signal: N (NAME)" with " (core dumped)" when a core was written.
std::string exit_status_text(int raw_status);
bool exited_successfully(int raw_status);

// A pipe whose two ends are close-on-exec: {read end, write end}.
Result<std::pair<Fd, Fd>> make_pipe();

}  // namespace zelkor
