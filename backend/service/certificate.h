#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv::service {

// The details of this PC's overlay certificate, as the host reports them to the pages.
struct NebulaCertificateDetails {
  std::string Name;
  std::vector<std::string> Ips;      // "10.1.2.3/16", or "10.1.2.3/ff00ff00" for a mask that is no prefix
  std::vector<std::string> Subnets;  // as Ips
  std::vector<std::string> Groups;
  std::chrono::sys_seconds NotBefore{};
  std::chrono::sys_seconds NotAfter{};
  std::vector<std::uint8_t> PublicKey;
  bool IsCA = false;
  std::string Issuer;  // lower-case hex; empty when there is none
};

// Reads the certificate out of an overlay configuration file: YAML "pki" → "cert" → PEM → protobuf.
// The error is the text the page receives.
std::expected<NebulaCertificateDetails, std::string> ReadCertificateFile(const std::filesystem::path& config);

// The same, from the configuration file's text.
std::expected<NebulaCertificateDetails, std::string> ReadCertificateYaml(std::string_view yaml);

// The same, from the certificate's PEM text.
std::expected<NebulaCertificateDetails, std::string> ParseCertificatePem(std::string_view pem);

// The same, from the PEM block's content: the protobuf message.
std::expected<NebulaCertificateDetails, std::string> ParseCertificateBytes(std::span<const std::uint8_t> bytes);

// Outside the validity period at `now`; both boundary instants count as valid.
bool IsOutsideValidity(const NebulaCertificateDetails& details, std::chrono::system_clock::time_point now);

// The JSON object the page receives: keys in field order, lists never null, times in RFC 3339 in the
// PC's local zone, bytes as padded base64. Fails for times outside the years 0-9999.
std::expected<nlohmann::ordered_json, std::string> ToJson(const NebulaCertificateDetails& details);

}  // namespace orv::service
