#include "core/discovery.h"

#include <dirent.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <initializer_list>
#include <limits>

#include "core/utf8.h"
#include "posix/files.h"
#include "posix/poll_until.h"
#include "posix/process.h"

namespace zelkor {

namespace {

constexpr std::string_view RECORD_PREFIX = "skyloom-";
constexpr std::string_view RECORD_SUFFIX = ".dist-info";

// Joins as path components: no doubled separator, and an empty directory means "here".
std::string join_path(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::optional<std::string> first_present(std::initializer_list<std::string> candidates,
                                         std::string_view program) {
  for (const auto& candidate : candidates) {
    if (path_exists(candidate)) return candidate;
  }
  return find_in_path(program);
}

// Entry names of a directory in listing order, without "." and ".."; nullopt when it cannot
// be listed.
std::optional<std::vector<std::string>> list_dir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());  // glibc opens it close-on-exec
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) break;  // end, or a read error: what was read stays
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Reads both pipes until each ends or the deadline passes; false when the deadline came first
// or reading failed.
// A help text is a few kilobytes; an engine printing without end is not kept in memory.
constexpr size_t HELP_OUTPUT_LIMIT = 1 << 20;

bool drain_both(Fd& out, Fd& err, std::string& out_text, std::string& err_text,
                std::chrono::steady_clock::time_point deadline) {
  char buf[8192];
  while (out.valid() || err.valid()) {
    pollfd fds[2];
    nfds_t count = 0;
    Fd* owners[2];
    std::string* sinks[2];
    if (out.valid()) {
      fds[count] = {out.get(), POLLIN, 0};
      owners[count] = &out;
      sinks[count++] = &out_text;
    }
    if (err.valid()) {
      fds[count] = {err.get(), POLLIN, 0};
      owners[count] = &err;
      sinks[count++] = &err_text;
    }
    int ready = poll_until(fds, count, deadline);
    if (ready <= 0) return false;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        // Read on to the end so the child never blocks, but keep only a help text's worth.
        const size_t room = HELP_OUTPUT_LIMIT - std::min(HELP_OUTPUT_LIMIT, sinks[i]->size());
        sinks[i]->append(buf, std::min(room, static_cast<size_t>(n)));
      } else if (n == 0) {
        owners[i]->reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

std::string home_dir() {
  // Paths are bytes: a HOME that is not UTF-8 is still where uv installs the engine.
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (auto value = env_var(name); value && !value->empty()) return *value;
  }
  return "";
}

std::optional<std::string> find_in_path(std::string_view program) {
  auto path = env_var("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(*path);
  for (;;) {
    size_t colon = rest.find(':');
    std::string candidate = join_path(rest.substr(0, colon), program);
    if (path_exists(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<std::string> find_uv() {
  const std::string home = home_dir();
  return first_present({home + "/.local/bin/uv", "/opt/homebrew/bin/uv", "/usr/local/bin/uv"},
                       "uv");
}

std::optional<std::string> find_engine() {
  const std::string home = home_dir();
  return first_present({engine_tool_dir() + "/bin/zelkor", home + "/.local/bin/zelkor",
                        "/opt/homebrew/bin/zelkor", "/usr/local/bin/zelkor"},
                       "zelkor");
}

std::string engine_tool_dir() { return home_dir() + "/.local/share/uv/tools/skyloom"; }

std::optional<std::string> installed_engine_version() {
  const std::string lib = engine_tool_dir() + "/lib";
  auto interpreters = list_dir(lib);
  if (!interpreters) return std::nullopt;
  std::vector<std::string> site_dirs;
  for (const auto& name : *interpreters) site_dirs.push_back(lib + "/" + name + "/site-packages");
  for (const auto& site : site_dirs) {
    auto records = list_dir(site);
    if (!records) continue;
    for (const auto& raw : *records) {
      std::string name = utf8_lossy(raw);
      if (name.size() < RECORD_PREFIX.size() + RECORD_SUFFIX.size()) continue;
      if (!name.starts_with(RECORD_PREFIX) || !name.ends_with(RECORD_SUFFIX)) continue;
      return name.substr(RECORD_PREFIX.size(),
                         name.size() - RECORD_PREFIX.size() - RECORD_SUFFIX.size());
    }
  }
  return std::nullopt;
}

std::vector<uint64_t> parse_version(std::string_view text) {
  std::vector<uint64_t> parts;
  for (;;) {
    size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    // The leading digits; none, a sign, or too many for 64 bits count as 0.
    uint64_t value = 0;
    if (!part.empty() && part.front() >= '0' && part.front() <= '9') {
      if (std::from_chars(part.data(), part.data() + part.size(), value).ec != std::errc{}) {
        value = 0;
      }
    }
    parts.push_back(value);
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_versions(const std::vector<uint64_t>& a,
                                      const std::vector<uint64_t>& b) {
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const uint64_t x = i < a.size() ? a[i] : 0;
    const uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

std::string engine_marker() {
  auto own = env_var(ENGINE_ENV_NAME);
  if (own && *own == ENGINE_ENV_VALUE) return {};
  return std::string(ENGINE_ENV_NAME) + "=" + ENGINE_ENV_VALUE;
}

bool supports_desktop_mode(const std::string& engine, const Durations& durations) {
  const auto deadline = std::chrono::steady_clock::now() + durations.desktop_mode_check_limit;
  Command command;
  command.program = engine;
  command.args = {"web", "--help"};
  command.env = {{ENGINE_ENV_NAME, ENGINE_ENV_VALUE}};
  command.in = Stdio::null;
  command.out = Stdio::pipe;
  command.err = Stdio::pipe;
  auto spawned = spawn(command);
  if (!spawned) return false;
  auto& [child, out, err] = spawned.value();

  std::string out_text, err_text;
  // A grandchild may keep the pipes open after the child has gone: the deadline ends reading too.
  const bool drained = drain_both(out, err, out_text, err_text, deadline);
  out.reset();
  err.reset();
  if (!drained) {
    child.stop();
    return false;
  }
  // Both streams ended; the child normally exits with them, but may still linger.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0 || !child.wait_exit_for(left)) {
    child.stop();
    return false;
  }
  // Collects the child and ends whatever it left running in its group.
  child.stop();
  const std::string text = utf8_lossy(out_text) + utf8_lossy(err_text);
  return text.find("--no-browser") != std::string::npos;
}

}  // namespace zelkor
