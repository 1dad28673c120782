/*
 * Builds the engine's spawn command. A repository target is run through uv inside its directory,
 * and any other target runs its path directly. Both kinds get the same web arguments, with this
 * process's pid passed as the parent.
 */
#include "supervision/engine_command.h"

#include <unistd.h>

#include "core/discovery.h"

namespace zelkor {

Command build_engine_command(const EngineTarget& target, uint16_t port) {
  Command command;
  if (target.kind == EngineTarget::Kind::repository) {
    // Falls back to the bare name "uv" when find_uv finds none.
    command.program = find_uv().value_or("uv");
    command.args = {"run", "zelkor"};
    command.cwd = target.path;
  } else {
    command.program = target.path;
  }
  for (std::string arg : {std::string("web"), std::string("--port"), std::to_string(port),
                          std::string("--parent-pid"), std::to_string(::getpid()),
                          std::string("--no-browser")}) {
    command.args.push_back(std::move(arg));
  }
  command.env = {{ENGINE_ENV_NAME, ENGINE_ENV_VALUE}};
  command.in = Stdio::inherit;
  command.out = Stdio::null;
  command.err = Stdio::pipe;
  return command;
}

}  // namespace zelkor
