// GetCert on a realistic configuration file, as the console calls it after each download: the file
// holds the CA, this PC's certificate and its key inline, as the overlay service delivers them, plus the
// agent's other settings. The certificates are made fresh by nebula-cert (which must be on PATH).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "nebula.h"

namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string Indented(const std::string& text) {
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) out += "    " + line + "\n";
  return out;
}

// Makes the folder and the configuration in it once for the whole run.
class RealisticConfig {
 public:
  RealisticConfig() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orv-cert-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    const std::string d = dir_.string();
    const std::string command =
        "nebula-cert ca -name 'Orvantis Network CA' -groups clients,nas -out-crt " + d + "/ca.crt -out-key " + d +
        "/ca.key && nebula-cert sign -ca-crt " + d + "/ca.crt -ca-key " + d +
        "/ca.key -name pc-3f2a -ip 10.1.0.5/16 -groups clients -subnets 192.168.1.0/24 -out-crt " + d +
        "/pc.crt -out-key " + d + "/pc.key";
    if (std::system((command + " >/dev/null").c_str()) != 0) {
      std::cerr << "cert_bench: nebula-cert failed (is it on PATH?)\n";
      std::exit(1);
    }
    std::ofstream(dir_ / "nebula.yml")
        << "pki:\n  ca: |\n"
        << Indented(ReadFile(dir_ / "ca.crt")) << "  cert: |\n"
        << Indented(ReadFile(dir_ / "pc.crt")) << "  key: |\n"
        << Indented(ReadFile(dir_ / "pc.key"))
        << "static_host_map:\n  \"10.1.0.1\": [\"198.51.100.7:4242\", \"[2001:db8::7]:4242\"]\n"
           "lighthouse:\n  am_lighthouse: false\n  interval: 60\n  hosts:\n    - \"10.1.0.1\"\n"
           "listen:\n  host: 0.0.0.0\n  port: 0\npunchy:\n  punch: true\n  respond: true\n"
           "relay:\n  relays:\n    - 10.1.0.1\n  use_relays: true\n"
           "tun:\n  disabled: false\n  dev: nebula1\n  drop_local_broadcast: false\n  mtu: 1300\n"
           "logging:\n  level: info\n  format: text\n"
           "firewall:\n  conntrack:\n    tcp_timeout: 12m\n    udp_timeout: 3m\n    default_timeout: 10m\n"
           "  outbound:\n    - port: any\n      proto: any\n      host: any\n"
           "  inbound:\n    - port: any\n      proto: icmp\n      host: any\n"
           "    - port: 445\n      proto: tcp\n      groups:\n        - nas\n";
  }
  ~RealisticConfig() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path path() const { return dir_ / "nebula.yml"; }

 private:
  std::filesystem::path dir_;
};

const RealisticConfig& Config() {
  static RealisticConfig config;
  return config;
}

void BM_GetCert(benchmark::State& state) {
  orv::service::Nebula nebula(Config().path());
  for (auto _ : state) {
    auto cert = nebula.GetCert();
    if (!cert) {
      state.SkipWithError(cert.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(cert);
  }
}
BENCHMARK(BM_GetCert)->Unit(benchmark::kMicrosecond);

// GetCert plus the JSON object the page receives.
void BM_GetCertAsJson(benchmark::State& state) {
  orv::service::Nebula nebula(Config().path());
  for (auto _ : state) {
    auto cert = nebula.GetCert();
    if (!cert) {
      state.SkipWithError(cert.error().c_str());
      break;
    }
    auto json = orv::service::ToJson(*cert);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_GetCertAsJson)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
