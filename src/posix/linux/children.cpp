// Linux: a process's children and what they are, read from /proc.
#include <dirent.h>

#include <cstdlib>
#include <string>

#include "posix/files.h"
#include "posix/platform.h"

namespace zelkor::platform {

namespace {

// A /proc file whole, or empty when it cannot be read or is longer than `limit`.
std::string read_proc(const std::string& path, size_t limit) {
  auto content = read_small_regular_file(path, limit);
  return content ? std::move(content.value()) : std::string();
}

}  // namespace

std::vector<pid_t> child_processes() {
  std::vector<pid_t> children;
  // Children hang off the thread that made them, or that adopted them.
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return children;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::string list =
        read_proc(std::string("/proc/self/task/") + task->d_name + "/children", 1 << 16);
    const char* p = list.c_str();
    char* end = nullptr;
    for (long pid = std::strtol(p, &end, 10); end != p; pid = std::strtol(p, &end, 10)) {
      children.push_back(static_cast<pid_t>(pid));
      p = end;
    }
  }
  ::closedir(tasks);
  return children;
}

std::optional<ProcessFacts> process_facts(pid_t pid) {
  std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat", 4096);
  // The name may hold anything, ")" too: the fields follow the last ")".
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  const char* p = stat.c_str() + close + 2;
  ProcessFacts facts;
  facts.state = *p;
  char* end = nullptr;
  std::strtol(p + 1, &end, 10);  // the parent
  facts.pgid = static_cast<pid_t>(std::strtol(end, &end, 10));
  return facts;
}

bool environment_has(pid_t pid, std::string_view entry) {
  std::string environ = read_proc("/proc/" + std::to_string(pid) + "/environ", 1 << 20);
  for (size_t start = 0; start < environ.size();) {
    size_t stop = environ.find('\0', start);
    if (stop == std::string::npos) stop = environ.size();
    if (std::string_view(environ).substr(start, stop - start) == entry) return true;
    start = stop + 1;
  }
  return false;
}

}  // namespace zelkor::platform
