#pragma once
// Reading the registry, for every Windows file of the program: string and number values, each read
// through the registry view the caller names, bounded in size and checked for its type. Only Windows
// files include this.

#include <windows.h>

#include <expected>
#include <string>

namespace orv::platform::win {

// Which registry a 64-bit program reads: its own (64-bit) keys, or the ones 32-bit programs see
// (where, for example, the WebView2 runtime records itself).
enum class RegistryView { k64Bit, k32Bit };

// What a REG_EXPAND_SZ value gives: its text as stored, or with the environment's values put in for
// its %NAME% parts (as RegGetValue does).
enum class ExpandableString { kAsStored, kExpanded };

// The longest value taken, in UTF-16 units with its terminating NUL when one is stored: longer values
// are an error, never a cut.
inline constexpr DWORD kMaxRegistryStringUnits = 1023;

// A REG_SZ or REG_EXPAND_SZ value up to its first NUL. Any other type, a missing key or value and an
// over-long value are errors whose text names what failed.
std::expected<std::wstring, std::string> ReadRegistryString(HKEY root, const wchar_t* subkey, const wchar_t* name,
                                                            RegistryView view, ExpandableString expandable);

// A REG_DWORD value. Any other type, a missing key or value are errors.
std::expected<DWORD, std::string> ReadRegistryDword(HKEY root, const wchar_t* subkey, const wchar_t* name,
                                                    RegistryView view);

}  // namespace orv::platform::win
