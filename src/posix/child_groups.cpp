#include "posix/child_groups.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "posix/platform.h"

namespace zelkor {

namespace {

// One message from the launcher to the guardian: a group listed ('+') or unlisted ('-'), or
// a directory to remove ('D') or to leave alone again ('d'), its path following the op.
struct GroupMessage {
  int32_t op;
  int32_t pgid;
};
struct DirectoryMessage {
  int32_t op;
  char path[PATH_MAX];
};

// Far more groups than the launcher ever has at once (engine, installer, desktop-mode check).
constexpr int GUARDED_GROUPS = 1024;
// Far more than the one download directory of a provisioning pass.
constexpr int GUARDED_DIRECTORIES = 8;
// Far more than an engine that daemonises leaves behind.
constexpr int GUARDED_STRAYS = 256;

struct Registry {
  std::mutex mutex;
  std::set<pid_t> groups;
  // Adopted orphans that came from an engine: ended with the engine, collected by the launcher.
  std::set<pid_t> strays;
  // Adopted zombies of nobody's, with the time each was first seen dead.
  std::map<pid_t, std::chrono::steady_clock::time_point> ownerless;
  // Live children whose environment was read once and held no engine mark: not read again.
  std::set<pid_t> unmarked;
  bool ended = false;
};

// A zombie child this long in the list is nobody's to collect: the owners of the launcher's
// other children (GLib's child watches for WebKit's processes) collect theirs at once.
constexpr auto OWNERLESS_ZOMBIE_AGE = std::chrono::seconds(3);

Registry& registry() {
  // Never destroyed on purpose: a detached thread may still stop a child while the process exits.
  static Registry* instance = new Registry;
  return *instance;
}

int guardian_socket = -1;  // the launcher's end; written once, before any thread exists

void send_to_guardian(const void* message, size_t size) {
  if (guardian_socket < 0) return;
  // A guardian that is gone costs the protection, not the launcher: no SIGPIPE, no retry.
  ssize_t rc;
  do {
    rc = ::send(guardian_socket, message, size, MSG_NOSIGNAL);
  } while (rc < 0 && errno == EINTR);
}

void tell_guardian(char op, pid_t pgid) {
  const GroupMessage message{op, static_cast<int32_t>(pgid)};
  send_to_guardian(&message, sizeof message);
}

void tell_guardian(char op, const std::string& path) {
  DirectoryMessage message{op, {}};
  if (path.empty() || path.size() >= sizeof message.path) return;
  std::memcpy(message.path, path.data(), path.size());
  send_to_guardian(&message, offsetof(DirectoryMessage, path) + path.size() + 1);
}

// Removes a flat directory and what is in it. The processes that wrote there have just been
// killed; one that was still finishing its last write may leave a file behind once more.
void remove_flat_directory(const char* path) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (DIR* dir = ::opendir(path)) {
      while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        ::unlinkat(::dirfd(dir), entry->d_name, 0);
      }
      ::closedir(dir);
    }
    if (::rmdir(path) == 0 || errno == ENOENT) return;
    ::usleep(10'000);
  }
}

// The guardian's whole life. Runs in a fork of a one-thread process: it keeps to plain system
// calls and its own static storage.
[[noreturn]] void guard(int socket) {
  ::setpgid(0, 0);  // out of the launcher's group: a signal to that group leaves it standing
  if (int null = ::open("/dev/null", O_RDWR); null >= 0) {
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
  }
  ::dup2(socket, 3);
#ifdef __linux__
  ::close_range(4, ~0U, 0);
#else
  for (int fd = 4; fd < 1024; ++fd) ::close(fd);  // no close_range: the usual descriptor range
#endif
  static pid_t groups[GUARDED_GROUPS];
  static pid_t strays[GUARDED_STRAYS];
  static char directories[GUARDED_DIRECTORIES][PATH_MAX];
  int count = 0;
  int stray_count = 0;
  for (;;) {
    union {
      GroupMessage group;
      DirectoryMessage directory;
    } message;
    ssize_t n = ::recv(3, &message, sizeof message, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < static_cast<ssize_t>(sizeof(int32_t))) break;  // the launcher's end closed
    const int32_t op = message.group.op;
    if (op == 'D' || op == 'd') {
      const char* path = message.directory.path;
      if (n <= static_cast<ssize_t>(offsetof(DirectoryMessage, path)) ||
          reinterpret_cast<const char*>(&message)[n - 1] != '\0') {
        continue;
      }
      for (auto& slot : directories) {
        if (op == 'd' && std::strcmp(slot, path) == 0) slot[0] = '\0';
        if (op == 'D' && slot[0] == '\0') {
          std::strcpy(slot, path);
          break;
        }
      }
    } else if (n != static_cast<ssize_t>(sizeof(GroupMessage))) {
      continue;
    } else if (op == 'S' && stray_count < GUARDED_STRAYS) {
      strays[stray_count++] = message.group.pgid;
    } else if (op == 's') {
      for (int i = 0; i < stray_count; ++i) {
        if (strays[i] == message.group.pgid) {
          strays[i] = strays[--stray_count];
          break;
        }
      }
    } else if (op == '+' && count < GUARDED_GROUPS) {
      groups[count++] = message.group.pgid;
    } else if (op == '-') {
      for (int i = 0; i < count; ++i) {
        if (groups[i] == message.group.pgid) {
          groups[i] = groups[--count];
          break;
        }
      }
    }
  }
  // Each listed group's leader is still unreaped, so its number is still that group's.
  for (int i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
  // A stray left its group: it goes by its own number, which nobody has collected yet.
  for (int i = 0; i < stray_count; ++i) ::kill(strays[i], SIGKILL);
  for (const auto& slot : directories) {
    if (slot[0] != '\0') remove_flat_directory(slot);
  }
  ::_exit(0);
}

}  // namespace

pid_t start_child_guardian() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return -1;
  }
  if (pid == 0) {
    ::close(ends[0]);
    guard(ends[1]);
  }
  ::close(ends[1]);
  guardian_socket = ends[0];
  return pid;
}

bool adopt_orphans() {
#ifdef __linux__
  return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
#else
  return false;  // no subreaper here: orphans go to init, which collects them
#endif
}

Result<pid_t> start_listed_group(const std::function<int(pid_t*)>& start) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.ended) return SysError{"spawn during exit", ECANCELED};
  pid_t pid = -1;
  if (int rc = start(&pid); rc != 0) return SysError{"spawn", rc};
  r.groups.insert(pid);
  tell_guardian('+', pid);
  return pid;
}

void unlist_group(pid_t pgid) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.groups.erase(pgid);
  tell_guardian('-', pgid);
}

void collect_strays(std::string_view marker) {
  struct Seen {
    pid_t pid;
    platform::ProcessFacts facts;
    bool marked;
  };
  Registry& r = registry();
  std::set<pid_t> read_before, groups;
  {
    std::lock_guard lock(r.mutex);
    read_before = r.unmarked;
    read_before.insert(r.strays.begin(), r.strays.end());
    groups = r.groups;
  }
  // /proc is read without the lock; a child that changes meanwhile is seen at the next look.
  // Each child's environment is read once: the mark is inherited, not taken up later.
  std::vector<Seen> seen;
  for (pid_t pid : platform::child_processes()) {
    auto facts = platform::process_facts(pid);
    if (!facts) continue;
    const bool marked = facts->state != 'Z' && !marker.empty() && !read_before.count(pid) &&
                        !groups.count(facts->pgid) && platform::environment_has(pid, marker);
    seen.push_back({pid, *facts, marked});
  }
  std::lock_guard lock(r.mutex);
  const auto now = std::chrono::steady_clock::now();
  std::map<pid_t, std::chrono::steady_clock::time_point> ownerless;
  std::set<pid_t> unmarked;
  for (const Seen& child : seen) {
    // A child handle's group, adopted members included: its handle collects them.
    if (r.groups.count(child.facts.pgid)) continue;
    if (child.facts.state == 'Z') {
      if (r.strays.count(child.pid)) {
        ::waitpid(child.pid, nullptr, WNOHANG);
        r.strays.erase(child.pid);
        tell_guardian('s', child.pid);
        continue;
      }
      auto first = r.ownerless.find(child.pid);
      const auto since = first == r.ownerless.end() ? now : first->second;
      if (now - since >= OWNERLESS_ZOMBIE_AGE) {
        ::waitpid(child.pid, nullptr, WNOHANG);
      } else {
        ownerless[child.pid] = since;
      }
    } else if (child.marked) {
      r.strays.insert(child.pid);
      tell_guardian('S', child.pid);
      // Found after the exit path began: it goes at once, like everything else.
      if (r.ended) ::kill(child.pid, SIGKILL);
    } else if (!r.strays.count(child.pid) && !marker.empty()) {
      unmarked.insert(child.pid);
    }
  }
  r.ownerless.swap(ownerless);
  r.unmarked.swap(unmarked);
}

void end_strays() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Collected at the next look, once dead; until then their numbers stay theirs.
  for (pid_t pid : r.strays) ::kill(pid, SIGKILL);
}

void guard_directory(const std::string& path) { tell_guardian('D', path); }

void unguard_directory(const std::string& path) { tell_guardian('d', path); }

void end_all_child_groups() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.ended = true;
  for (pid_t pid : r.strays) ::kill(pid, SIGKILL);
  for (pid_t pgid : r.groups) {
    ::kill(-pgid, SIGKILL);
    tell_guardian('-', pgid);  // killed already: the guardian has nothing left to do for it
  }
  r.groups.clear();
}

}  // namespace zelkor
