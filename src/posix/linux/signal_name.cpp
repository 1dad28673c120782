// Linux (glibc): a signal's name from the C library.
#include <signal.h>
#include <string.h>

#include "posix/platform.h"

namespace zelkor::platform {

std::string signal_name(int signal) {
  // glibc names 29 by its System V alias; the exit-status wording has always said SIGIO.
  if (signal == SIGIO) return "SIGIO";
  const char* abbreviation = ::sigabbrev_np(signal);
  return abbreviation ? std::string("SIG") + abbreviation : std::string();
}

}  // namespace zelkor::platform
