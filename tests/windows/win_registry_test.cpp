// The one registry reader of the Windows program, on keys this test writes (under HKEY_CURRENT_USER,
// and under HKEY_LOCAL_MACHINE where the 32-bit and 64-bit views differ), removed afterwards.
#include <gtest/gtest.h>

#include "win_test_support.h"  // windows.h first

#include <cstdint>
#include <optional>
#include <string>

#include "win_registry.h"
#include "win_util.h"

namespace orv::platform::win {
namespace {

// Writes values with the plain registry API and reads them back through ReadRegistryString and
// ReadRegistryDword, so the reader meets bytes exactly as a test laid them out, odd lengths and
// types included. The fixture's Put creates the key and stores one value; PutText does so for text
// in the current user's hive. All values go under this one key, which TearDown deletes after a
// test, so no test may build on what another has written. Reads that must be refused are checked
// as well as those that succeed.
constexpr const wchar_t* kTestKey = L"Software\\orvantis-vnet-registry-test";

class RegistryReader : public ::testing::Test {
 protected:
  void TearDown() override {
    RegDeleteKeyExW(HKEY_CURRENT_USER, kTestKey, KEY_WOW64_64KEY, 0);
    // One call deletes the key in one view only. The results are ignored because most tests create
    // nothing in this hive.
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kTestKey, view, 0);
  }
  // `size` is in bytes and is stored as given: no terminator is added or checked. The ASSERT
  // leaves only this function, so the calling test goes on after a failure.
  static void Put(HKEY hive, REGSAM view, const wchar_t* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    // Opens the key if it is already there, so several calls in one test add values side by side.
    ASSERT_EQ(RegCreateKeyExW(hive, kTestKey, 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
  }
  static void PutText(const wchar_t* name, DWORD type, const std::wstring& stored) {
    Put(HKEY_CURRENT_USER, KEY_WOW64_64KEY, name, type, stored.data(),
        static_cast<DWORD>(stored.size() * sizeof(wchar_t)));
  }
};

TEST_F(RegistryReader, StringValues) {
  SetEnvironmentVariableW(L"ORV_REGISTRY_TEST", L"C:\\expanded");
  // The "tooLong" case adds one more unit, so the two cases stand on either side of the limit.
  const std::wstring longest(kMaxRegistryStringUnits - 1, L'x');  // with its NUL: the most that is taken
  const DWORD number = 7;
  // Written here because PutText stores only text; its case has type 0 and is just read.
  Put(HKEY_CURRENT_USER, KEY_WOW64_64KEY, L"number", REG_DWORD, &number, sizeof number);
  struct Case {
    const char* name;
    const wchar_t* value;
    DWORD type;           // 0: written by the case itself (or not at all)
    // Texts with inner or final NULs need their length given, since a plain literal would end at
    // the first: "before\0after\0" is 6 + 1 + 5 + 1 = 13 units.
    std::wstring stored;  // as written, with its NULs
    ExpandableString expandable;
    std::optional<std::wstring> expected;  // nothing: an error
  } cases[] = {
      {"plain", L"plain", REG_SZ, std::wstring(L"张伟\\runtime\0", 11), ExpandableString::kAsStored, L"张伟\\runtime"},
      {"stored without its NUL", L"noNul", REG_SZ, L"120.0.0.0", ExpandableString::kAsStored, L"120.0.0.0"},
      {"up to the first NUL", L"firstNul", REG_SZ, std::wstring(L"before\0after\0", 13), ExpandableString::kAsStored,
       L"before"},
      {"expandable, as stored", L"expandable", REG_EXPAND_SZ, std::wstring(L"%ORV_REGISTRY_TEST%\\x\0", 22),
       ExpandableString::kAsStored, L"%ORV_REGISTRY_TEST%\\x"},
      {"expandable, expanded", L"expandable", REG_EXPAND_SZ, std::wstring(L"%ORV_REGISTRY_TEST%\\x\0", 22),
       ExpandableString::kExpanded, L"C:\\expanded\\x"},
      {"the longest taken", L"longest", REG_SZ, longest + L'\0', ExpandableString::kAsStored, longest},
      {"one unit too long", L"tooLong", REG_SZ, longest + L"y" + L'\0', ExpandableString::kAsStored, std::nullopt},
      {"a list of strings", L"list", REG_MULTI_SZ, std::wstring(L"a\0b\0\0", 5), ExpandableString::kAsStored,
       std::nullopt},
      {"a number", L"number", 0, L"", ExpandableString::kAsStored, std::nullopt},
      {"missing value", L"missing", 0, L"", ExpandableString::kAsStored, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.type) PutText(c.value, c.type, c.stored);
    auto read = ReadRegistryString(HKEY_CURRENT_USER, kTestKey, c.value, RegistryView::k64Bit, c.expandable);
    if (c.expected) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *c.expected);
    } else {
      ASSERT_FALSE(read);
      // The error has to name the value that could not be read.
      EXPECT_NE(read.error().find(Narrow(c.value)), std::string::npos) << read.error();
    }
  }
  SetEnvironmentVariableW(L"ORV_REGISTRY_TEST", nullptr);
}

TEST_F(RegistryReader, AMissingKeyIsAnError) {
  auto read = ReadRegistryString(HKEY_CURRENT_USER, L"Software\\orvantis-vnet-no-such-key", L"pv", RegistryView::k64Bit,
                                 ExpandableString::kAsStored);
  ASSERT_FALSE(read);
  // A search backwards from position 0 can match only there, so this tests how the text begins.
  EXPECT_EQ(read.error().rfind("open registry key: ", 0), 0u) << read.error();
  EXPECT_FALSE(
      ReadRegistryDword(HKEY_CURRENT_USER, L"Software\\orvantis-vnet-no-such-key", L"x", RegistryView::k64Bit));
}

TEST_F(RegistryReader, NumberValues) {
  const DWORD zero = 0;
  // The number would fit in a DWORD, so only the stored type or size can be the ground for
  // refusing it.
  const std::uint64_t wide = 1;
  Put(HKEY_CURRENT_USER, KEY_WOW64_64KEY, L"zero", REG_DWORD, &zero, sizeof zero);
  Put(HKEY_CURRENT_USER, KEY_WOW64_64KEY, L"wide", REG_QWORD, &wide, sizeof wide);
  // Two units are 4 bytes, the size of a DWORD: a reader that looked at the size alone would
  // accept this text.
  PutText(L"text", REG_SZ, std::wstring(L"0\0", 2));
  auto read = ReadRegistryDword(HKEY_CURRENT_USER, kTestKey, L"zero", RegistryView::k64Bit);
  ASSERT_TRUE(read) << read.error();
  // A stored zero is a value, not a failure.
  EXPECT_EQ(*read, 0u);
  for (const wchar_t* refused : {L"wide", L"text", L"missing"}) {
    SCOPED_TRACE(Narrow(refused));
    EXPECT_FALSE(ReadRegistryDword(HKEY_CURRENT_USER, kTestKey, refused, RegistryView::k64Bit));
  }
}

TEST_F(RegistryReader, EachViewSeesOnlyItsOwnKeys) {
  // The 32-bit programs' keys (where the WebView2 runtime records itself) are not the 64-bit ones.
  const std::wstring in32 = std::wstring(L"32\0", 3), in64 = std::wstring(L"64\0", 3);
  // Written alone at first: the 64-bit read below must fail before that view has a value of its
  // own.
  Put(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"view", REG_SZ, in32.data(), static_cast<DWORD>(in32.size() * 2));
  auto only32 =
      ReadRegistryString(HKEY_LOCAL_MACHINE, kTestKey, L"view", RegistryView::k64Bit, ExpandableString::kAsStored);
  EXPECT_FALSE(only32);
  Put(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, L"view", REG_SZ, in64.data(), static_cast<DWORD>(in64.size() * 2));
  // Read after both writes, so the second write is also shown not to have replaced the first.
  for (auto [view, expected] : {std::pair{RegistryView::k32Bit, L"32"}, std::pair{RegistryView::k64Bit, L"64"}}) {
    auto read = ReadRegistryString(HKEY_LOCAL_MACHINE, kTestKey, L"view", view, ExpandableString::kAsStored);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, expected);
  }
}

}  // namespace
}  // namespace orv::platform::win
