// A stand-in for the overlay agent. Called as `fake_agent -config <file>`, it acts out the lines of
// <file> that begin with "# fake: " (YAML comments, so the same file can also carry a certificate):
//   out TEXT        TEXT and "\n" on standard output      outcr TEXT   TEXT and "\r\n"
//   outraw TEXT     TEXT without a line end                err TEXT     TEXT and "\n" on standard error
//   errraw TEXT     TEXT on standard error, no line end
//   flooderr N      N bytes of 100-byte lines ("x…x\n") on standard error
//   longout N       one line of N bytes plus "\n" on standard output
//   sleep MS        pause                                  hang         pause until ended
//   exit CODE       end with CODE                          signal NUM   end by signal NUM
//   closeout        close standard output (standard error stays open)
// Without a script it behaves like an agent that runs until it is ended.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) std::exit(120);
    done += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void Hang() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "-config") {
    std::fprintf(stderr, "usage: %s -config <file>\n", argv[0]);
    return 2;
  }
  std::ifstream script(argv[2]);
  std::string line;
  const std::string prefix = "# fake: ";
  while (std::getline(script, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    line.erase(0, prefix.size());
    auto space = line.find(' ');
    std::string verb = line.substr(0, space);
    std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "out") WriteAll(1, arg + "\n");
    else if (verb == "outcr") WriteAll(1, arg + "\r\n");
    else if (verb == "outraw") WriteAll(1, arg);
    else if (verb == "err") WriteAll(2, arg + "\n");
    else if (verb == "errraw") WriteAll(2, arg);
    else if (verb == "flooderr") {
      std::string chunk;
      for (int i = 0; i < 100; ++i) chunk += std::string(99, 'x') + "\n";
      for (long left = std::stol(arg); left > 0; left -= static_cast<long>(chunk.size()))
        WriteAll(2, left >= static_cast<long>(chunk.size()) ? chunk : chunk.substr(0, static_cast<std::size_t>(left)));
    } else if (verb == "longout") WriteAll(1, std::string(std::stoul(arg), 'L') + "\n");
    else if (verb == "sleep") std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(arg)));
    else if (verb == "hang") Hang();
    else if (verb == "exit") return std::stoi(arg);
    else if (verb == "closeout") ::close(1);
    else if (verb == "signal") {
      rlimit noCore{0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      ::signal(std::stoi(arg), SIG_DFL);
      ::raise(std::stoi(arg));
    } else {
      std::fprintf(stderr, "fake agent: unknown verb %s\n", verb.c_str());
      return 2;
    }
  }
  Hang();
}
