#pragma once
// Real overlay certificates made with nebula-cert: a CA, a certificate valid for a day (for years in
// the Windows build) and one that has already expired. On Linux they are made once per test program;
// nebula-cert is a Linux program, so the Windows build makes them when it builds the tests and puts
// them in the folder "pki" beside the test executable.
#include <cstdlib>
#include <string>
#include <thread>

#include "test_support.h"
#ifdef _WIN32
#include "env.h"
#endif

namespace orv::test {

struct NebulaPki {
  TempDir dir;
  std::string ca, validCert, validKey, expiredCert, expiredKey;
  bool ok = false;

  static const NebulaPki& Get() {
    static NebulaPki pki;
    return pki;
  }

  // The PEM text indented to sit in a YAML block scalar.
  static std::string Indented(const std::string& pem, const std::string& indent = "    ") {
    std::string out;
    std::size_t start = 0;
    while (start < pem.size()) {
      auto end = pem.find('\n', start);
      if (end == std::string::npos) end = pem.size();
      out += indent + pem.substr(start, end - start) + "\n";
      start = end + 1;
    }
    return out;
  }

 private:
#ifdef _WIN32
  NebulaPki() {
    // The expired certificate was valid for one second when it was made; the build waited past it.
    const auto folder = platform::ExecutablePath().parent_path() / "pki";
    Load(folder);
    ok = !ca.empty() && !validCert.empty() && !validKey.empty() && !expiredCert.empty() && !expiredKey.empty();
  }
#else
  NebulaPki() {
    const std::string tool = NEBULA_CERT_TOOL;
    const std::string d = dir.path().string();
    auto run = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; };
    const auto expiredAt = std::chrono::system_clock::now() + 1s;
    ok = run(tool + " ca -name orv-test-ca -duration 48h -out-crt " + d + "/ca.crt -out-key " + d + "/ca.key") &&
         run(tool + " sign -ca-crt " + d + "/ca.crt -ca-key " + d + "/ca.key -name expired -ip 10.42.0.3/24" +
             " -duration 1s -out-crt " + d + "/expired.crt -out-key " + d + "/expired.key") &&
         run(tool + " sign -ca-crt " + d + "/ca.crt -ca-key " + d + "/ca.key -name pc -ip 10.42.0.2/24" +
             " -duration 24h -out-crt " + d + "/pc.crt -out-key " + d + "/pc.key");
    Load(dir.path());
    // Valid for its one second (both boundary instants count as valid): wait until it is past.
    std::this_thread::sleep_until(expiredAt + 1100ms);
  }
#endif

  void Load(const std::filesystem::path& folder) {
    ca = ReadFile(folder / "ca.crt");
    validCert = ReadFile(folder / "pc.crt");
    validKey = ReadFile(folder / "pc.key");
    expiredCert = ReadFile(folder / "expired.crt");
    expiredKey = ReadFile(folder / "expired.key");
  }
};

}  // namespace orv::test
