#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "posix/error.h"

namespace zelkor {

// Existence as the launcher means it: a file-status query that follows links succeeds.
bool path_exists(const std::string& path);
// The whole file, or nullopt when it cannot be opened or read.
std::optional<std::string> read_file(const std::string& path);
// Creates or truncates the file (permission bits `mode` before the umask) and writes `data`.
Result<void> write_file(const std::string& path, std::string_view data,
                                   mode_t mode = 0666);
// Reads the value of an environment variable as raw bytes.
std::optional<std::string> env_var(const char* name);

}  // namespace zelkor
