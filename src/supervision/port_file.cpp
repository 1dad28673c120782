#include "supervision/port_file.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <system_error>
#include <vector>

#include "build_info.h"
#include "core/utf8.h"
#include "posix/files.h"
#include "posix/net.h"

namespace zelkor {

namespace {

constexpr const char* PORT_FILE_NAME = "engine-port";
constexpr size_t PORT_FILE_MAX_BYTES = 64;  // a port with generous white space around it
constexpr uint16_t FIRST_PREFERRED_PORT = 8792;
constexpr uint16_t LAST_PREFERRED_PORT = 8799;

// HOME when set and not empty, else the user database entry.
std::optional<std::string> user_home() {
  if (auto home = env_var("HOME"); home && !home->empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

std::optional<std::string> app_data_dir() {
#ifdef __APPLE__
  auto home = user_home();
  if (!home) return std::nullopt;
  return *home + "/Library/Application Support/" + APP_IDENTIFIER;
#else
  if (auto xdg = env_var("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return *xdg + "/" + APP_IDENTIFIER;
  }
  auto home = user_home();
  if (!home) return std::nullopt;
  return *home + "/.local/share/" + APP_IDENTIFIER;
#endif
}

std::optional<std::string> port_file_path() {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  return *dir + "/" + PORT_FILE_NAME;
}

std::optional<uint16_t> parse_port(std::string_view text) {
  text = trim_whitespace(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Digits only: from_chars alone would take a sign of its own.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  uint16_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool port_is_free(uint16_t port) { return listen_loopback(port).ok(); }

uint16_t choose_port() {
  auto path = port_file_path();
  uint16_t remembered = 0;  // none
  if (path) {
    // Whatever sits at the path (a link, a FIFO, a device, a huge file) only costs the
    // remembered port.
    auto content = read_small_regular_file(*path, PORT_FILE_MAX_BYTES);
    if (content && is_valid_utf8(content.value())) {
      // Port 0 would hand the engine a port nobody can probe; it counts as no remembered port.
      remembered = parse_port(content.value()).value_or(0);
    }
  }
  std::optional<uint16_t> port;
  if (remembered != 0 && port_is_free(remembered)) port = remembered;
  for (uint32_t p = FIRST_PREFERRED_PORT; !port && p <= LAST_PREFERRED_PORT; ++p) {
    if (port_is_free(static_cast<uint16_t>(p))) port = static_cast<uint16_t>(p);
  }
  if (!port) {
    port = FIRST_PREFERRED_PORT;
    if (auto listener = listen_loopback(0)) {
      if (auto assigned = local_port(listener.value().get())) port = assigned.value();
    }
  }
  // A remembered port that is only busy for now (a second launch beside the first) is kept:
  // the page's stored data belongs to its origin, port included.
  if (path && remembered == 0) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(*path).parent_path(), ec);
    // A port file that cannot be written only costs the remembered port next time.
    if (!ec) (void)replace_file(*path, std::to_string(*port), 0666);
  }
  return *port;
}

}  // namespace zelkor
