#pragma once

#include <string>
#include <string_view>

#include "posix/error.h"

namespace zelkor {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// SHA-256 of a file's contents as 64 lower-case hexadecimal digits.
Result<std::string> sha256_file_hex(const std::string& path);

}  // namespace zelkor
