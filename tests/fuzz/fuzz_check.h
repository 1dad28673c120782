#pragma once

// A property that does not hold ends the fuzz run with a message and a crash report.
#include <cstdio>
#include <cstdlib>

#define FUZZ_REQUIRE(cond, what)                                        \
  do {                                                                  \
    if (!(cond)) {                                                      \
      std::fprintf(stderr, "property failed: %s (%s)\n", what, #cond); \
      std::abort();                                                     \
    }                                                                   \
  } while (0)
