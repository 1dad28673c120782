#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>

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

}  // namespace zelkor::platform
