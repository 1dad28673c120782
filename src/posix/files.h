#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "posix/error.h"
#include "posix/fd.h"

namespace zelkor {

// Existence as the launcher means it: a file-status query that follows links succeeds.
bool path_exists(const std::string& path);
// A small regular file read whole: opened without following a final symbolic link and without
// waiting (a FIFO is refused, not waited on); anything but a regular file, or more than
// `max_bytes`, is an error.
Result<std::string> read_small_regular_file(const std::string& path, size_t max_bytes);
// Writes `data` to a new file beside `path` (permission bits `mode` before the umask) and
// renames it over `path`: a symbolic link or hard link there is replaced, never written
// through, and readers see the old content or the new one, never a part.
Result<void> replace_file(const std::string& path, std::string_view data,
                          mode_t mode = 0666);
// An anonymous in-memory file holding exactly `data`, sealed against every later change and
// positioned at its start; close-on-exec.
Result<Fd> sealed_memory_file(const char* name, std::string_view data);
// Reads the value of an environment variable as raw bytes.
std::optional<std::string> env_var(const char* name);

}  // namespace zelkor
