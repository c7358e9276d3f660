#pragma once
// Files that hold this PC's secrets (the overlay configuration with its private key, the diagnostics):
// no other local account may read them at any moment, not even between creating and filling them.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orv::platform {

// Makes sure `folder` exists and only its owner can enter it; its parent must exist. POSIX: created
// 0700, and narrowed to 0700 when it exists wider. Windows: created when missing; it
// keeps the access list it inherits from the user's profile, which only the user and the system may
// use, so nothing is changed there.
std::expected<void, std::string> EnsurePrivateFolder(const std::filesystem::path& folder);

// Creates `path`, which must not exist yet, readable and writable by its owner only from the first
// byte (POSIX: opened with mode 0600 and O_EXCL; Windows: created new in a private folder, inheriting
// its access list), writes `content` and flushes it to disk. False, with nothing written, when `path`
// already exists; a file that cannot be written whole is removed again and the error returned.
std::expected<bool, std::string> WriteNewPrivateFile(const std::filesystem::path& path, std::string_view content);

}  // namespace orv::platform
