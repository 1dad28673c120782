#pragma once

#include <cstdint>

#include "core/engine.h"
#include "posix/process.h"

namespace zelkor {

// The engine's command line, environment and streams for a target.
Command build_engine_command(const EngineTarget& target, uint16_t port);

}  // namespace zelkor
