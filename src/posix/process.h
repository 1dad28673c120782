#pragma once

#include <sys/types.h>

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

// A started child and the read ends of the streams that were piped.
struct Spawned {
  pid_t pid = -1;
  Fd out;
  Fd err;
};

// Starts the command. A program that cannot be executed is reported here, not as a child exit.
// The child holds only its own 0, 1 and 2, and leads a process group of its own (pgid == pid)
// that is listed for the exit path and the guardian (child_groups.h).
Result<Spawned> spawn(const Command& command);

// Raw wait status once the child has ended; nullopt while it runs. Collecting a child takes
// its group off the list (child_groups.h): what it left in the group is the caller's affair.
Result<std::optional<int>> wait_nohang(pid_t pid);
// The same, but the ended child is left to be collected: its zombie keeps the group's number
// reserved, so a later kill of the group cannot reach a stranger that got the number.
Result<std::optional<int>> peek_exit(pid_t pid);
// Blocks until the child ends (interrupted waits are retried).
Result<int> wait_blocking(pid_t pid);

// Ends a child with everything in its group: SIGKILL to the group, which is then unlisted.
void kill_group(pid_t pgid);
// After kill_group: collects every member of the group that is the launcher's child (orphans
// included once the launcher adopts them), until none is left. Blocks only while the SIGKILLed
// members die.
void reap_group(pid_t pgid);
// kill_group, then reap_group: when it returns, no member that was ours runs.
void stop_group(pid_t pgid);
// Sends the signal; false when it could not be delivered.
bool send_signal(pid_t pid, int signal);

// "exit status: N", or "signal: N (NAME)" with " (core dumped)" when a core was written.
std::string exit_status_text(int raw_status);
bool exited_successfully(int raw_status);

// A pipe whose two ends are close-on-exec: {read end, write end}.
Result<std::pair<Fd, Fd>> make_pipe();

}  // namespace zelkor
