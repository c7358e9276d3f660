// Opens a network host or share with the desktop's opener. UNC paths (\\host, \\host\share) become
// smb:// URIs, which the Linux file managers understand; nothing else is handed over. The opener is
// started directly, with the URI as one argument, never through a shell.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "encoding.h"
#include "shell_open.h"

extern char** environ;

namespace orv::platform {

namespace {

// Characters that stand for themselves in an smb:// URI path; every other byte is percent-encoded.
bool KeepsItsForm(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string UncToSmbUri(const std::string& path) {
  std::string rest = path.substr(2);
  for (char& c : rest)
    if (c == '\\') c = '/';
  if (rest.find('/') == std::string::npos) rest += '/';  // \\host names the host's list of shares
  std::string uri = "smb://";
  for (const unsigned char c : rest) {
    if (KeepsItsForm(c)) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      encoding::AppendHex(uri, c, encoding::HexCase::Upper);
    }
  }
  return uri;
}

// Starts `argv` found through the search path, with default signal handling; the child is reaped in
// the background, so an opener that stays in the foreground holds nothing up. Returns the errno of a
// failed start, 0 on success.
int Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int error = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (error != 0) return error;
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return 0;
}

}  // namespace

std::expected<void, std::string> ShellOpen(const std::string& path) {
  if (!path.starts_with("\\\\")) return std::unexpected("not a network path: " + path);
  const std::string target = UncToSmbUri(path);
  // xdg-open refuses "--" as an unknown option; the URI begins with "smb://", so it is never read as one.
  const int xdgError = Spawn({"xdg-open", target});
  if (xdgError == 0) return {};
  const int gioError = Spawn({"gio", "open", "--", target});
  if (gioError == 0) return {};
  return std::unexpected("cannot start xdg-open: " + std::string(std::strerror(xdgError)) +
                         "; cannot start gio: " + std::strerror(gioError));
}

std::expected<void, std::string> OpenFolder(const std::filesystem::path& folder) {
  // An absolute path begins with "/": xdg-open cannot take it for an option.
  const std::string path = std::filesystem::absolute(folder).string();
  const int xdgError = Spawn({"xdg-open", path});
  if (xdgError == 0) return {};
  const int gioError = Spawn({"gio", "open", "--", path});
  if (gioError == 0) return {};
  return std::unexpected("cannot start xdg-open: " + std::string(std::strerror(xdgError)) +
                         "; cannot start gio: " + std::strerror(gioError));
}

}  // namespace orv::platform
