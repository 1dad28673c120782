// Stands in for the installed engine executable: notes the monotonic time of its own exec in
// ZELKOR_BENCH_LOG ("spawn <ns> <pid> <args>"), then becomes ZELKOR_BENCH_ENGINE with the same
// arguments and process id, so the launcher's child is the engine itself.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const char* engine = std::getenv("ZELKOR_BENCH_ENGINE");
  if (!engine) {
    std::fputs("ZELKOR_BENCH_ENGINE is not set\n", stderr);
    return 127;
  }
  if (const char* log = std::getenv("ZELKOR_BENCH_LOG")) {
    std::string line = "spawn " + std::to_string(now.tv_sec * 1000000000LL + now.tv_nsec) + " " +
                       std::to_string(getpid());
    for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
    line += "\n";
    // One append per line keeps lines whole next to the engine's own entries.
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!write(fd, line.data(), line.size());
      close(fd);
    }
  }
  argv[0] = const_cast<char*>(engine);
  execv(engine, argv);
  std::perror("exec engine");
  return 127;
}
