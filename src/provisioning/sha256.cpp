#include "provisioning/sha256.h"

#include <glib.h>

#include <memory>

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

}  // namespace zelkor
