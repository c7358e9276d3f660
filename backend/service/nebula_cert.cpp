// The certificate operations of the Nebula controller. The rest of the controller is in nebula.cpp.
#include <chrono>
#include <iostream>

#include "nebula.h"

namespace orv::service {

namespace {

// The error as one line on standard output, written in one piece so lines from other tasks cannot
// split it.
void WriteLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  text.push_back('\n');
  std::cout << text << std::flush;
}

}  // namespace

std::expected<NebulaCertificateDetails, std::string> Nebula::GetCert() const {
  auto details = ReadCertificateFile(config_);
  if (!details) WriteLine(details.error());
  return details;
}

bool Nebula::IsExpired() const {
  const auto details = GetCert();
  if (!details) return false;  // unreadable counts as not expired; GetCert has written its line
  return IsOutsideValidity(*details, std::chrono::system_clock::now());
}

}  // namespace orv::service
