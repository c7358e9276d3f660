// Run as another account: watches a folder and tries to open every file created in it for reading, as
// an attacker waiting for a secret would. Prints "ready" once the watch is set, then, when a file named
// "stop" appears (or after 30 s), "seen <files> opened <files it could read>".
#include <sys/inotify.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string folder = argv[1];
  const int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, folder.c_str(), IN_CREATE) < 0) {
    std::printf("cannot watch: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int seen = 0, opened = 0;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  alignas(inotify_event) char buffer[64 * 1024];
  for (bool stop = false; !stop && std::chrono::steady_clock::now() < giveUp;) {
    pollfd ready{watch, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    const ssize_t n = read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->len == 0) continue;
      const std::string name = event->name;
      if (name == "stop") {
        stop = true;
        continue;
      }
      ++seen;
      const int fd = open((folder + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ++opened;
        close(fd);
      }
    }
  }
  std::printf("seen %d opened %d\n", seen, opened);
  return 0;
}
