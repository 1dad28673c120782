#pragma once

#include <string>

namespace zelkor {

// The engine version provisioning installs and the oldest it keeps. It equals the launcher's
// own version today, but the two are separate facts and change separately.
inline constexpr const char* PINNED_ENGINE_VERSION = "1.0.5";

// Where uv comes from and what users are told to run by hand. The launcher fills it from its
// build-time settings; tests pass their own.
struct ProvisioningSettings {
  std::string uv_installer_url;
  std::string uv_installer_sha256;
  std::string manual_install_command;
};

}  // namespace zelkor
