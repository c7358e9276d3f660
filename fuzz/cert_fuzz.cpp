// Feeds arbitrary input to the certificate reader at each of its three entry points: as a configuration
// file, as PEM text, and as the protobuf message itself (so that mutations reach the wire reader without
// first having to form valid base64). Any crash, sanitizer report or broken invariant is a finding.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "certificate.h"
#include "encoding.h"
#include "pem.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

void Check(const orv::service::NebulaCertificateDetails& cert) {
  Require(cert.PublicKey.size() >= 32);
  for (const auto* list : {&cert.Ips, &cert.Subnets})
    for (const auto& text : *list) Require(text.find('/') != std::string::npos);
  (void)orv::service::IsOutsideValidity(cert, std::chrono::system_clock::now());
  if (auto json = orv::service::ToJson(cert)) {
    // Throws (and so aborts) on text that is not UTF-8.
    Require(!json->dump().empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto cert = orv::service::ReadCertificateYaml(text)) Check(*cert);
  if (auto cert = orv::service::ParseCertificatePem(text)) Check(*cert);
  if (auto cert = orv::service::ParseCertificateBytes({data, size})) Check(*cert);
  if (auto block = orv::service::pem::DecodeFirstBlock(text))
    Require(orv::encoding::DecodeBase64(orv::encoding::EncodeBase64(block->bytes)) == block->bytes);
  return 0;
}
