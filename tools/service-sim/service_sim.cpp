#include "tools/service-sim/service_sim.h"

#include "app/config/builtin_entries.h"
#include "app/config/service_constants.h"
#include "platform/core/crypto.h"
#include "platform/core/json_util.h"
#include "platform/core/text.h"
#include "tools/service-sim/stun_wire.h"

#include <QNetworkDatagram>
#include <QRegularExpression>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <variant>

namespace zorv::sim {

namespace {

using Json = nlohmann::ordered_json;

// Public endpoints the probes use whose names are not among the service constants yet; each
// follows an environment variable of its own, like the constants do.
QString echoHost() {
  return service::fromEnvironment("ZORV_ECHO_HOST", QStringLiteral("echo.zorv.example"));
}

QStringList pageHosts() {
  return {
      service::webPortalHost(),
      service::captivePortalHost(),
      service::connectivityCheckHost(),
      service::publicCdnHost(),
      service::aiApiHost(),
      service::encyclopediaHost(),
      service::fromEnvironment("ZORV_CONNECTIVITY_204_HOST", QStringLiteral("check.zorv.example")),
  };
}

QString http204Host() {
  return service::fromEnvironment("ZORV_HTTP_204_HOST", QStringLiteral("connectivity.zorv.example"));
}

QStringList stunHosts() {
  return {service::fromEnvironment("ZORV_STUN_HOST", QStringLiteral("stun.zorv.example")),
          service::fromEnvironment("ZORV_STUN_HOST_2", QStringLiteral("stun2.zorv.example"))};
}

// json and problem build on this, so every error body is a JSON object of the form {"error": ...}
// carrying no-store.
Response text(int status, const QByteArray& body, const QByteArray& type = "text/plain; charset=utf-8") {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", type}, {"Cache-Control", "no-store"}};
  r.body = body;
  return r;
}

Response json(int status, const Json& body) {
  return text(status, QByteArray::fromStdString(body.dump()), "application/json; charset=utf-8");
}

Response problem(int status, const char* what) {
  return json(status, Json{{"error", what}});
}

// The "bytes" query as a count in [0, kMaxDownloadBytes], or a 400 naming what is wrong.
std::variant<std::int64_t, Response> bytesQuery(const Request& r) {
  if (!r.query.hasQueryItem(QStringLiteral("bytes"))) return problem(400, "missing bytes");
  const QString value = r.query.queryItemValue(QStringLiteral("bytes"));
  // At most 12 digits, so toLongLong cannot overflow; "-5", "+3", "1e6" and an empty value all
  // fail.
  static const QRegularExpression digits(QStringLiteral("^[0-9]{1,12}$"));
  if (!digits.match(value).hasMatch()) return problem(400, "bytes is not a count");
  const std::int64_t n = value.toLongLong();
  if (n > kMaxDownloadBytes) return problem(400, "bytes too large");
  return n;
}

// The JSON body of a POST as an object, or the 4xx it earns.
std::variant<Json, Response> jsonBody(const Request& r) {
  // A body above the server's stored-body cap reaches here cleared, with bodyBytes still counting
  // it, so it is reported as 413 rather than parsed as empty text.
  if (r.bodyBytes > static_cast<std::int64_t>(r.body.size())) return problem(413, "body too large");
  // With exceptions off, invalid JSON yields a discarded value instead of throwing.
  Json body = Json::parse(r.body.constData(), r.body.constData() + r.body.size(), nullptr, false);
  if (body.is_discarded()) return problem(400, "body is not JSON");
  if (!body.is_object()) return problem(400, "body is not a JSON object");
  return body;
}

// Required fields of each POST, by JSON type; optional ones are checked only when present.
struct Field {
  const char* name;
  Json::value_t type;
  bool required;
};

bool typeMatches(const Json& v, Json::value_t type) {
  // is_number_integer holds for signed and unsigned integers alike, and nlohmann parses 512 as
  // unsigned, so "kbps": 512 passes while 1.5 or "512" fails. Other types must match exactly.
  if (type == Json::value_t::number_integer) return v.is_number_integer();
  return v.type() == type;
}

// Fields are checked in the given order and the first failure is returned; nullptr means valid,
// and fields not listed are ignored.
const char* checkFields(const Json& body, std::initializer_list<Field> fields) {
  for (const Field& f : fields) {
    const auto it = body.find(f.name);
    if (it == body.end()) {
      if (f.required) return "a required field is missing";
      continue;
    }
    if (!typeMatches(*it, f.type)) return "a field has the wrong type";
  }
  return nullptr;
}

constexpr auto kString = Json::value_t::string;
constexpr auto kBool = Json::value_t::boolean;
constexpr auto kInt = Json::value_t::number_integer;

}  // namespace

QList<ServedName> servedNames() {
  QList<ServedName> out;
  // Only an identical name and role pair is skipped, so a name can appear once per role, and
  // netMap then maps it for each.
  auto add = [&out](const QString& name, Role role) {
    for (const auto& s : out)
      if (s.name == name && s.role == role) return;
    out.append({name, role});
  };
  add(service::apiGatewayHost(), Role::Https);
  add(service::payloadHost(), Role::Https);
  add(service::builtinWebproxyHost(), Role::Https);
  add(echoHost(), Role::Https);
  for (const QString& h : pageHosts()) add(h, Role::Https);
  add(http204Host(), Role::Http);
  // The health probe's default URL sits on the resolvers' addresses.
  add(service::builtinResolverPrimary(), Role::Https);
  add(service::builtinResolverSecondary(), Role::Https);
  // The CDN probe and web-proxy addresses reach the CDN host pinned.
  for (const QString& a : builtinCdnProbeAddresses()) add(a, Role::Https);
  for (const QString& a : service::builtinWebproxyConnectIps()) add(a, Role::Https);
  // Every entry address of every node is served as a relay.
  for (const auto& [node, ips] : builtinEntryIps())
    for (const QString& ip : ips) add(ip, Role::Relay);
  for (const QString& h : stunHosts()) add(h, Role::Stun);
  return out;
}

ServiceSimulator::ServiceSimulator(Options options) : _options(std::move(options)) {
  HttpServer::Options tls;
  tls.tls = true;
  tls.certificate = _options.certificate;
  tls.key = _options.key;
  tls.maxBody = kMaxUploadBytes;
  HttpServer::Options plain;
  plain.maxBody = kMaxUploadBytes;
  // One RateCap object goes to both servers, so TLS and plain body bytes draw from a single
  // budget.
  if (_options.rateCapBytesPerSecond > 0)
    tls.rateCap = plain.rateCap = std::make_shared<RateCap>(_options.rateCapBytesPerSecond);
  auto handler = [this](const Request& r) { return handle(r); };
  _https = std::make_unique<HttpServer>(tls, handler);
  _http = std::make_unique<HttpServer>(plain, handler);
  // Like the HTTP servers' listen, this binds port 0, so the system chooses the port. A failure
  // throws, so a constructed simulator has all three ports.
  if (!_stun.bind(QHostAddress(QHostAddress::LocalHost), 0))
    throw std::runtime_error("service simulator cannot bind its STUN port on loopback");
  connect(&_stun, &QUdpSocket::readyRead, this, &ServiceSimulator::onStun);
}

ServiceSimulator::~ServiceSimulator() = default;

QString ServiceSimulator::netMap() const {
  QStringList entries;
  auto map = [&entries](const QString& host, int port, quint16 target) {
    entries << QStringLiteral("%1:%2=127.0.0.1:%3").arg(host).arg(port).arg(target);
  };
  for (const ServedName& s : servedNames()) {
    switch (s.role) {
      case Role::Https:
        map(s.name, 443, httpsPort());
        map(s.name, 8443, httpsPort());
        map(s.name, 80, httpPort());
        break;
      case Role::Http:
        map(s.name, 80, httpPort());
        map(s.name, 443, httpsPort());
        break;
      // Relays reach the plain server on 8080 and the TLS one on 443.
      case Role::Relay:
        map(s.name, 8080, httpPort());
        map(s.name, 443, httpsPort());
        break;
      case Role::Stun:
        map(s.name, 19302, stunPort());
        map(s.name, 3478, stunPort());
        break;
    }
  }
  return entries.join(QLatin1Char(','));
}

QByteArray ServiceSimulator::configDocument() {
  Json servers = Json::array();
  Json entryIps = Json::object();
  const struct {
    const char* id;
    const char* flag;
    const char* city;
  } nodes[] = {{"hk-1", "\U0001F1ED\U0001F1F0", "Hong Kong"},
               {"mr-1", "\U0001F1EB\U0001F1F7", "Marseille"},
               {"ft-1", "\U0001F1EB\U0001F1EE", "Helsinki"}};
  for (const auto& n : nodes) {
    servers.push_back({{"id", n.id}, {"flag", n.flag}, {"city", n.city}});
    Json ips = Json::array();
    // A node with no built-in entry addresses gets an empty list.
    for (const QString& ip : builtinEntryIpsFor(QString::fromLatin1(n.id)).value_or(QStringList{}))
      ips.push_back(ip.toStdString());
    entryIps[n.id] = ips;
  }
  Json probe = Json::array();
  for (const QString& a : builtinCdnProbeAddresses()) probe.push_back(a.toStdString());
  // The health probe URL names the primary resolver, which servedNames sends to the HTTPS server,
  // where /generate_204 answers 204.
  Json doc = {
      {"tunnel_mtu", 1400},
      {"servers", servers},
      {"entry_ips", entryIps},
      {"transport_chain", Json::array({"reality", "xhttp", "cdn", "hysteria2"})},
      {"health_probe_url", "https://" + service::builtinResolverPrimary().toStdString() + "/generate_204"},
      {"payload_probe_host", service::payloadHost().toStdString()},
      {"cdn_probe_addresses", probe},
      {"egress_ip", echoAddress().toStdString()},
      {"report_via_node", false},
  };
  return QByteArray::fromStdString(doc.dump());
}

void ServiceSimulator::log(const Request& r, const QString& route, int status) const {
  // The route's name, never the raw path: a path may carry a device id.
  const QString line =
      QStringLiteral("%1 %2 %3 -> %4")
          .arg(QString::fromLatin1(r.method), r.tls ? QStringLiteral("https") : QStringLiteral("http"), route)
          .arg(status);
  // The caller's log callback is used when one is set, otherwise stderr.
  if (_options.log)
    _options.log(line);
  else
    std::fprintf(stderr, "zorv-service-sim: %s\n", qPrintable(line));
}

Response ServiceSimulator::handle(const Request& r) {
  const bool page = r.method == "GET" || r.method == "HEAD";
  const bool post = r.method == "POST";
  QString route = r.path;
  Response out;
  static const QStringList kPosts = {
      QStringLiteral("/v1/user/ping"),        QStringLiteral("/v1/session"),
      QStringLiteral("/v1/tg/link-token"),    QStringLiteral("/v1/entry-ip/report"),
      QStringLiteral("/v1/transport/report"), QStringLiteral("/v1/cdn-front/report"),
  };
  // POST routes are matched first, so any other method on them gets 405.
  if (kPosts.contains(r.path)) {
    out = post ? handleJsonPost(r, r.path) : problem(405, "use POST");
  } else if (r.path == QStringLiteral("/speed/up")) {
    if (!post) {
      out = problem(405, "use POST");
    } else if (r.bodyBytes > kMaxUploadBytes) {
      out = problem(413, "upload too large");
    } else {
      out = text(200, "");
      out.headers.append(qMakePair(QByteArray("x-upload-protocol"), QByteArray("2")));
      out.headers.append(
          qMakePair(QByteArray("x-upload-bytes"), QByteArray::number(static_cast<qlonglong>(r.bodyBytes))));
    }
  } else if (!page) {
    // Any method other than GET, HEAD or POST gets 405 on the two GET routes and 404 everywhere
    // else, including /__down and /generate_204.
    out =
        problem(r.path == QStringLiteral("/speed/down") || r.path == QStringLiteral("/v1/config") ? 405 : 404,
                "no such endpoint");
    if (out.status == 404) route = QStringLiteral("(unknown)");
  } else if (r.path == QStringLiteral("/v1/config")) {
    out = text(200, configDocument(), "application/json; charset=utf-8");
  } else if (r.path == QStringLiteral("/speed/down") || r.path == QStringLiteral("/__down")) {
    auto n = bytesQuery(r);
    if (auto* bad = std::get_if<Response>(&n)) {
      out = *bad;
    } else {
      out = text(200, "", "application/octet-stream");
      // The server streams this many bytes from its fill buffer, so a count of 0 gives an empty
      // 200. HEAD gets only the Content-Length.
      out.generatedBytes = std::get<std::int64_t>(n);
    }
  } else if (r.path == QStringLiteral("/generate_204")) {
    // No headers and no body; the server still adds Content-Length: 0.
    out.status = 204;
  } else if (r.path == QStringLiteral("/ping")) {
    out = text(200, "pong\n");
  } else if (r.path == QStringLiteral("/library/test/success.html")) {
    out = text(200, "<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>\n", "text/html");
  } else if (r.path == QStringLiteral("/")) {
    // On the echo host the root returns echoAddress followed by a newline; any other host gets a
    // minimal page.
    out = r.host == echoHost()
              ? text(200, echoAddress().toLatin1() + '\n')
              : text(200, "<!doctype html><title>zorv</title>\n", "text/html; charset=utf-8");
  } else {
    out = problem(404, "no such endpoint");
    route = QStringLiteral("(unknown)");
  }
  // Each request that reaches handle is logged once, after its answer is chosen.
  log(r, route, out.status);
  return out;
}

// A body that fails to parse returns its 4xx before any route check; failed fields end in a 400
// carrying checkFields' message.
Response ServiceSimulator::handleJsonPost(const Request& r, const QString& route) {
  auto parsed = jsonBody(r);
  if (auto* bad = std::get_if<Response>(&parsed)) return *bad;
  const Json& body = std::get<Json>(parsed);
  const char* wrong = nullptr;
  if (route == QStringLiteral("/v1/user/ping")) {
    wrong = checkFields(body, {{"deviceId", kString, true},
                               {"platform", kString, true},
                               {"appVersion", kString, true},
                               {"app", kString, true}});
    if (!wrong) return json(200, Json{{"ok", true}});
  } else if (route == QStringLiteral("/v1/session")) {
    wrong = checkFields(body, {{"device_id", kString, true}, {"refetch", kBool, false}});
    // This runs only after checkFields confirmed a string, so get<std::string> cannot throw.
    if (!wrong && body["device_id"].get<std::string>().empty()) wrong = "device_id is empty";
    if (!wrong) {
      const QString device = QString::fromStdString(body["device_id"].get<std::string>());
      // The first call for a device creates its UUID; later calls return the same one with fresh
      // false. refetch is only type-checked.
      const bool fresh = !_sessions.contains(device);
      if (fresh) _sessions.insert(device, uuidV4());
      return json(200, Json{{"vpn_uuid", _sessions.value(device).toStdString()},
                            {"ready", Json::array({"reality", "xhttp"})},
                            {"fresh", fresh}});
    }
  } else if (route == QStringLiteral("/v1/tg/link-token")) {
    wrong = checkFields(body, {{"deviceId", kString, true}});
    // The token comes from 16 fresh random bytes, so it differs on every call.
    if (!wrong)
      return json(200, Json{{"url", "https://bot.zorv.example/start?token=" +
                                        toHex(secureRandomBytes(16)).toStdString()}});
  } else {
    // The three report routes differ only in their fields; each valid report adds one to _reports.
    if (route == QStringLiteral("/v1/entry-ip/report"))
      wrong = checkFields(body, {{"ip", kString, true},
                                 {"cc", kString, true},
                                 {"kind", kString, true},
                                 {"device_id", kString, false}});
    else if (route == QStringLiteral("/v1/transport/report"))
      wrong = checkFields(body, {{"transport", kString, true},
                                 {"server_id", kString, true},
                                 {"cc", kString, true},
                                 {"ok", kBool, true},
                                 {"kbps", kInt, false},
                                 {"device_id", kString, false},
                                 {"ip", kString, false}});
    else
      wrong = checkFields(
          body, {{"hostname", kString, true}, {"cc", kString, true}, {"device_id", kString, false}});
    if (!wrong) {
      ++_reports;
      return json(200, Json{{"ok", true}});
    }
  }
  return problem(400, wrong);
}

void ServiceSimulator::onStun() {
  // Every queued datagram is drained, since readyRead is not raised again for datagrams already
  // waiting.
  while (_stun.hasPendingDatagrams()) {
    const QNetworkDatagram d = _stun.receiveDatagram();
    const auto txn = stunRequestTransaction(d.data());
    // Datagrams that stunRequestTransaction does not accept get no reply.
    if (!txn) continue;
    // The reply goes back to the sender's own address and port, which are also passed to
    // stunBindingSuccess.
    _stun.writeDatagram(stunBindingSuccess(*txn, d.senderAddress(), static_cast<quint16>(d.senderPort())),
                        d.senderAddress(), static_cast<quint16>(d.senderPort()));
  }
}

}  // namespace zorv::sim
