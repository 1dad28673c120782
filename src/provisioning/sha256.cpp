#include "provisioning/sha256.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "posix/fd.h"

namespace zelkor {

namespace {

struct ChecksumFree {
  void operator()(GChecksum* checksum) const { g_checksum_free(checksum); }
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  std::unique_ptr<GChecksum, ChecksumFree> checksum(g_checksum_new(G_CHECKSUM_SHA256));
  // An empty text never equals a digest, so a failing library cannot pass a check.
  if (!checksum) return {};
  g_checksum_update(checksum.get(), reinterpret_cast<const guchar*>(bytes.data()),
                    static_cast<gssize>(bytes.size()));
  return std::string(g_checksum_get_string(checksum.get()));
}

Result<std::string> sha256_file_hex(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return last_error("open " + path);
  std::unique_ptr<GChecksum, ChecksumFree> checksum(g_checksum_new(G_CHECKSUM_SHA256));
  // Streamed in blocks so that the file's size does not matter.
  unsigned char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error("read " + path);
    }
    g_checksum_update(checksum.get(), buf, n);
  }
  return std::string(g_checksum_get_string(checksum.get()));
}

}  // namespace zelkor
