#pragma once

#include <string>

#include "posix/error.h"

namespace zelkor {

// SHA-256 of a file's contents as 64 lower-case hexadecimal digits.
Result<std::string> sha256_file_hex(const std::string& path);

}  // namespace zelkor
