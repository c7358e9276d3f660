/*
 * Creates a folder and writes new files through Win32 calls, deleting a partly written file when a
 * write or flush fails; an existing file is reported as false, not replaced.
 */
#include "private_files.h"

#include <windows.h>

#include <algorithm>
#include <system_error>

#include "utf8_path.h"
#include "win_util.h"

namespace orv::platform {

std::expected<void, std::string> EnsurePrivateFolder(const std::filesystem::path& folder) {
  // The folder lives in the user's profile and inherits its access list (the user, SYSTEM and the
  // administrators); setting one of our own could only widen or break it.
  std::error_code error;
  // The call also returns false for a folder that already exists, but leaves error clear, so that
  // counts as success.
  if (!std::filesystem::create_directory(folder, error) && error)
    return std::unexpected("mkdir " + PathToUtf8(folder) + ": " + error.message());
  return {};
}

std::expected<bool, std::string> WriteNewPrivateFile(const std::filesystem::path& path, std::string_view content) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return false;
    return std::unexpected("open " + PathToUtf8(path) + ": " + win::ErrorText(error));
  }
  // Closing comes before deleting: the handle was opened without sharing, so DeleteFileW would
  // fail while it is open.
  auto fail = [&](DWORD error) -> std::expected<bool, std::string> {
    CloseHandle(file);
    DeleteFileW(path.c_str());
    return std::unexpected("write " + PathToUtf8(path) + ": " + win::ErrorText(error));
  };
  for (std::size_t written = 0; written < content.size();) {
    // The cap keeps the cast to DWORD lossless; 2.5 MiB goes out as 1, 1 and 0.5 MiB.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - written, 1 << 20));
    DWORD n = 0;
    if (!WriteFile(file, content.data() + written, chunk, &n, nullptr)) return fail(GetLastError());
    if (n == 0) return fail(ERROR_WRITE_FAULT);
    written += n;
  }
  if (!FlushFileBuffers(file)) return fail(GetLastError());
  CloseHandle(file);
  return true;
}

}  // namespace orv::platform
