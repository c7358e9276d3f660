// The certificate operations of the Nebula controller. The rest of the controller is in nebula.cpp.
#include <chrono>

#include "nebula.h"

namespace orv::service {

std::expected<NebulaCertificateDetails, std::string> Nebula::GetCert() const {
  auto details = ReadCertificateFile(config_);
  if (!details) {
    // One line, even when the text carries line breaks (a path may hold any character).
    std::string line = details.error();
    for (char& c : line)
      if (c == '\n' || c == '\r') c = ' ';
    EmitLine(line);
  }
  return details;
}

bool Nebula::IsExpired() const {
  const auto details = GetCert();
  if (!details) return false;  // unreadable counts as not expired; GetCert has written its line
  return IsOutsideValidity(*details, std::chrono::system_clock::now());
}

}  // namespace orv::service
