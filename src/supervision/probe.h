#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelkor {

// The request sent to the engine's metadata endpoint.
std::string probe_request(uint16_t port);
// True when the answer's first bytes (at most 64, up to the first CRLF) are a well-formed
// HTTP/1.x status line for code 200: "HTTP/1.<digit> 200 ", then a reason phrase without
// control characters, ended by CRLF or cut by the byte bound.
bool is_ready_status_line(std::string_view answer);
// True when the engine at 127.0.0.1:port answers the metadata request with status 200.
// Every failure means not ready.
bool probe_engine(uint16_t port, std::chrono::milliseconds connect_limit,
                  std::chrono::milliseconds receive_limit);

}  // namespace zelkor
