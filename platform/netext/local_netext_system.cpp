#include "platform/netext/local_netext_system.h"

#include "platform/core/clock.h"
#include "platform/core/private_file.h"
#include "platform/desktop/main_queue.h"
#include "platform/desktop/unified_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <algorithm>

namespace zorv::netext {

namespace {

const QString kDomain = QStringLiteral("zorv.netext");

NetError notSaved() {
  return NetError{kDomain, 2, QStringLiteral("The VPN configuration is not saved")};
}

NetError linkLost() {
  return NetError{kDomain, 3, QStringLiteral("The tunnel extension stopped unexpectedly")};
}

NetError notRunning() {
  return NetError{kDomain, 4, QStringLiteral("The tunnel extension is not running")};
}

Json toJson(const ManagerSnapshot& s) {
  Json rules = Json::array();
  for (const auto& r : s.onDemandRules)
    rules.push_back({{"kind", r.kind == RuleSnapshot::Kind::Connect ? "connect" : "disconnect"},
                     {"interface", static_cast<int>(r.interfaceTypeMatch)}});
  Json out = {{"id", s.id.toStdString()},
              {"description", s.localizedDescription.toStdString()},
              {"enabled", s.enabled},
              {"onDemandEnabled", s.onDemandEnabled},
              {"onDemandRules", rules}};
  if (s.protocol) {
    Json config = Json::object();
    for (const auto& [k, v] : s.protocol->providerConfiguration) config[k.toStdString()] = v.toStdString();
    Json p = {
        {"kind", s.protocol->kind == ProtocolSnapshot::Kind::TunnelProvider ? "tunnel-provider" : "ikev2"},
        {"serverAddress", s.protocol->serverAddress.toStdString()},
        {"providerConfiguration", config},
        {"excludeLocalNetworks", s.protocol->excludeLocalNetworks}};
    if (s.protocol->providerBundleIdentifier)
      p["providerBundleIdentifier"] = s.protocol->providerBundleIdentifier->toStdString();
    out["protocol"] = p;
  }
  return out;
}

QString textAt(const Json& j, const char* key) {
  return QString::fromStdString(strictStringAt(j, key).value_or(std::string()));
}

// Entries of the saved file that could not stand: a field they need was missing or of another
// type (a field of the wrong type reads as absent).
struct Skipped {
  int configurations = 0;
  int rules = 0;
};

std::optional<ManagerSnapshot> fromJson(const Json& j, Skipped& skipped) {
  if (textAt(j, "id").isEmpty()) {
    ++skipped.configurations;
    return std::nullopt;
  }
  ManagerSnapshot s;
  s.id = textAt(j, "id");
  s.localizedDescription = textAt(j, "description");
  s.enabled = isTrue(j, "enabled");
  s.onDemandEnabled = isTrue(j, "onDemandEnabled");
  if (const Json* rules = arrayAt(j, "onDemandRules")) {
    for (const Json& r : *rules) {
      RuleSnapshot rule;
      const QString kind = textAt(r, "kind");
      if (kind == QLatin1String("connect")) {
        rule.kind = RuleSnapshot::Kind::Connect;
      } else if (kind == QLatin1String("disconnect")) {
        rule.kind = RuleSnapshot::Kind::Disconnect;
      } else {
        ++skipped.rules;
        continue;
      }
      const std::int64_t match = strictIntegerAt(r, "interface").value_or(0);
      rule.interfaceTypeMatch =
          match >= 0 && match <= 3 ? static_cast<InterfaceTypeMatch>(match) : InterfaceTypeMatch::Any;
      s.onDemandRules.push_back(rule);
    }
  }
  if (const Json* p = objectAt(j, "protocol")) {
    ProtocolSnapshot protocol;
    protocol.kind = textAt(*p, "kind") == QLatin1String("ikev2") ? ProtocolSnapshot::Kind::IkeV2
                                                                 : ProtocolSnapshot::Kind::TunnelProvider;
    if (const auto bundle = strictStringAt(*p, "providerBundleIdentifier"))
      protocol.providerBundleIdentifier = QString::fromStdString(*bundle);
    protocol.serverAddress = textAt(*p, "serverAddress");
    protocol.excludeLocalNetworks = isTrue(*p, "excludeLocalNetworks");
    if (const Json* c = objectAt(*p, "providerConfiguration"))
      for (const auto& [k, v] : c->items())
        if (v.is_string())
          protocol.providerConfiguration.set(QString::fromStdString(k), QString::fromStdString(v));
    s.protocol = protocol;
  }
  return s;
}

bool hasConnectRule(const ManagerSnapshot& s) {
  for (const auto& r : s.onDemandRules)
    if (r.kind == RuleSnapshot::Kind::Connect) return true;
  return false;
}

VpnStatus statusFromWord(const std::string& word) {
  if (word == "connecting") return VpnStatus::Connecting;
  if (word == "connected") return VpnStatus::Connected;
  if (word == "disconnecting") return VpnStatus::Disconnecting;
  return VpnStatus::Disconnected;
}

QString wordOf(VpnStatus s) {
  switch (s) {
    case VpnStatus::Invalid:
      return QStringLiteral("invalid");
    case VpnStatus::Connecting:
      return QStringLiteral("connecting");
    case VpnStatus::Connected:
      return QStringLiteral("connected");
    case VpnStatus::Reasserting:
      return QStringLiteral("reasserting");
    case VpnStatus::Disconnecting:
      return QStringLiteral("disconnecting");
    case VpnStatus::Disconnected:
      break;
  }
  return QStringLiteral("disconnected");
}

}  // namespace

namespace {

LocalNetextSystem::Options withDefaults(LocalNetextSystem::Options options) {
  if (options.configurationsFile.isEmpty()) {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (dir.isEmpty()) dir = QDir::homePath() + QStringLiteral("/.zorv-vpn");
    options.configurationsFile = dir + QStringLiteral("/vpn-configurations.json");
  }
  if (options.socketPath.isEmpty()) options.socketPath = standinSocketPath();
  if (options.standinProgram.isEmpty()) options.standinProgram = LocalNetextSystem::defaultStandinProgram();
  return options;
}

}  // namespace

LocalNetextSystem::LocalNetextSystem(Options options)
    : _options(withDefaults(std::move(options))), _file(_options.configurationsFile) {
  readFile();
  setSystem(this);
  // A stand-in left running by an earlier run still carries its tunnel: find it.
  link(false, [](bool) {});
}

LocalNetextSystem::~LocalNetextSystem() {
  *_alive = false;
  setSystem(nullptr);
  if (_socket) {
    // Leaving the socket is not stopping the tunnel: the stand-in runs on without us.
    _socket->disconnect(this);
    _socket->abort();
    delete _socket;
  }
}

QString LocalNetextSystem::defaultStandinProgram() {
  const QString override = qEnvironmentVariable("ZORV_TUNNEL_STANDIN");
  if (!override.isEmpty()) return override;
  return QCoreApplication::applicationDirPath() + QStringLiteral("/zorv-tunnel-standin");
}

// --- saved configurations ---

void LocalNetextSystem::readFile() {
  const std::optional<Json> doc = _file.load();
  if (!doc) return;
  // Far from where counting on would overflow.
  constexpr std::int64_t kMaxNextId = 1'000'000'000;
  _nextId =
      static_cast<int>(std::clamp<std::int64_t>(strictIntegerAt(*doc, "nextId").value_or(1), 1, kMaxNextId));
  Skipped skipped;
  if (const Json* list = arrayAt(*doc, "configurations")) {
    for (const Json& j : *list)
      if (auto s = fromJson(j, skipped)) _saved.push_back(Saved{*s, nullptr});
  } else if (member(*doc, "configurations")) {
    desktop::logLine(QStringLiteral("netext: %1: \"configurations\" is not a list; no saved configuration "
                                    "could be read")
                         .arg(_options.configurationsFile));
  }
  if (skipped.configurations || skipped.rules)
    desktop::logLine(QStringLiteral("netext: %1: skipped %2 saved configurations and %3 on-demand rules "
                                    "that could not be read")
                         .arg(_options.configurationsFile)
                         .arg(skipped.configurations)
                         .arg(skipped.rules));
}

bool LocalNetextSystem::writeFile() {
  Json list = Json::array();
  for (const auto& s : _saved) list.push_back(toJson(s.snapshot));
  const Json doc = {{"nextId", _nextId}, {"configurations", list}};
  return _file.write(doc);
}

LocalNetextSystem::Saved* LocalNetextSystem::findSaved(const QString& id) {
  if (id.isEmpty()) return nullptr;
  for (auto& s : _saved)
    if (s.snapshot.id == id) return &s;
  return nullptr;
}

std::shared_ptr<TunnelProviderManager> LocalNetextSystem::objectFor(Saved& s) {
  if (!s.object) s.object = TunnelProviderManager::create();
  s.object->applySnapshot(s.snapshot);
  return s.object;
}

void LocalNetextSystem::loadAll(TunnelProviderManager::LoadAllDone done) {
  TunnelProviderManager::List list;
  for (auto& s : _saved) list.push_back(objectFor(s));
  desktop::postToMain([done = std::move(done), list = std::move(list)] { done(list, std::nullopt); });
}

void LocalNetextSystem::save(const std::shared_ptr<TunnelProviderManager>& m,
                             TunnelProviderManager::Done done) {
  ManagerSnapshot snap = m->snapshot();
  const std::vector<Saved> before = _saved;
  const int nextBefore = _nextId;
  if (Saved* existing = findSaved(snap.id)) {
    existing->snapshot = snap;
    existing->object = m;
  } else {
    snap.id = QStringLiteral("cfg-%1").arg(_nextId++);
    _saved.push_back(Saved{snap, m});
  }
  std::optional<NetError> error;
  if (writeFile()) {
    m->systemId = snap.id;
  } else {
    _saved = before;
    _nextId = nextBefore;
    error = NetError{kDomain, 5, QStringLiteral("The VPN configuration could not be written")};
  }
  desktop::postToMain([done = std::move(done), error] { done(error); });
}

void LocalNetextSystem::reload(const std::shared_ptr<TunnelProviderManager>& m,
                               TunnelProviderManager::Done done) {
  std::optional<NetError> error;
  if (Saved* s = findSaved(m->systemId))
    m->applySnapshot(s->snapshot);
  else
    error = notSaved();
  desktop::postToMain([done = std::move(done), error] { done(error); });
}

void LocalNetextSystem::remove(const std::shared_ptr<TunnelProviderManager>& m,
                               TunnelProviderManager::Done done) {
  std::optional<NetError> error;
  const QString id = m->systemId;
  if (findSaved(id)) {
    std::erase_if(_saved, [&](const Saved& s) { return s.snapshot.id == id; });
    m->systemId.clear();
    if (!writeFile())
      error = NetError{kDomain, 5, QStringLiteral("The VPN configuration could not be written")};
  } else {
    error = notSaved();
  }
  desktop::postToMain([done = std::move(done), error] { done(error); });
}

// --- connections ---

std::shared_ptr<VpnConnection> LocalNetextSystem::makeConnection(
    const std::shared_ptr<TunnelProviderManager>& m) {
  auto c = std::make_shared<TunnelProviderSession>(m);
  // The tunnel of an earlier run belongs to the first saved configuration, the only one here.
  if (_active.expired() && linked() && !_saved.empty() && _saved.front().snapshot.id == m->systemId)
    _active = c;
  return c;
}

VpnStatus LocalNetextSystem::status(const VpnConnection& c) {
  return c.systemStatus();
}

std::shared_ptr<VpnConnection> LocalNetextSystem::activeConnection() {
  if (auto c = _active.lock()) return c;
  // Statuses of a stand-in found at start-up go to the saved configuration's connection.
  if (_saved.empty()) return nullptr;
  auto c = objectFor(_saved.front())->connection();
  _active = c;
  return c;
}

std::optional<NetError> LocalNetextSystem::startTunnel(VpnConnection& c, const StartOptions& options) {
  auto m = c.manager();
  Saved* saved = m ? findSaved(m->systemId) : nullptr;
  if (!saved) return notSaved();
  QString text = options.value(QStringLiteral("configContent"));
  if (text.isEmpty() && saved->snapshot.protocol)
    text = saved->snapshot.protocol->providerConfiguration.value(QStringLiteral("configContent"));
  _active = c.shared_from_this();
  _lastErrors.erase(_active);
  setActiveStatus(VpnStatus::Connecting, std::nullopt);
  startWith(text);
  return std::nullopt;
}

void LocalNetextSystem::startWith(const QString& configText) {
  _stopRequested = false;
  _queued.push_back(encodeStandinFrame(Json{{"type", "start"}, {"config", configText.toStdString()}}));
  link(true, [this](bool ok) {
    if (!ok) setActiveStatus(VpnStatus::Disconnected, notRunning());
  });
}

void LocalNetextSystem::stopTunnel(VpnConnection& c) {
  if (_active.lock().get() != &c || !linked()) return;
  _stopRequested = true;
  setActiveStatus(VpnStatus::Disconnecting, std::nullopt);
  writeCommand(encodeStandinFrame(Json{{"type", "stop"}}));
}

void LocalNetextSystem::fetchLastDisconnectError(const std::shared_ptr<VpnConnection>& c,
                                                 std::function<void(std::optional<NetError>)> done) {
  auto it = _lastErrors.find(c);
  std::optional<NetError> error = it == _lastErrors.end() ? std::nullopt : it->second;
  desktop::postToMain([done = std::move(done), error] { done(error); });
}

std::optional<NetError> LocalNetextSystem::sendProviderMessage(TunnelProviderSession& s,
                                                               const QByteArray& message,
                                                               TunnelProviderSession::ReplyHandler reply) {
  if (_active.lock().get() != &s || !linked()) return notRunning();
  const std::int64_t id = _nextMessageId++;
  _pendingReplies[id] = std::move(reply);
  _socket->write(encodeStandinFrame(Json{{"type", "message"}, {"id", id}, {"body", message.toStdString()}}));
  return std::nullopt;
}

void LocalNetextSystem::setActiveStatus(VpnStatus s, std::optional<NetError> error) {
  auto c = activeConnection();
  if (!c) return;
  if (error) _lastErrors[c] = error;
  const VpnStatus before = c->systemStatus();
  c->setSystemStatus(s);
  if (before == s) return;
  // The system's own record of the tunnel, so a run's log shows when it came up and went down.
  desktop::logLine(QStringLiteral("netext: tunnel %1%2")
                       .arg(wordOf(s), error ? QStringLiteral(" (%1)").arg(error->description) : QString()));
  NotificationCenter::defaultCenter().post(Notification{kVpnStatusDidChangeNotification, c});
}

// --- the link to the stand-in ---

void LocalNetextSystem::writeCommand(const QByteArray& frame) {
  // The answer to a status query still on its way tells of the tunnel before this command.
  if (_queryUnanswered) _queryStale = true;
  _socket->write(frame);
}

void LocalNetextSystem::link(bool launch, std::function<void(bool)> then) {
  if (linked()) {
    for (const QByteArray& frame : std::exchange(_queued, {})) writeCommand(frame);
    then(true);
    return;
  }
  tryConnect(launch ? clock().monotonicMs() + kLaunchWaitMs : 0, launch, std::move(then));
}

void LocalNetextSystem::tryConnect(std::int64_t deadline, bool mayLaunch, std::function<void(bool)> then) {
  if (_socket) {
    _socket->disconnect(this);
    _socket->deleteLater();
  }
  _decoder = StandinFrameDecoder();
  _queryUnanswered = _queryStale = false;
  auto* socket = new QLocalSocket(this);
  _socket = socket;
  auto alive = _alive;
  auto settled = std::make_shared<bool>(false);
  connect(socket, &QLocalSocket::connected, this, [this, socket, then, settled] {
    if (*settled) return;
    *settled = true;
    connect(socket, &QLocalSocket::readyRead, this, &LocalNetextSystem::onFrames);
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
      if (socket == _socket) onLost();
    });
    socket->write(encodeStandinFrame(Json{{"type", "status"}}));
    _queryUnanswered = true;
    for (const QByteArray& frame : std::exchange(_queued, {})) writeCommand(frame);
    then(true);
  });
  connect(socket, &QLocalSocket::errorOccurred, this,
          [this, socket, deadline, mayLaunch, then, settled, alive] {
            if (*settled) return;
            *settled = true;
            if (socket == _socket) _socket = nullptr;
            socket->deleteLater();
            // Detached, so the tunnel outlives this program like the real extension does.
            const bool launched =
                mayLaunch && QProcess::startDetached(_options.standinProgram,
                                                     {QStringLiteral("--socket"), _options.socketPath});
            if ((mayLaunch && !launched) || clock().monotonicMs() >= deadline) {
              _queued.clear();
              then(false);
              return;
            }
            clock().schedule(kConnectRetryMs, [this, alive, deadline, then] {
              if (*alive) tryConnect(deadline, false, then);
            });
          });
  socket->connectToServer(_options.socketPath);
}

void LocalNetextSystem::onFrames() {
  if (!_socket) return;
  const std::vector<Json> messages = _decoder.feed(_socket->readAll());
  bool bad = _decoder.failed();
  for (const Json& m : messages) {
    if (!_socket) return;
    if (!onMessage(m)) {
      bad = true;
      break;
    }
  }
  // A peer that sends a bad frame, or a well-framed message we cannot take, is not our
  // stand-in any more: treat it as a drop.
  if (bad && _socket) {
    desktop::logLine(
        QStringLiteral("netext: the tunnel extension sent a message that does not read; "
                       "dropping the link"));
    _socket->abort();
  }
}

bool LocalNetextSystem::onMessage(const Json& m) {
  const std::optional<std::string> type = strictStringAt(m, "type");
  if (!type) return false;
  if (*type == "status") {
    const std::optional<std::string> word = strictStringAt(m, "status");
    const Json* errorField = member(m, "error");
    if (!word || (errorField && !errorField->is_string())) return false;
    // The answer to the query sent on linking tells of the tunnel before the start or stop
    // that went out after it: the session stays as it is until the stand-in reports on that.
    if (std::exchange(_queryUnanswered, false) && std::exchange(_queryStale, false)) return true;
    std::optional<NetError> error;
    if (errorField) error = NetError{kDomain, 1, QString::fromStdString(errorField->get<std::string>())};
    setActiveStatus(statusFromWord(*word), error);
  } else if (*type == "reply") {
    const std::optional<std::int64_t> id = strictIntegerAt(m, "id");
    const std::optional<std::string> body = strictStringAt(m, "body");
    if (!id || !body) return false;
    const auto it = _pendingReplies.find(*id);
    if (it == _pendingReplies.end()) return true;
    auto handler = std::move(it->second);
    _pendingReplies.erase(it);
    handler(QByteArray::fromStdString(*body));
  }
  // Anything else is for a newer system; it changes nothing here.
  return true;
}

void LocalNetextSystem::onLost() {
  auto pending = std::exchange(_pendingReplies, {});
  for (auto& [id, handler] : pending) handler(std::nullopt);
  const bool expected = _stopRequested;
  _stopRequested = false;
  auto c = _active.lock();
  if (expected) {
    setActiveStatus(VpnStatus::Disconnected, std::nullopt);
    return;
  }
  if (!c || c->systemStatus() == VpnStatus::Disconnected) return;
  setActiveStatus(VpnStatus::Disconnected, linkLost());
  // With on-demand on, the system brings the tunnel back on the saved configuration.
  auto m = c->manager();
  Saved* saved = m ? findSaved(m->systemId) : nullptr;
  if (!saved || !saved->snapshot.onDemandEnabled || !hasConnectRule(saved->snapshot) ||
      !saved->snapshot.protocol)
    return;
  setActiveStatus(VpnStatus::Connecting, std::nullopt);
  startWith(saved->snapshot.protocol->providerConfiguration.value(QStringLiteral("configContent")));
}

}  // namespace zorv::netext
