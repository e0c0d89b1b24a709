// The engine-format checker must catch what the engine would refuse, or it proves nothing.

#include "support/singbox_format_checker.h"

#include "support/engine_fixtures.h"

#include <gtest/gtest.h>

#include <functional>

namespace zorv::test {
namespace {

// A document shaped like the ones the builder writes: group, REALITY, CDN carrier and inner
// leg, Shadowsocks, Hysteria2, TUIC, xhttp, direct; all four DNS server types; route actions.
const char* kDocument = R"({
  "log": {"level": "warn"},
  "dns": {
    "servers": [
      {"type": "fakeip", "tag": "fakeip", "inet4_range": "198.18.0.0/15"},
      {"type": "https", "tag": "remote", "server": "1.1.1.1", "detour": "proxy"},
      {"type": "local", "tag": "local"},
      {"type": "udp", "tag": "bootstrap", "server": "8.8.8.8"}
    ],
    "rules": [
      {"domain_suffix": ["bank.example"], "server": "local"},
      {"domain": ["mask.icloud.com"], "action": "reject"},
      {"query_type": ["HTTPS", "SVCB"], "action": "reject"},
      {"query_type": ["A", "AAAA"], "server": "fakeip"}
    ],
    "independent_cache": true, "final": "remote", "strategy": "ipv4_only"
  },
  "inbounds": [{"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"],
                "mtu": 1280, "auto_route": true, "strict_route": true, "stack": "gvisor"}],
  "outbounds": [
    {"type": "urltest", "tag": "proxy", "outbounds": ["proxy-0", "proxy-ss", "proxy-hy2", "proxy-tuic", "proxy-xhttp"],
     "url": "http://1.1.1.1/generate_204", "interval": "25s", "tolerance": 300, "idle_timeout": "30m",
     "interrupt_exist_connections": true},
    {"type": "vless", "tag": "proxy-0", "server": "45.76.1.10", "server_port": 443, "uuid": "u",
     "flow": "xtls-rprx-vision", "packet_encoding": "xudp",
     "tls": {"enabled": true, "server_name": "www.example.com", "utls": {"enabled": true, "fingerprint": "chrome"},
             "reality": {"enabled": true, "public_key": "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw", "short_id": ""}}},
    {"type": "vless", "tag": "proxy-cdn", "server": "127.0.0.1", "server_port": 8880, "uuid": "u",
     "packet_encoding": "xudp",
     "transport": {"type": "ws", "path": "/zorv", "max_early_data": 2048, "early_data_header_name": "Sec-WebSocket-Protocol"},
     "detour": "cdn-mux"},
    {"type": "vless", "tag": "cdn-mux", "server": "mux.example.net", "server_port": 443, "uuid": "c",
     "packet_encoding": "xudp",
     "tls": {"enabled": true, "server_name": "mux.example.net", "fragment": true, "fragment_fallback_delay": "500ms",
             "utls": {"enabled": true, "fingerprint": "chrome"},
             "ech": {"enabled": true, "config": ["-----BEGIN ECH CONFIGS-----", "AEX+DQ==", "-----END ECH CONFIGS-----"]}},
     "transport": {"type": "ws", "path": "/zorv", "headers": {"Host": "mux.example.net"}},
     "multiplex": {"enabled": true, "protocol": "smux", "max_connections": 4, "padding": false}},
    {"type": "shadowsocks", "tag": "proxy-ss", "server": "45.77.2.20", "server_port": 8389,
     "method": "2022-blake3-aes-128-gcm", "password": "Qm7TzLe3VbR8yNc1HsKuOw==:NHVRIfQKICxxfXCLjuh7lg=="},
    {"type": "hysteria2", "tag": "proxy-hy2", "server": "45.76.1.11", "server_port": 443, "password": "ab",
     "obfs": {"type": "salamander", "password": "o"},
     "tls": {"enabled": true, "server_name": "hy.example.net", "insecure": false, "alpn": ["h3"]}},
    {"type": "tuic", "tag": "proxy-tuic", "server": "45.76.1.10", "server_port": 8446, "uuid": "u", "password": "p",
     "congestion_control": "bbr", "udp_relay_mode": "native", "zero_rtt_handshake": false, "heartbeat": "10s",
     "tls": {"enabled": true, "server_name": "www.example.com", "alpn": ["h3"], "certificate": "replaced in document", "insecure": false}},
    {"type": "vless", "tag": "proxy-xhttp", "server": "45.77.2.20", "server_port": 8448, "uuid": "u",
     "packet_encoding": "xudp",
     "tls": {"enabled": true, "server_name": "www.example.com", "alpn": ["h3"], "insecure": false},
     "transport": {"type": "xhttp", "path": "/xh"}},
    {"type": "direct", "tag": "direct"}
  ],
  "route": {
    "rules": [
      {"action": "sniff"},
      {"port": 53, "action": "hijack-dns"},
      {"network": "udp", "port": 443, "action": "reject"},
      {"domain_suffix": ["ads.example"], "action": "reject"},
      {"domain_suffix": ["bank.example"], "outbound": "direct"}
    ],
    "auto_detect_interface": true, "final": "proxy", "default_domain_resolver": "bootstrap"
  }
})";

// Builds the valid baseline that every test edits, parsing a fresh copy on each call so one row's
// edit never leaks into the next. Outbound indices used throughout are 0 urltest group, 1 REALITY
// vless, 2 CDN vless, 3 CDN carrier, 4 Shadowsocks, 5 Hysteria2, 6 TUIC, 7 xhttp, 8 direct.
Json document() {
  Json d = Json::parse(kDocument);
  // Slot 6 is the TUIC outbound, whose certificate holds only placeholder text in the raw
  // document. It is swapped for the fixture PEM because the checker rejects a certificate that
  // does not hold an X.509 certificate, as a later row shows.
  d["outbounds"][6]["tls"]["certificate"] = pinnedCertificatePem().toStdString();
  return d;
}

// Both the untouched document and a variant that pushes several fields to their accepted limits
// must come back with no problems. Without that, the rows below could pass while the checker
// rejects everything.
TEST(SingBoxFormatChecker, AcceptsTheBuilderShapes) {
  // A clean baseline matters: the breakage test only looks for one expected message, so a baseline
  // problem would go unnoticed there.
  EXPECT_TRUE(isValidSingBoxConfig(document()));
  // Takes a second fresh copy so the edits below start from the same valid state as the first
  // check.
  Json d = document();
  // A certificate split into lines, a short id of 16 digits, a port range.
  d["outbounds"][6]["tls"]["certificate"] =
      fromStd(d["outbounds"][6]["tls"]["certificate"].get<std::string>())
          .split('\n')
          .join("\n")
          .toStdString();
  // Sixteen hex digits is the longest short id accepted; the rows below reject eighteen digits and
  // an odd count of three.
  d["outbounds"][1]["tls"]["reality"]["short_id"] = "0123456789ABCDEF";
  // Slot 5 is Hysteria2, which is switched from a single port to a port range here.
  d["outbounds"][5].erase("server_port");
  // A range is written "lo:hi" with lo below hi, for example "20000:30000". The reversed
  // "30000:20000" is reported as not a port range further down.
  d["outbounds"][5]["server_ports"] = Json::array({"20000:30000"});
  EXPECT_TRUE(isValidSingBoxConfig(d));
}

// Each row breaks the valid document in one place and names the problem the checker must report.
struct Breakage {
  // Short label printed only when a row fails, so the failing case can be found in the test
  // output.
  const char* name;
  // Mutates a fresh copy of the baseline in exactly one place.
  std::function<void(Json&)> edit;
  // Exact text the checker must emit: a slash-separated path from the document root, then a colon
  // and a message. The match is by whole-string equality, so the wording is part of what is
  // tested.
  const char* problem;
};

// For each row, a fresh document is edited and then checked. The row passes if its expected
// problem appears anywhere in the report, so an edit that also triggers follow-on problems still
// passes.
TEST(SingBoxFormatChecker, ReportsWhatTheEngineWouldRefuse) {
  // The rows cover unknown keys, wrong value types, missing required fields and out-of-set enum
  // values. They also cover cross-references to tags that do not exist, and encoded values the
  // engine decodes at load time, such as keys, short ids, certificates and ECH configs.
  const Breakage rows[] = {
      {"unknown key on an outbound", [](Json& d) { d["outbounds"][1]["servers"] = "x"; },
       "/outbounds/1/servers: unknown key"},
      {"string where a number belongs", [](Json& d) { d["outbounds"][1]["server_port"] = "443"; },
       "/outbounds/1/server_port: expected an integer from 0 to 65535"},
      {"missing server", [](Json& d) { d["outbounds"][1].erase("server"); },
       "/outbounds/1/server: required field is missing"},
      {"unknown key deep in TLS", [](Json& d) { d["outbounds"][1]["tls"]["utls"]["enable"] = true; },
       "/outbounds/1/tls/utls/enable: unknown key"},
      {"boolean written as text", [](Json& d) { d["outbounds"][1]["tls"]["enabled"] = "true"; },
       "/outbounds/1/tls/enabled: expected a boolean"},
      {"unknown fingerprint", [](Json& d) { d["outbounds"][1]["tls"]["utls"]["fingerprint"] = "opera"; },
       "/outbounds/1/tls/utls/fingerprint: \"opera\" is not one of \"chrome\", \"firefox\", \"edge\", "
       "\"safari\", "
       "\"360\", \"qq\", \"ios\", \"android\", \"random\", \"randomized\""},
      {"REALITY without uTLS", [](Json& d) { d["outbounds"][1]["tls"].erase("utls"); },
       "/outbounds/1/tls/reality: REALITY needs uTLS enabled"},
      {"duration without unit", [](Json& d) { d["outbounds"][3]["tls"]["fragment_fallback_delay"] = "500"; },
       "/outbounds/3/tls/fragment_fallback_delay: \"500\" is not a duration"},
      {"fragment delay without fragment", [](Json& d) { d["outbounds"][3]["tls"].erase("fragment"); },
       "/outbounds/3/tls/fragment_fallback_delay: set without \"fragment\""},
      {"ECH config not a list of texts",
       [](Json& d) { d["outbounds"][3]["tls"]["ech"]["config"] = Json::array({1}); },
       "/outbounds/3/tls/ech/config/0: expected a string"},
      {"multiplex limits that conflict", [](Json& d) { d["outbounds"][3]["multiplex"]["max_streams"] = 8; },
       "/outbounds/3/multiplex/max_streams: conflicts with max_connections and min_streams"},
      {"unknown multiplex protocol", [](Json& d) { d["outbounds"][3]["multiplex"]["protocol"] = "mux.cool"; },
       "/outbounds/3/multiplex/protocol: \"mux.cool\" is not one of \"smux\", \"yamux\", \"h2mux\""},
      {"header value not text", [](Json& d) { d["outbounds"][3]["transport"]["headers"]["Host"] = 1; },
       "/outbounds/3/transport/headers/Host: expected a string or a list of strings"},
      {"Shadowsocks user key of the wrong size",
       [](Json& d) { d["outbounds"][4]["password"] = "Qm7TzLe3VbR8yNc1HsKuOw==:AAAA"; },
       "/outbounds/4/password: every key of a 2022 password must be Base64 of 16 bytes"},
      {"Hysteria2 without TLS", [](Json& d) { d["outbounds"][5].erase("tls"); },
       "/outbounds/5/tls: required field is missing"},
      {"TUIC with TLS off", [](Json& d) { d["outbounds"][6]["tls"]["enabled"] = false; },
       "/outbounds/6/tls/enabled: tuic requires TLS enabled"},
      {"xhttp without path", [](Json& d) { d["outbounds"][7]["transport"].erase("path"); },
       "/outbounds/7/transport/path: required field is missing"},
      {"transport this client never writes", [](Json& d) { d["outbounds"][7]["transport"]["type"] = "grpc"; },
       "/outbounds/7/transport/type: \"grpc\" is not one of \"ws\", \"xhttp\""},
      {"empty group", [](Json& d) { d["outbounds"][0]["outbounds"] = Json::array(); },
       "/outbounds/0/outbounds: must name at least one outbound"},
      {"group member that does not exist",
       [](Json& d) { d["outbounds"][0]["outbounds"].push_back("proxy-9"); },
       "/outbounds/0/outbounds/5: no outbound is tagged \"proxy-9\""},
      {"duplicate tag", [](Json& d) { d["outbounds"][8]["tag"] = "proxy-ss"; },
       "/outbounds/8/tag: duplicate outbound tag"},
      {"detour to nowhere", [](Json& d) { d["outbounds"][2]["detour"] = "mux"; },
       "/outbounds/2/detour: no outbound is tagged \"mux\""},
      {"TUN mtu as text", [](Json& d) { d["inbounds"][0]["mtu"] = "1280"; },
       "/inbounds/0/mtu: expected an integer from 0 to 4294967295"},
      {"TUN stack unknown", [](Json& d) { d["inbounds"][0]["stack"] = "lwip"; },
       "/inbounds/0/stack: \"lwip\" is not one of \"system\", \"gvisor\", \"mixed\""},
      {"TUN address not a prefix", [](Json& d) { d["inbounds"][0]["address"] = "172.19.0.1/33"; },
       "/inbounds/0/address: \"172.19.0.1/33\" is not an address prefix"},
      {"DNS server without address", [](Json& d) { d["dns"]["servers"][1].erase("server"); },
       "/dns/servers/1/server: required field is missing"},
      {"legacy DNS server form",
       [](Json& d) { d["dns"]["servers"][3] = Json::parse(R"({"tag":"bootstrap","address":"8.8.8.8"})"); },
       "/dns/servers/3/type: required field is missing"},
      {"DNS rule routed nowhere", [](Json& d) { d["dns"]["rules"][0].erase("server"); },
       "/dns/rules/0/server: required field is missing"},
      {"DNS rule naming an unknown server", [](Json& d) { d["dns"]["rules"][3]["server"] = "fake"; },
       "/dns/rules/3/server: no DNS server is tagged \"fake\""},
      {"DNS reject with a route field", [](Json& d) { d["dns"]["rules"][1]["server"] = "local"; },
       "/dns/rules/1/server: unknown key"},
      {"DNS strategy unknown", [](Json& d) { d["dns"]["strategy"] = "ipv4"; },
       "/dns/strategy: \"ipv4\" is not one of \"prefer_ipv4\", \"prefer_ipv6\", \"ipv4_only\", "
       "\"ipv6_only\""},
      {"route rule without outbound", [](Json& d) { d["route"]["rules"][4].erase("outbound"); },
       "/route/rules/4/outbound: required field is missing"},
      {"route action unknown", [](Json& d) { d["route"]["rules"][2]["action"] = "block"; },
       "/route/rules/2/action: \"block\" is not one of \"route\", \"route-options\", \"reject\", "
       "\"hijack-dns\", "
       "\"sniff\", \"resolve\""},
      {"port as text", [](Json& d) { d["route"]["rules"][1]["port"] = "53"; },
       "/route/rules/1/port: expected an integer from 0 to 65535"},
      {"final names no outbound", [](Json& d) { d["route"]["final"] = "proxy-1"; },
       "/route/final: no outbound is tagged \"proxy-1\""},
      {"resolver names no DNS server", [](Json& d) { d["route"]["default_domain_resolver"] = "boot"; },
       "/route/default_domain_resolver: no DNS server is tagged \"boot\""},
      {"unknown top-level key", [](Json& d) { d["experimental"] = Json::object(); },
       "/experimental: unknown key"},
      // What the engine decodes when it loads the document.
      {"REALITY key not base64url of 32 bytes",
       [](Json& d) { d["outbounds"][1]["tls"]["reality"]["public_key"] = "PBK"; },
       "/outbounds/1/tls/reality/public_key: REALITY needs a public key: base64url of 32 bytes"},
      {"REALITY short id of odd length",
       [](Json& d) { d["outbounds"][1]["tls"]["reality"]["short_id"] = "abc"; },
       "/outbounds/1/tls/reality/short_id: a short id is hex of even length, at most 16 digits"},
      {"REALITY short id too long",
       [](Json& d) { d["outbounds"][1]["tls"]["reality"]["short_id"] = "0123456789abcdef01"; },
       "/outbounds/1/tls/reality/short_id: a short id is hex of even length, at most 16 digits"},
      {"unknown flow", [](Json& d) { d["outbounds"][1]["flow"] = "xtls-rprx-direct"; },
       "/outbounds/1/flow: \"xtls-rprx-direct\" is not one of \"xtls-rprx-vision\""},
      {"flow over a transport",
       [](Json& d) { d["outbounds"][1]["transport"] = Json::parse(R"({"type":"ws","path":"/w"})"); },
       "/outbounds/1/flow: a flow needs raw TCP, not a transport"},
      {"certificate with a frame and no X.509 inside",
       [](Json& d) {
         // The PEM frame and its markers are well formed, so this fails only on the content of the
         // body. That separates the X.509 check from the framing check.
         d["outbounds"][6]["tls"]["certificate"] =
             "-----BEGIN CERTIFICATE-----\nMAMCAQA=\n-----END CERTIFICATE-----";
       },
       "/outbounds/6/tls/certificate: does not hold an X.509 certificate in PEM"},
      {"ECH config that is not Base64",
       [](Json& d) { d["outbounds"][3]["tls"]["ech"]["config"][1] = "not base64!"; },
       "/outbounds/3/tls/ech/config: is not one ECH CONFIGS PEM block with a Base64 body"},
      {"ECH config without its markers",
       [](Json& d) { d["outbounds"][3]["tls"]["ech"]["config"] = "AEX+DQ=="; },
       "/outbounds/3/tls/ech/config: is not one ECH CONFIGS PEM block with a Base64 body"},
      {"port beyond 16 bits", [](Json& d) { d["outbounds"][5]["server_port"] = 70000; },
       "/outbounds/5/server_port: expected an integer from 0 to 65535"},
      {"port range upside down",
       [](Json& d) {
         // The single port is erased first so the range stands alone. The only fault left is the
         // reversed bounds, and the report's path points at element 0 of server_ports.
         d["outbounds"][5].erase("server_port");
         d["outbounds"][5]["server_ports"] = Json::array({"30000:20000"});
       },
       "/outbounds/5/server_ports/0: \"30000:20000\" is not a port range \"lo:hi\""},
  };
  // Rows are independent: a failing row logs its name and the full report but does not stop the
  // loop.
  for (const Breakage& row : rows) {
    // A new copy per row, because each edit is destructive and later rows expect the untouched
    // baseline.
    Json doc = document();
    row.edit(doc);
    // Returns every problem found rather than stopping at the first one, which is why the test
    // searches the list instead of comparing it whole.
    const FormatProblems problems = checkSingBoxConfig(doc);
    // The failure message prints the wanted string beside the whole report, so wording drift shows
    // up directly in the output.
    EXPECT_NE(std::find(problems.begin(), problems.end(), row.problem), problems.end())
        << row.name << "\nwanted: " << row.problem << "\ngot:\n"
        << ::testing::PrintToString(problems);
  }
}

// The per-object entry points check a single outbound, route rule, DNS server or DNS rule on its
// own. Paths are relative to that object, so they begin at "/". Each call is compared with
// EXPECT_EQ, so the exact set of problems matters, not just the presence of one.
TEST(SingBoxFormatChecker, SingleObjectsAndNonObjects) {
  // A non-object is rejected at the root with one problem, not with a cascade of missing-field
  // reports.
  EXPECT_EQ(checkSingBoxOutbound(Json::array()), FormatProblems{"/: expected an object"});
  // An outbound type outside the set the client produces is reported on /type, and nothing else is
  // reported for it.
  EXPECT_EQ(checkSingBoxOutbound(Json::parse(R"({"type":"socks","tag":"s"})")),
            FormatProblems{"/type: outbound type \"socks\" is not one this client writes"});
  // A direct outbound with only type and tag is a complete, problem-free outbound.
  EXPECT_EQ(checkSingBoxOutbound(Json::parse(R"({"type":"direct","tag":"direct"})")), FormatProblems{});
  // A sniff action rule does not allow a sniffers list in this checker; the extra key is reported
  // as unknown.
  EXPECT_EQ(checkSingBoxRouteRule(Json::parse(R"({"action":"sniff","sniffers":["tls"]})")),
            FormatProblems{"/sniffers: unknown key"});
  EXPECT_EQ(checkSingBoxDnsServer(Json::parse(R"({"type":"fakeip","tag":"f","inet4_range":"198.18.0.0"})")),
            FormatProblems{});
  // Each query_type element must be a name or a number, and a boolean is reported by its index.
  // The server "x" draws no complaint, because a lone rule is checked without any list of DNS
  // server tags to compare it against.
  EXPECT_EQ(checkSingBoxDnsRule(Json::parse(R"({"query_type":[true],"server":"x"})")),
            FormatProblems{"/query_type/0: expected a query type name or number"});
}

}  // namespace
}  // namespace zorv::test
