#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zelkor {

// The request sent to the engine's metadata endpoint.
std::string probe_request(uint16_t port);
// True when the engine at 127.0.0.1:port answers the metadata request with status 200
// (" 200 " within the first 64 bytes). Every failure means not ready.
bool probe_engine(uint16_t port, std::chrono::milliseconds connect_limit,
                  std::chrono::milliseconds receive_limit);

}  // namespace zelkor
