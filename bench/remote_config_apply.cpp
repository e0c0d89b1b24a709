// Parsing and applying a large trusted configuration, against the bare JSON parse of the same
// text in the same run: the apply should stay within about twice the parse.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <string>

#include "app/config/remote_config_service.h"
#include "platform/core/preference_store.h"
#include "platform/core/virtual_clock.h"

namespace {

using zorv::Json;

// A self-signed certificate (its body is one whole DER object, so every block carries a pin).
const char* kCert =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBjTCCATOgAwIBAgIUEfb54RlQM3Rn72IPYNeu8r0pHg0wCgYIKoZIzj0EAwIw\n"
    "GzEZMBcGA1UEAwwQcGluLnpvcnYuZXhhbXBsZTAgFw0yNjEyMTIxNzU3MTRaGA8y\n"
    "MTI2MTExODE3NTcxNFowGzEZMBcGA1UEAwwQcGluLnpvcnYuZXhhbXBsZTBZMBMG\n"
    "ByqGSM49AgEGCCqGSM49AwEHA0IABJDp0jYch6Rr+HwjlzkDHe608a+iaCGkclOQ\n"
    "pBAhydf10pNfQ22etHqYMQ+DZs/9okAVx9hlkWwkxBHagKm1OiajUzBRMB0GA1Ud\n"
    "DgQWBBSki7fb3SPXpJb1sLli21enP+DvDjAfBgNVHSMEGDAWgBSki7fb3SPXpJb1\n"
    "sLli21enP+DvDjAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIQCe\n"
    "y9xwMNmcCZ+nWZTdVF35t5330h1EjwOYVbHZ7liuQwIgFtFA9XuKEuTAgm8/C8u7\n"
    "omEAQ9r7ejiRrp9TnBF4tr0=\n"
    "-----END CERTIFICATE-----";

std::string ip(int node, int i) {
  return "11." + std::to_string(node / 250) + "." + std::to_string(node % 250) + "." + std::to_string(i + 1);
}

// About 1 MB: 300 servers, 3000 entry addresses, an entry pool, and per-node transports.
std::string largeConfig() {
  Json c = Json::object();
  c["tunnel_mtu"] = 1400;
  Json servers = Json::array(), entryIps = Json::object(), pool = Json::object(), nodes = Json::object();
  const char* langs[] = {"ar", "en", "fa", "hi", "id", "ms", "ru", "th", "tr"};
  for (int n = 0; n < 300; ++n) {
    const std::string id = "node-" + std::to_string(n);
    Json names = Json::object();
    for (const char* l : langs) names[l] = std::string("City ") + l + " " + std::to_string(n);
    servers.push_back(
        {{"id", id},
         {"flag", "XX"},
         {"city", "City " + std::to_string(n)},
         {"city_i18n", names},
         {"ping", 40 + n % 90},
         {"link", "vless://0f6b3a52-8f0e-4c55-9d1b-" + std::to_string(100000000000 + n) + "@" + ip(n, 0) +
                      ":443?security=reality&type=tcp&flow=xtls-rprx-vision&sni=www.example.com&fp=chrome"
                      "&pbk=Zx3v8bT1yQ0m4Ck2rJ7pW9sL5aN6dF0gH1jK3lM8nOq&sid=6ba85179e30d4fc2"},
         {"transport", "reality-tcp"},
         {"region_group", "Region " + std::to_string(n % 12)}});
    Json ips = Json::array();
    for (int i = 0; i < 10; ++i) ips.push_back(ip(n, i));
    entryIps[id] = ips;
    pool[id] = ips;
    nodes[id] = {{"shadowsocks",
                  {{"server", ip(n, 0)},
                   {"port", 8388},
                   {"method", "2022-blake3-aes-128-gcm"},
                   {"password", "AAECAwQFBgcICQoLDA0ODw=="},
                   {"server_pool", {ip(n, 1), ip(n, 2)}}}},
                 {"hysteria2",
                  {{"server", ip(n, 0)}, {"password", "hy2-" + id}, {"obfs", "ob-" + id}, {"cert", kCert}}},
                 {"tuic", {{"server", ip(n, 0)}, {"cert", kCert}}},
                 {"xhttp", {{"server", ip(n, 0)}, {"cert", kCert}}}};
  }
  c["servers"] = servers;
  c["entry_ips"] = entryIps;
  c["entry_pool"] = pool;
  c["node_transports"] = nodes;
  c["transport_chain"] = {"reality", "cdn", "hysteria2", "shadowsocks"};
  return c.dump();
}

struct Env {
  Env() {
    zorv::setClockForTesting(&clock);
    zorv::RemoteConfigService::Collaborators c;
    c.preferences = &store;
    c.log = [](const QString&) {};
    zorv::RemoteConfigService::resetForTesting(c);
  }
  zorv::VirtualClock clock;
  zorv::MemoryPreferenceStore store;
  std::string text = largeConfig();
};

Env& env() {
  static Env e;
  return e;
}

void BM_BareParse(benchmark::State& state) {
  const std::string& text = env().text;
  for (auto _ : state) {
    Json doc = Json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_ParseAndApply(benchmark::State& state) {
  const std::string& text = env().text;
  auto& service = zorv::RemoteConfigService::instance();
  for (auto _ : state) {
    Json doc = Json::parse(text);
    benchmark::DoNotOptimize(service._apply(doc));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}

BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndApply)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
