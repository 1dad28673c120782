// glibc's posix_spawn extensions. macOS: the POSIX_SPAWN_CLOEXEC_DEFAULT attribute flag instead
// of closefrom (with the inherited 0, 1 and 2 added back by dup2), and the same addchdir_np.
#include "posix/platform.h"

namespace zelkor::platform {

int spawn_close_from(posix_spawn_file_actions_t* actions, int lowest) {
  return posix_spawn_file_actions_addclosefrom_np(actions, lowest);
}

int spawn_chdir(posix_spawn_file_actions_t* actions, const char* dir) {
  return posix_spawn_file_actions_addchdir_np(actions, dir);
}

}  // namespace zelkor::platform
