#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor {

// The per-user application data directory named after the application identifier.
std::optional<std::string> app_data_dir();
// "engine-port" inside it.
std::optional<std::string> port_file_path();
// Reads a remembered port: surrounding white space and a leading "+" allowed, 0..65535.
std::optional<uint16_t> parse_port(std::string_view text);
// The remembered port if free, else 8792..8799, else one the system assigns. The file is
// written only when it holds no usable port: a remembered port busy for now stays remembered.
uint16_t choose_port();
// True when a listener can be set up on 127.0.0.1 at the port (nothing is kept).
bool port_is_free(uint16_t port);

}  // namespace zelkor
