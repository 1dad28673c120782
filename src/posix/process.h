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
// The child holds only its own 0, 1 and 2.
Result<Spawned> spawn(const Command& command);

// Raw wait status once the child has ended; nullopt while it runs.
Result<std::optional<int>> wait_nohang(pid_t pid);
// Blocks until the child ends (interrupted waits are retried).
Result<int> wait_blocking(pid_t pid);
// Sends the signal; false when it could not be delivered.
bool send_signal(pid_t pid, int signal);

// "exit status: N", or "signal: N (NAME)" with " (core dumped)" when a core was written.
std::string exit_status_text(int raw_status);
bool exited_successfully(int raw_status);

// A pipe whose two ends are close-on-exec: {read end, write end}.
Result<std::pair<Fd, Fd>> make_pipe();

}  // namespace zelkor
