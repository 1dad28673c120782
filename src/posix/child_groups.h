#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "posix/error.h"

namespace zelkor {

// Every child of the launcher leads a process group of its own; this file keeps the list of
// those groups so that none outlives the launcher:
// - a guardian process, forked before any thread exists, holds one end of a socket pair and
//   SIGKILLs every listed group when the launcher's end closes (exit, SIGKILL, crash). A
//   parent-death signal would not do: it fires when the spawning thread ends, and it reaches
//   only the direct child, not the engine that uv runs;
// - the exit path kills every listed group and refuses later spawns.
// A launcher killed between a spawn and its registration (one syscall) leaks that child, and a
// process that leaves its group (setsid) is out of reach of both until collect_strays finds it
// among the launcher's adopted children. The guardian also removes the directories it was told
// of.

// Forks the guardian. Call first in main, while the process has one thread. Returns the
// guardian's pid, or -1 when it could not be started (the launcher then runs unguarded).
pid_t start_child_guardian();

// Makes orphaned descendants children of the launcher, so Child::stop can collect a whole group
// (Linux: PR_SET_CHILD_SUBREAPER; elsewhere only direct children are collected). Returns false
// when the system refused.
bool adopt_orphans();

// Runs `start`, which spawns one child into a group of its own and returns 0 or an errno value,
// with the list locked, and lists the new group; so the exit path either sees the child or
// prevents it. Refused with ECANCELED once end_all_child_groups has run.
Result<pid_t> start_listed_group(const std::function<int(pid_t*)>& start);

// Removes a group from the list; the caller has just SIGKILLed it.
void unlist_group(pid_t pgid);

// One look at the launcher's children for what no handle owns: adopted orphans whose
// environment holds `marker` ("NAME=value"; empty: none) came from an engine and are ended
// with it (end_strays, the exit path, the guardian) and collected here once dead; other
// adopted zombies are collected after a few seconds, which leaves the children that GLib
// watches (WebKit's processes) to GLib. Any thread; cheap enough for every look of a watcher.
void collect_strays(std::string_view marker);
// SIGKILLs every stray found so far (a restart: they were the old engine's).
void end_strays();

// A flat directory (a download's) that the guardian removes, with what is in it, when the
// launcher dies without its exit path; unguard it once it is removed. At most 8 at a time.
void guard_directory(const std::string& path);
void unguard_directory(const std::string& path);

// The exit path: SIGKILLs every listed group and refuses later spawns. Does not wait.
void end_all_child_groups();

}  // namespace zelkor
