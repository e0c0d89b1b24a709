// Parsing and applying a large trusted configuration through the path a fetch takes (the body's
// text parsed into ordered JSON, then applied), against the plain, unordered nlohmann::json parse
// of the same text in the same run: "x_plain" is the first over the second, to stay within 3
// ("x_plain_max"). Four shapes: few nodes with many addresses, and many nodes with one or three.
// The library's own ordered parse of the same text is shown beside them.
//
// One object keyed by node id, of 10,000 and of 30,000 keys, parsed through the project's parse
// and as plain JSON, all four in turn in one run: each ordered parse no slower than the plain one
// of the same text ("x_plain_10k" and "x_plain_30k" at most "x_plain_max", 1), and the larger
// object within 4 times the smaller one ("x_growth").

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QCoreApplication>
#include <map>
#include <string>

#include "app/config/remote_config_service.h"
#include "platform/core/preference_store.h"
#include "platform/core/virtual_clock.h"
#include "bench/main/wall_time.h"

namespace {

using zorv::Json;

// A self-signed certificate (its body is one whole DER object, so every block carries a pin).
// Each block gets its own copy with a different serial number, so no memo of the last text
// makes the check look cheaper than it is.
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

// kCert with `serial` written into its serial number; the DER frame stays whole.
std::string certNumber(std::uint32_t serial) {
  static const QByteArray der = [] {
    QByteArray body;
    for (const QByteArray& line : QByteArray(kCert).split('\n'))
      if (!line.startsWith("-----")) body += line;
    return QByteArray::fromBase64(body);
  }();
  QByteArray copy = der;
  // 30 82 xx xx | 30 82 xx xx | a0 03 02 01 02 | 02 14 <20 serial bytes>
  for (int i = 0; i < 4; ++i) copy[15 + i] = static_cast<char>((serial >> (8 * (3 - i))) & 0xff);
  const QByteArray b64 = copy.toBase64();
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (qsizetype at = 0; at < b64.size(); at += 64) pem += b64.mid(at, 64).toStdString() + "\n";
  return pem + "-----END CERTIFICATE-----";
}

// `nodes` servers with `addresses` entry addresses each, an entry pool and per-node transports.
std::string largeConfig(int nodeCount, int addresses) {
  Json c = Json::object();
  c["tunnel_mtu"] = 1400;
  Json servers = Json::array(), entryIps = Json::object(), pool = Json::object(), nodes = Json::object();
  const char* langs[] = {"ar", "en", "fa", "hi", "id", "ms", "ru", "th", "tr"};
  std::uint32_t serial = 0;
  for (int n = 0; n < nodeCount; ++n) {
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
    for (int i = 0; i < addresses; ++i) ips.push_back(ip(n, i));
    entryIps[id] = ips;
    pool[id] = ips;
    nodes[id] = {{"shadowsocks",
                  {{"server", ip(n, 0)},
                   {"port", 8388},
                   {"method", "2022-blake3-aes-128-gcm"},
                   {"password", "AAECAwQFBgcICQoLDA0ODw=="},
                   {"server_pool", {ip(n, 1), ip(n, 2)}}}},
                 {"hysteria2",
                  {{"server", ip(n, 0)},
                   {"password", "hy2-" + id},
                   {"obfs", "ob-" + id},
                   {"cert", certNumber(++serial)}}},
                 {"tuic", {{"server", ip(n, 0)}, {"cert", certNumber(++serial)}}},
                 {"xhttp", {{"server", ip(n, 0)}, {"cert", certNumber(++serial)}}}};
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
  std::map<std::pair<int, int>, std::string> texts;

  const std::string& text(const benchmark::State& state) {
    const std::pair<int, int> shape{static_cast<int>(state.range(0)), static_cast<int>(state.range(1))};
    auto it = texts.find(shape);
    if (it == texts.end()) it = texts.emplace(shape, largeConfig(shape.first, shape.second)).first;
    return it->second;
  }
};

Env& env() {
  static Env e;
  return e;
}

using zorv::bench::secondsOf;

void BM_BareParse(benchmark::State& state) {
  const std::string& text = env().text(state);
  for (auto _ : state) {
    Json doc = Json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_ParseAndApply(benchmark::State& state) {
  const std::string& text = env().text(state);
  const QString body = QString::fromStdString(text);
  auto& service = zorv::RemoteConfigService::instance();
  double applySeconds = 0;
  double plainSeconds = 0;
  for (auto _ : state) {
    applySeconds += secondsOf([&] { benchmark::DoNotOptimize(service._applyText(body, true)); });
    // The floor, timed in turn so both see the same load on the machine.
    plainSeconds += secondsOf([&] {
      nlohmann::json doc = nlohmann::json::parse(text);
      benchmark::DoNotOptimize(doc);
    });
  }
  const double n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["apply_ms"] = applySeconds / n * 1e3;
  state.counters["plain_ms"] = plainSeconds / n * 1e3;
  state.counters["x_plain"] = plainSeconds > 0 ? applySeconds / plainSeconds : 0;
  state.counters["x_plain_max"] = 3;
}

// {nodes, addresses per node}
void shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"nodes", "addrs"});
  for (const auto& [nodes, addresses] : {std::pair{300, 10}, {3000, 1}, {3000, 3}, {10000, 1}})
    b->Args({nodes, addresses});
}

BENCHMARK(BM_BareParse)->Apply(shapes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndApply)->Apply(shapes)->Unit(benchmark::kMillisecond);

// One object of `keys` node ids, each with one entry address: the shape of entry_ips.
std::string keyedObject(int keys) {
  std::string text = "{";
  for (int n = 0; n < keys; ++n) {
    if (n > 0) text += ',';
    text += "\"node-" + std::to_string(n) + "\":[\"" + ip(n, 0) + "\"]";
  }
  return text + "}";
}

void BM_KeyedObjectParse(benchmark::State& state) {
  static const std::string small = keyedObject(10000);
  static const std::string large = keyedObject(30000);
  double ordered[2] = {0, 0};
  double plain[2] = {0, 0};
  for (auto _ : state) {
    int i = 0;
    for (const std::string* text : {&small, &large}) {
      ordered[i] += secondsOf([&] { benchmark::DoNotOptimize(zorv::parseJson(*text)); });
      plain[i] += secondsOf([&] {
        nlohmann::json doc = nlohmann::json::parse(*text);
        benchmark::DoNotOptimize(doc);
      });
      ++i;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ms_10k"] = ordered[0] / n * 1e3;
  state.counters["plain_ms_10k"] = plain[0] / n * 1e3;
  state.counters["ms_30k"] = ordered[1] / n * 1e3;
  state.counters["plain_ms_30k"] = plain[1] / n * 1e3;
  state.counters["x_plain_10k"] = plain[0] > 0 ? ordered[0] / plain[0] : 0;
  state.counters["x_plain_30k"] = plain[1] > 0 ? ordered[1] / plain[1] : 0;
  state.counters["x_plain_max"] = 1;
  state.counters["x_growth"] = ordered[0] > 0 ? ordered[1] / ordered[0] : 0;
  state.counters["x_growth_max"] = 4;
}

BENCHMARK(BM_KeyedObjectParse)->Unit(benchmark::kMillisecond);

}  // namespace
