#pragma once

#include <string>

#include "build_settings.h"

namespace zelkor {

inline constexpr const char* PINNED_ENGINE_VERSION = "1.0.5";

// Where uv comes from and what users are told to run by hand; fixed at build time.
struct ProvisioningSettings {
  std::string uv_installer_url = ZELKOR_UV_INSTALLER_URL;
  std::string uv_installer_sha256 = ZELKOR_UV_INSTALLER_SHA256;
  std::string manual_install_command = ZELKOR_MANUAL_INSTALL_COMMAND;
};

}  // namespace zelkor
