#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "posix/error.h"
#include "posix/fd.h"

// The calls whose form differs between systems, one function each, for the rest of posix/ to
// build on. The Linux definitions are in posix/linux/; docs/porting.md names the counterparts.
namespace zelkor::platform {

// The system's description of an errno value ("No such file or directory").
std::string error_description(int code);
// An IPv4 TCP socket, close-on-exec from the start, optionally non-blocking.
Result<Fd> tcp_socket(bool nonblocking);
// Adds to `actions`: the child closes every descriptor from `lowest` up, whoever opened it.
// Returns 0 or an errno value, as the posix_spawn family does.
int spawn_close_from(posix_spawn_file_actions_t* actions, int lowest);
// A descriptor that becomes readable when the child `pid` ends (close-on-exec); invalid when
// the system cannot give one, and callers then look at the limit of their wait.
Fd exit_watch(pid_t pid);
// Adds to `actions`: the child changes to `dir` before the program starts.
int spawn_chdir(posix_spawn_file_actions_t* actions, const char* dir);
// "SIGHUP" for 1 and so on; empty for a number the system has no name for.
std::string signal_name(int signal);
// The processes whose parent is this one: its own children and the orphans it adopted.
std::vector<pid_t> child_processes();
// A process's state letter ('Z' for a zombie) and process group; nullopt once it is gone.
struct ProcessFacts {
  char state = '?';
  pid_t pgid = -1;
};
std::optional<ProcessFacts> process_facts(pid_t pid);
// Whether the process's environment holds exactly this "NAME=value" entry; false when it
// cannot be read or is over a MiB.
bool environment_has(pid_t pid, std::string_view entry);

}  // namespace zelkor::platform
