#include "certificate.h"

#include <yaml-cpp/yaml.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "encoding.h"
#include "local_zone.h"
#include "pem.h"
#include "proto_reader.h"
#include "yaml_guard.h"

namespace orv::service {

namespace {

constexpr std::string_view kCertificateLabel = "NEBULA CERTIFICATE";
constexpr std::size_t kMinPublicKeyBytes = 32;

// RawNebulaCertificateDetails as it arrives on the wire.
struct RawDetails {
  std::string name;
  std::vector<std::uint32_t> ips;
  std::vector<std::uint32_t> subnets;
  std::vector<std::string> groups;
  std::int64_t notBefore = 0;
  std::int64_t notAfter = 0;
  std::vector<std::uint8_t> publicKey;
  bool isCA = false;
  std::vector<std::uint8_t> issuer;
  std::int32_t curve = 0;  // CURVE25519 = 0, P256 = 1; read, not reported
};

// RawNebulaCertificate. The signature is kept only because it is part of the message; nobody checks it.
struct RawCertificate {
  std::optional<RawDetails> details;
  std::vector<std::uint8_t> signature;
};

using proto::Field;
using proto::WireType;

std::expected<std::string, std::string> StringField(const Field& field) {
  if (!proto::IsValidUtf8(field.bytes)) return std::unexpected("protobuf: string field contains invalid UTF-8");
  return std::string(field.bytes.begin(), field.bytes.end());
}

// Decodes one occurrence of the details message into `out`. A message field that occurs more than once
// is merged, as protobuf readers do: scalars take the last value, repeated fields append.
//
// A known field that arrives with a wire type other than its own is not that field's encoding; like any
// protobuf reader we skip it as an unknown field.
std::expected<void, std::string> DecodeDetails(std::span<const std::uint8_t> bytes, RawDetails& out) {
  proto::Reader reader(bytes);
  while (!reader.AtEnd()) {
    auto field = reader.Next();
    if (!field) return std::unexpected(field.error());
    const bool isVarint = field->type == WireType::kVarint;
    const bool isBytes = field->type == WireType::kLengthDelimited;
    switch (field->number) {
      case 1:
        if (isBytes) {
          auto text = StringField(*field);
          if (!text) return std::unexpected(text.error());
          out.name = std::move(*text);
        }
        break;
      case 2:
        if (auto ok = proto::AppendRepeatedUint32(*field, out.ips); !ok) return ok;
        break;
      case 3:
        if (auto ok = proto::AppendRepeatedUint32(*field, out.subnets); !ok) return ok;
        break;
      case 4:
        if (isBytes) {
          auto text = StringField(*field);
          if (!text) return std::unexpected(text.error());
          out.groups.push_back(std::move(*text));
        }
        break;
      case 5:
        if (isVarint) out.notBefore = static_cast<std::int64_t>(field->scalar);
        break;
      case 6:
        if (isVarint) out.notAfter = static_cast<std::int64_t>(field->scalar);
        break;
      case 7:
        if (isBytes) out.publicKey.assign(field->bytes.begin(), field->bytes.end());
        break;
      case 8:
        if (isVarint) out.isCA = field->scalar != 0;
        break;
      case 9:
        if (isBytes) out.issuer.assign(field->bytes.begin(), field->bytes.end());
        break;
      case 100:
        if (isVarint) out.curve = static_cast<std::int32_t>(field->scalar);
        break;
      default:
        break;  // unknown field, already consumed by the reader
    }
  }
  return {};
}

std::expected<RawCertificate, std::string> DecodeCertificate(std::span<const std::uint8_t> bytes) {
  RawCertificate certificate;
  proto::Reader reader(bytes);
  while (!reader.AtEnd()) {
    auto field = reader.Next();
    if (!field) return std::unexpected(field.error());
    if (field->type != WireType::kLengthDelimited) continue;
    if (field->number == 1) {
      if (!certificate.details) certificate.details.emplace();
      if (auto ok = DecodeDetails(field->bytes, *certificate.details); !ok) return std::unexpected(ok.error());
    } else if (field->number == 2) {
      certificate.signature.assign(field->bytes.begin(), field->bytes.end());
    }
  }
  return certificate;
}

std::string DottedQuad(std::uint32_t address) {
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xffu) + '.' +
         std::to_string((address >> 8) & 0xffu) + '.' + std::to_string(address & 0xffu);
}

// The address as stored, then the prefix length when the mask is one, else the mask in hex.
std::string AddressText(std::uint32_t address, std::uint32_t mask) {
  const std::uint32_t hostBits = ~mask;
  if ((hostBits & (hostBits + 1)) == 0) return DottedQuad(address) + '/' + std::to_string(std::popcount(mask));
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(mask));
  return DottedQuad(address) + '/' + hex;
}

std::vector<std::string> AddressTexts(const std::vector<std::uint32_t>& pairs) {
  std::vector<std::string> texts;
  texts.reserve(pairs.size() / 2);
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) texts.push_back(AddressText(pairs[i], pairs[i + 1]));
  return texts;
}

// The path as UTF-8 for error texts; string() could throw on Windows for names outside the code page.
std::string PathText(const std::filesystem::path& path) {
  const auto utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

std::expected<std::string, std::string> ReadWholeFile(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    return std::unexpected("read " + PathText(path) + ": " + std::make_error_code(std::errc::is_a_directory).message());
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int error = errno != 0 ? errno : EIO;
    return std::unexpected("open " + PathText(path) + ": " + std::generic_category().message(error));
  }
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::unexpected("read " + PathText(path) + ": " + std::generic_category().message(EIO));
  return std::move(content).str();
}

// The text of "pki" → "cert"; missing keys and null values count as empty text.
std::expected<std::string, std::string> CertificateText(std::string_view yaml) {
  try {
    auto loaded = LoadBoundedYaml(yaml);
    if (!loaded) return std::unexpected(loaded.error());
    const YAML::Node root = *loaded;
    if (root.IsNull()) return std::string();
    if (!root.IsMap()) return std::unexpected(YamlKindError(root, "the configuration is not a mapping"));
    const YAML::Node pki = root["pki"];
    if (!pki.IsDefined() || pki.IsNull()) return std::string();
    if (!pki.IsMap()) return std::unexpected(YamlKindError(pki, "\"pki\" is not a mapping"));
    const YAML::Node cert = pki["cert"];
    if (!cert.IsDefined() || cert.IsNull()) return std::string();
    if (!cert.IsScalar()) return std::unexpected(YamlKindError(cert, "\"cert\" is not a string"));
    return cert.Scalar();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// RFC 3339 in the PC's zone: "2025-03-01T08:00:00+08:00", or "...Z" at offset zero. Times are whole
// seconds, so there is never a fraction.
std::expected<std::string, std::string> LocalTimeText(std::chrono::sys_seconds at) {
  using namespace std::chrono;
  // 0000-01-01 and 9999-12-31 with a day to spare either side for the zone offset; the precise test on
  // the local year follows. Keeps the platform away from times it cannot represent.
  constexpr sys_seconds kEarliest = sys_days{year{0} / January / 1} - days{2};
  constexpr sys_seconds kLatest = sys_days{year{10000} / January / 1} + days{2};
  const std::string outOfRange = "year outside of range [0,9999]";
  if (at < kEarliest || at > kLatest) return std::unexpected(outOfRange);

  auto offset = platform::LocalUtcOffset(at);
  if (!offset) return std::unexpected(offset.error());
  // RFC 3339 offsets have no seconds (old local mean times do); a whole-minute offset keeps the instant
  // exact.
  const auto offsetMinutes = duration_cast<minutes>(*offset);
  const auto local = at + offsetMinutes;
  const sys_days day = floor<days>(local);
  const year_month_day date{day};
  const int y = static_cast<int>(date.year());
  if (y < 0 || y > 9999) return std::unexpected(outOfRange);
  const hh_mm_ss clock{local - day};

  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", y, static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
  std::string result = text;
  if (offsetMinutes.count() == 0) return result + 'Z';
  const auto total = offsetMinutes.count();
  const auto magnitude = total < 0 ? -total : total;
  std::snprintf(text, sizeof text, "%c%02d:%02d", total < 0 ? '-' : '+', static_cast<int>(magnitude / 60),
                static_cast<int>(magnitude % 60));
  return result + text;
}

}  // namespace

std::expected<NebulaCertificateDetails, std::string> ParseCertificateBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected("nil byte array");
  auto raw = DecodeCertificate(bytes);
  if (!raw) return std::unexpected(raw.error());
  if (!raw->details) return std::unexpected("encoded Details was nil");
  RawDetails& details = *raw->details;
  if (details.ips.size() % 2 != 0) return std::unexpected("encoded IPs should be in pairs, an odd number was found");
  if (details.subnets.size() % 2 != 0)
    return std::unexpected("encoded Subnets should be in pairs, an odd number was found");
  if (details.publicKey.size() < kMinPublicKeyBytes)
    return std::unexpected("Public key was fewer than 32 bytes; " + std::to_string(details.publicKey.size()));

  using std::chrono::seconds;
  return NebulaCertificateDetails{
      .Name = std::move(details.name),
      .Ips = AddressTexts(details.ips),
      .Subnets = AddressTexts(details.subnets),
      .Groups = std::move(details.groups),
      .NotBefore = std::chrono::sys_seconds{seconds{details.notBefore}},
      .NotAfter = std::chrono::sys_seconds{seconds{details.notAfter}},
      .PublicKey = std::move(details.publicKey),
      .IsCA = details.isCA,
      .Issuer = encoding::Hex(details.issuer),
  };
}

std::expected<NebulaCertificateDetails, std::string> ParseCertificatePem(std::string_view pem) {
  auto block = pem::DecodeFirstBlock(pem);
  if (!block) return std::unexpected("input did not contain a valid PEM encoded block");
  if (block->label != kCertificateLabel)
    return std::unexpected("bytes did not contain a proper nebula certificate banner");
  return ParseCertificateBytes(block->bytes);
}

std::expected<NebulaCertificateDetails, std::string> ReadCertificateYaml(std::string_view yaml) {
  auto text = CertificateText(yaml);
  if (!text) return std::unexpected(text.error());
  return ParseCertificatePem(*text);
}

std::expected<NebulaCertificateDetails, std::string> ReadCertificateFile(const std::filesystem::path& config) {
  auto content = ReadWholeFile(config);
  if (!content) return std::unexpected(content.error());
  return ReadCertificateYaml(*content);
}

bool IsOutsideValidity(const NebulaCertificateDetails& details, std::chrono::system_clock::time_point now) {
  // Compare in whole seconds (the certificate's unit) so that times far from now cannot overflow the
  // clock's finer unit; a fraction of a second in `now` puts it after the second it started.
  const auto nowSeconds = std::chrono::floor<std::chrono::seconds>(now);
  const bool hasFraction = now != nowSeconds;
  const bool notYetValid = details.NotBefore > nowSeconds;
  const bool expired = hasFraction ? details.NotAfter <= nowSeconds : details.NotAfter < nowSeconds;
  return notYetValid || expired;
}

std::expected<nlohmann::ordered_json, std::string> ToJson(const NebulaCertificateDetails& details) {
  auto notBefore = LocalTimeText(details.NotBefore);
  if (!notBefore) return std::unexpected("NotBefore: " + notBefore.error());
  auto notAfter = LocalTimeText(details.NotAfter);
  if (!notAfter) return std::unexpected("NotAfter: " + notAfter.error());

  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["Name"] = details.Name;
  json["Ips"] = details.Ips;
  json["Subnets"] = details.Subnets;
  json["Groups"] = details.Groups;
  json["NotBefore"] = *notBefore;
  json["NotAfter"] = *notAfter;
  json["PublicKey"] = encoding::EncodeBase64(details.PublicKey);
  json["IsCA"] = details.IsCA;
  json["Issuer"] = details.Issuer;
  return json;
}

}  // namespace orv::service
