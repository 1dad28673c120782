/*
 * Reads a bounded regular file whole, replaces a file by writing a temporary beside it and
 * renaming it over the target, builds a sealed in-memory file, and reads environment variables.
 * write_all serves both the replace and the memfd paths and resumes after short and interrupted
 * writes. Each failure is turned into a SysError by last_error straight after the failing call,
 * while errno still belongs to it.
 */
#include "posix/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "posix/fd.h"

namespace zelkor {

namespace {

// The whole of `data`, resuming after partial and interrupted writes; false with errno set.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> read_small_regular_file(const std::string& path, size_t max_bytes) {
  // O_NONBLOCK keeps the open from waiting on a FIFO; the S_ISREG check below then refuses it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return last_error("open " + path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return last_error("fstat " + path);
  if (!S_ISREG(st.st_mode)) return SysError{"not a regular file: " + path, EINVAL};
  std::string out;
  char buf[512];
  for (;;) {
    // One byte more than allowed tells a file that is too long from one that fits exactly.
    const size_t want = std::min(sizeof buf, max_bytes + 1 - out.size());
    ssize_t n = ::read(fd.get(), buf, want);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error("read " + path);
    }
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) return SysError{"too long: " + path, EFBIG};
  }
}

Result<void> replace_file(const std::string& path, std::string_view data, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  std::string temp;
  Fd fd;
  // A name left by a crashed run only moves this one on to the next name.
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    // The pid keeps separate processes apart and the atomic counter keeps threads of this one
    // apart.
    temp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    // Only a name already in use moves on to the next attempt; any other error ends the loop.
    if (!fd.valid() && errno != EEXIST) break;
  }
  if (!fd.valid()) return last_error("open " + temp);
  auto fail = [&temp](std::string step) {
    // The error is taken before unlink, which could overwrite errno.
    SysError error = last_error(std::move(step));
    ::unlink(temp.c_str());
    return error;
  };
  if (!write_all(fd.get(), data)) return fail("write " + temp);
  // release hands the descriptor over so Fd does not close it a second time; a failing close can
  // report a write that failed late.
  if (::close(fd.release()) != 0) return fail("close " + temp);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("rename " + temp);
  return {};
}

Result<Fd> sealed_memory_file(const char* name, std::string_view data) {
  Fd fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid()) return last_error("memfd_create");
  if (!write_all(fd.get(), data)) return last_error("write memfd");
  // F_SEAL_SEAL stops any seal from being added later, so the file stays frozen at exactly `data`.
  const int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
  if (::fcntl(fd.get(), F_ADD_SEALS, seals) != 0) return last_error("seal memfd");
  // The writes left the offset at the end; a reader given this descriptor starts at byte 0.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return last_error("lseek memfd");
  return fd;
}

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace zelkor
