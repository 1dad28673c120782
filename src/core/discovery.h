#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/durations.h"

namespace zelkor {

// HOME, else USERPROFILE (each as raw bytes, when set and not empty), else "".
std::string home_dir();
// First PATH entry (raw bytes, empty entries kept) holding `program`; the joined path. Not
// g_find_program_in_path: that one wants an executable, where existence is what counts here.
std::optional<std::string> find_in_path(std::string_view program);
std::optional<std::string> find_uv();
std::optional<std::string> find_engine();
// The "{home}/.local/share/uv/tools/skyloom" directory uv keeps the engine in.
std::string engine_tool_dir();
// The version of the installed engine's distribution record, exactly as named.
std::optional<std::string> installed_engine_version();
std::vector<uint64_t> parse_version(std::string_view text);
std::strong_ordering compare_versions(const std::vector<uint64_t>& a,
                                      const std::vector<uint64_t>& b);
// Runs "{engine} web --help"; true when its output mentions "--no-browser". A run longer than
// the desktop-mode check limit is killed and counts as unsupported.
// Set for every run of the engine program, "web --help" checks included, on top of the
// inherited environment.
inline constexpr const char* ENGINE_ENV_NAME = "PYTHONUTF8";
inline constexpr const char* ENGINE_ENV_VALUE = "1";
// The environment entry by which a process is known as an engine run or its offspring
// ("PYTHONUTF8=1"); empty when the launcher's own environment holds it, which tells nothing.
std::string engine_marker();
bool supports_desktop_mode(const std::string& engine, const Durations& durations);

}  // namespace zelkor
