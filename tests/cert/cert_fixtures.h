/*
 * Builds test input from the inside out: ProtoWriter appends fields to a byte buffer, ValidDetails
 * and CertificateWith nest two such messages, Pem turns the bytes into text, and AgentConfig sets
 * that text into YAML. The writer does not check what it is given, so tests can repeat fields, use
 * the wrong wire type or leave fields out. TempDir, WriteFile and ReadFile serve the tests that
 * need real files.
 */
#pragma once
// Helpers for the certificate tests that run on every platform: a temporary folder, protobuf bytes
// built by hand, PEM around them, and an agent configuration around that.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "encoding.h"

namespace orv::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A folder of its own under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    for (;;) {
      path_ = std::filesystem::temp_directory_path() / ("orv-cert-" + std::to_string(random()));
      // create_directory returns false if the name already exists, so the loop draws another
      // number and never takes over a folder it did not make. Other failures throw.
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time, while the other object may still be using
  // it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& path, std::string_view content) {
  // Binary mode keeps line ends as given, which matters for byte-for-byte comparisons on Windows.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A protobuf message written field by field, in the order the calls are made.
class ProtoWriter {
 public:
  ProtoWriter& Varint(std::uint32_t field, std::uint64_t value) {
    Tag(field, 0);
    RawVarint(value);
    return *this;
  }
  ProtoWriter& Fixed64(std::uint32_t field, std::uint64_t value) {
    Tag(field, 1);
    // Lowest byte first, whatever the byte order of the machine.
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }
  ProtoWriter& Fixed32(std::uint32_t field, std::uint32_t value) {
    Tag(field, 5);
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }
  // The parameter type is written out in full because inside this class the name Bytes means this
  // method.
  ProtoWriter& Bytes(std::uint32_t field, const orv::test::Bytes& value) {
    Tag(field, 2);
    RawVarint(value.size());
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    return *this;
  }
  ProtoWriter& String(std::uint32_t field, std::string_view value) { return Bytes(field, ToBytes(value)); }
  ProtoWriter& Message(std::uint32_t field, const ProtoWriter& value) { return Bytes(field, value.bytes()); }
  ProtoWriter& Packed(std::uint32_t field, std::initializer_list<std::uint64_t> values) {
    // A packed list needs its length in bytes before its values, so they are first collected in a
    // writer of their own. An empty list still writes a field, with length 0.
    ProtoWriter run;
    for (auto v : values) run.RawVarint(v);
    return Bytes(field, run.bytes());
  }
  ProtoWriter& Unpacked(std::uint32_t field, std::initializer_list<std::uint64_t> values) {
    // Each value gets its own key, so an empty list writes nothing at all.
    for (auto v : values) Varint(field, v);
    return *this;
  }
  // Writes just the opening key; the caller has to add the matching EndGroup with the same field
  // number.
  ProtoWriter& StartGroup(std::uint32_t field) { return Tag(field, 3); }
  ProtoWriter& EndGroup(std::uint32_t field) { return Tag(field, 4); }
  ProtoWriter& Raw(const orv::test::Bytes& raw) {
    bytes_.insert(bytes_.end(), raw.begin(), raw.end());
    return *this;
  }
  ProtoWriter& Tag(std::uint32_t field, std::uint32_t wireType) {
    // The low three bits hold the wire type and the rest the field number: field 1 with type 2
    // gives 0x0a. From field 16 on, the key takes two bytes.
    RawVarint((std::uint64_t{field} << 3) | wireType);
    return *this;
  }
  ProtoWriter& RawVarint(std::uint64_t value) {
    // Seven bits at a time, lowest first, with the top bit set while more bytes follow. 300 is
    // written as 0xac 0x02: the first byte holds the low seven bits, 0x2c, plus 0x80, and 300 >> 7
    // leaves 2.
    while (value >= 0x80) {
      bytes_.push_back(static_cast<std::uint8_t>(value | 0x80));
      value >>= 7;
    }
    bytes_.push_back(static_cast<std::uint8_t>(value));
    return *this;
  }

  // The reference is valid as long as the writer lives; for a temporary writer that is until the
  // end of the full expression.
  const orv::test::Bytes& bytes() const { return bytes_; }

 private:
  orv::test::Bytes bytes_;
};

// The address 10.1.2.3 as the certificate stores it.
constexpr std::uint32_t Ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// A certificate's details with every field the host reads set to a plain valid value; tests change what
// they are about.
inline ProtoWriter ValidDetails() {
  ProtoWriter details;
  // Tests change this by appending: a second value for a single field such as 1 or 7 replaces the
  // first, while lists such as 2, 3 and 4 grow. Field 8 is left out, so IsCA reads as false.
  details.String(1, "laptop")
      .Packed(2, {Ip(10, 1, 2, 3), Ip(255, 255, 0, 0)})
      .Packed(3, {Ip(192, 168, 1, 0), Ip(255, 255, 255, 0)})
      .String(4, "clients")
      .Varint(5, 1'700'000'000)
      .Varint(6, 1'800'000'000)
      .Bytes(7, orv::test::Bytes(32, 0xab))
      .Bytes(9, orv::test::Bytes{0x01, 0xfe});
  return details;
}

inline ProtoWriter CertificateWith(const ProtoWriter& details) {
  ProtoWriter certificate;
  certificate.Message(1, details).Bytes(2, orv::test::Bytes(64, 0x55));
  return certificate;
}

// Base64 content in 64-column lines, as PEM writers lay it out.
inline std::string Pem(std::string_view label, const orv::test::Bytes& content) {
  const std::string encoded = orv::encoding::EncodeBase64(content);
  std::string text = "-----BEGIN " + std::string(label) + "-----\n";
  // The last line may be shorter than 64 characters; empty content gives no line between the two
  // banners.
  for (std::size_t i = 0; i < encoded.size(); i += 64) text += encoded.substr(i, 64) + "\n";
  return text + "-----END " + std::string(label) + "-----\n";
}

inline std::string NebulaPem(const orv::test::Bytes& content) { return Pem("NEBULA CERTIFICATE", content); }

inline std::string Indented(std::string_view text, std::string_view indent) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // Text without a final newline still yields its last line, and the output adds the newline:
    // "a\nb" becomes two indented lines. Here end + 1 passes the text's size, which ends the loop.
    if (end == std::string_view::npos) end = text.size();
    out += std::string(indent) + std::string(text.substr(start, end - start)) + "\n";
    start = end + 1;
  }
  return out;
}

// The PEM texts as YAML block scalars under "pki", inside an otherwise realistic agent configuration.
inline std::string AgentConfig(std::string_view certPem, std::string_view caPem =
                                                             "-----BEGIN NEBULA CERTIFICATE-----\n"
                                                             "CkAKDk9ydmFudGlzIENBKJ2k\n"
                                                             "-----END NEBULA CERTIFICATE-----\n") {
  // The PEM lines are indented by four spaces, deeper than the two of "ca" and "cert", so YAML
  // takes them as part of the block text and not as new keys.
  return "# Nebula configuration for this PC, issued by the overlay service.\n"
         "pki:\n"
         "  # The network's certificate authority.\n"
         "  ca: |\n" +
         Indented(caPem, "    ") + "  cert: |\n" + Indented(certPem, "    ") +
         "  key: /etc/nebula/host.key\n"
         "static_host_map:\n"
         "  \"10.1.0.1\": [\"198.51.100.7:4242\"]\n"
         "lighthouse:\n"
         "  am_lighthouse: false\n"
         "  interval: 60\n"
         "  hosts:\n"
         "    - \"10.1.0.1\"\n"
         "listen:\n"
         "  host: 0.0.0.0\n"
         "  port: 0\n"
         "punchy:\n"
         "  punch: true\n"
         "tun:\n"
         "  dev: nebula1\n"
         "  mtu: 1300\n"
         "logging:\n"
         "  level: info\n"
         "  format: text\n"
         "firewall:\n"
         "  outbound:\n"
         "    - port: any\n"
         "      proto: any\n"
         "      host: any\n"
         "  inbound:\n"
         "    - port: any\n"
         "      proto: icmp\n"
         "      host: any\n";
}

}  // namespace orv::test
