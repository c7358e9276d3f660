/*
 * Creates a folder open only to its owner and writes new files into place, unlinking a partial
 * file when a step fails and reporting success only after flush and close.
 */
#include "private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "utf8_path.h"

namespace orv::platform {
namespace {

std::string Failed(std::string_view what, const std::filesystem::path& path, int error) {
  return std::string(what) + " " + PathToUtf8(path) + ": " + std::generic_category().message(error);
}

}  // namespace

// An existing folder loses only its group and other bits: 0755 becomes 0700, while 0500 stays as
// it is.
std::expected<void, std::string> EnsurePrivateFolder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return std::unexpected(Failed("mkdir", folder, errno));
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return std::unexpected(Failed("stat", folder, errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(Failed("mkdir", folder, ENOTDIR));
  // A folder made by an older version, or by hand, may be open to everybody.
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), info.st_mode & 0700) != 0)
    return std::unexpected(Failed("chmod", folder, errno));
  return {};
}

std::expected<bool, std::string> WriteNewPrivateFile(const std::filesystem::path& path, std::string_view content) {
  // O_EXCL makes the existence check and the creation one step, so an existing file or symbolic
  // link yields false and stays untouched.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(Failed("open", path, errno));
  }
  // The error arrives by value, so close and unlink cannot overwrite the errno being reported.
  auto fail = [&](std::string_view what, int error) -> std::expected<bool, std::string> {
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(Failed(what, path, error));
  };
  for (std::size_t written = 0; written < content.size();) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write", n < 0 ? errno : EIO);
    written += static_cast<std::size_t>(n);
  }
  // Renamed over the old file next: its content must be on disk before the name points at it.
  if (::fsync(fd) != 0) return fail("write", errno);
  // A failed close still gives up the descriptor on Linux, so this path must not use fail, which
  // would close it again.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return std::unexpected(Failed("write", path, error));
  }
  return true;
}

}  // namespace orv::platform
