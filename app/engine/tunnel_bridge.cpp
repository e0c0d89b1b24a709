#include "app/engine/tunnel_bridge.h"

#include "app/config/connect_log.h"
#include "app/config/remote_config_service.h"
#include "app/engine/share_link.h"
#include "app/engine/singbox_config.h"
#include "platform/core/errors.h"

#include <QList>
#include <QSet>
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

namespace zorv {

const QString IosTunnelBridge::kMethodChannel = QStringLiteral("com.zorv.vpn/tunnel");
const QString IosTunnelBridge::kStatusChannel = QStringLiteral("com.zorv.vpn/tunnel/status");
const QString IosTunnelBridge::kNotStagedMessage =
    QStringLiteral("postSession() must be called before start()");
const QString IosTunnelBridge::kTunIpv6Address = QStringLiteral("fdfe:dcba:9876::1/126");

namespace {

// Coroutine bodies cannot hold string literals (g++ 12), so every text they use lives here.
const QString kStart = QStringLiteral("start");
const QString kStop = QStringLiteral("stop");
const QString kStatus = QStringLiteral("status");
const QString kStats = QStringLiteral("stats");
const QString kSelfHeal = QStringLiteral("selfheal");
const QString kLogs = QStringLiteral("logs");
const QString kDisconnectedWord = QStringLiteral("disconnected");
const QString kNoLinkResolver = QStringLiteral("the tunnel bridge has no link resolver");

// A UDP-preference dial with a device credential goes to the node's Hysteria2 endpoint unless
// the planner chose a transport that carries its own.
bool dialsHysteria2(const TunnelOptions& options) {
  static const QSet<QString> kOwnEndpoint = {QStringLiteral("shadowsocks"), QStringLiteral("tuic"),
                                             QStringLiteral("xhttp"), QStringLiteral("webproxy")};
  return options.protocol == QLatin1String("udp") && !options.deviceCredential.isEmpty() &&
         !kOwnEndpoint.contains(options.transport);
}

QString stagedLine(const QString& configText) {
  return QLatin1String("config staged #") + configDigest(configText);
}

constexpr std::int64_t kMaxRate = std::int64_t{1} << 62;

QString optionsFailedLine(const QString& error) {
  return QStringLiteral(
             "tunnel: options resolver failed (%1) \u2014 staging with the default options: kill switch, "
             "ad blocking and custom DNS are off for this dial")
      .arg(error);
}

QString sameReachLine(const QString& digest, const QString& reach, bool groupChanged) {
  QString line =
      QStringLiteral(
          "config #%1 reaches the SAME node endpoints as the one just torn down (node-reach #%2) "
          "\u2014 the engine re-elects from zero over the same set. What changed is chain order, and "
          "therefore which member is FIRST: urltest routes the lowest-latency member that passes, "
          "and falls back to member 0 when none does, so on a line where nothing passes this is the "
          "only thing that decides where traffic goes.")
          .arg(digest, reach);
  if (groupChanged)
    line += QStringLiteral(
        " (the CDN member rotated, which is why the config digest and the full group key both differ.)");
  return line;
}

QString connectWhileUpLine(VpnState state) {
  return QStringLiteral(
             "tunnel: connect requested while the session is %1 \u2014 the host will STOP it and raise it on "
             "the "
             "new config. The disconnect that follows is this call, not a drop.")
      .arg(vpnStateName(state));
}

// A counter of a "stats" answer: the value's text read as a whole number, else 0.
std::int64_t counterOf(const ChannelValue* value) {
  if (!value) return 0;
  if (const std::int64_t* n = value->asInt()) return *n;
  const QString* text = value->asString();
  if (!text) return 0;
  bool ok = false;
  const qlonglong n = text->trimmed().toLongLong(&ok, 10);
  return ok ? n : 0;
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum))
    return a > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return sum;
}

std::int64_t rateOf(std::optional<std::int64_t> previous, std::int64_t current,
                    std::optional<double> elapsed) {
  if (!previous || !elapsed || !(*elapsed > 0)) return 0;
  const __int128 diff = static_cast<__int128>(current) - *previous;
  if (diff <= 0) return 0;
  const long double perSecond = static_cast<long double>(diff) / static_cast<long double>(*elapsed);
  // Clamping first keeps the rounding inside the integer range; the result is the same.
  const long double clamped = std::min(perSecond, static_cast<long double>(kMaxRate));
  return std::min<std::int64_t>(std::llround(clamped), kMaxRate);
}

QString jsonText(const Json& v) {
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  return QString::fromStdString(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

QCoro::Task<std::optional<QString>> fetchText(MethodChannel channel, QString method) {
  ChannelValue answer;
  try {
    answer = co_await channel.invokeMethod(method);
  } catch (...) {
    co_return std::nullopt;
  }
  if (const QString* text = answer.asString()) co_return *text;
  co_return std::nullopt;
}

}  // namespace

IosTunnelBridge::IosTunnelBridge(BinaryMessenger& messenger, TunnelResolvers resolvers,
                                 Collaborators collaborators)
    : _resolvers(std::move(resolvers)),
      _remoteConfig(collaborators.remoteConfig),
      _log(std::move(collaborators.log)),
      _messenger(&messenger),
      _messengerAlive(messenger.lifetime()),
      _methodChannel(messenger, kMethodChannel) {
  if (!_log) _log = [](const QString& line) { ConnectLog::add(line); };
}

IosTunnelBridge::~IosTunnelBridge() {
  _statsTimer.cancel();
  if (_statusSubscription)
    QObject::disconnect(_statusSubscription.get(), nullptr, &_listenerContext, nullptr);
}

RemoteConfigService& IosTunnelBridge::remoteConfig() const {
  return _remoteConfig ? *_remoteConfig : RemoteConfigService::instance();
}

void IosTunnelBridge::log(const QString& line) const {
  _log(line);
}

// ---- Staging -------------------------------------------------------------------------------

QCoro::Task<void> IosTunnelBridge::postSession(QString nodeId) {
  const LifeGuard::Weak alive = _guard.weak();
  ensureListening();

  // Each resolver is copied before it is called: a coroutine resolver refers to its callable,
  // which must outlive the wait even if the bridge does not.
  auto resolveLink = _resolvers.resolveLink;
  if (!resolveLink) throw StateError(kNoLinkResolver);
  const QString linkText = co_await resolveLink(nodeId);
  if (!alive.alive()) co_return;
  const ParsedShareLink link = parseShareLink(linkText);

  QStringList bypassDomains;
  if (auto resolveBypass = _resolvers.resolveBypassDomains) {
    try {
      bypassDomains = co_await resolveBypass();
    } catch (...) {
      bypassDomains.clear();
    }
    if (!alive.alive()) co_return;
  }

  TunnelOptions options = kDefaultTunnelOptions;
  if (auto resolveOptions = _resolvers.resolveTunnelOptions) {
    std::optional<QString> failure;
    try {
      if (std::optional<TunnelOptions> resolved = co_await resolveOptions()) options = *resolved;
    } catch (...) {
      failure = describeException(std::current_exception());
    }
    if (!alive.alive()) co_return;
    // The defaults quietly turn the kill switch, ad blocking and custom DNS off; say so.
    if (failure) log(optionsFailedLine(*failure));
  }

  RemoteConfigService& config = remoteConfig();
  std::optional<Hysteria2Config> hysteria2;
  if (dialsHysteria2(options)) {
    // "auto" and a region group name no node: the block is the one of the node the planner
    // dialled, so failure memory and evidence blame the endpoint that was tried.
    const bool noNode = nodeId == QLatin1String("auto") || nodeId.startsWith(QLatin1String("grp:"));
    hysteria2 = config.hysteria2For(noNode && !options.dialedNode.isEmpty() ? options.dialedNode : nodeId);
  }
  const QString serverAddress = hysteria2 ? hysteria2->server + u':' + QString::number(hysteria2->port)
                                          : link.host + u':' + QString::number(link.port);

  QList<ParsedShareLink> failoverLinks;
  if (!hysteria2 && config.neHealthFailover) {
    QStringList texts;
    if (auto resolveFailover = _resolvers.resolveFailoverLinks) {
      try {
        texts = co_await resolveFailover(nodeId);
      } catch (...) {
        texts.clear();
      }
      if (!alive.alive()) co_return;
    }
    for (const QString& text : texts) {
      try {
        failoverLinks << parseShareLink(text);
      } catch (const FormatError&) {
        // One bad link must not cost the group the others.
      }
    }
  }

  // The configuration service may have been replaced while we waited.
  RemoteConfigService& current = remoteConfig();
  SingBoxInputs inputs = SingBoxInputs::fromService(current);
  inputs.link = link;
  inputs.bypassDomains = bypassDomains;
  inputs.options = options;
  inputs.hysteria2Endpoint = hysteria2;
  inputs.failoverLinks = failoverLinks;
  Json built = buildSingBoxConfig(inputs, current);
  _applyTunIpv6(built);
  const QString text = QString::fromStdString(built.dump(-1, ' ', false, Json::error_handler_t::replace));

  // Committed together, so a failed build leaves the earlier staging whole.
  _killSwitch = options.killSwitch;
  _reconnectOnDrop = options.reconnectOnDrop;
  _stagedServerAddress = serverAddress;
  _stagedConfig = text;
  log(stagedLine(text));
}

void IosTunnelBridge::_applyTunIpv6(Json& config) {
  _tunCarriesIpv6 = false;
  if (!remoteConfig().tunIpv6) return;
  if (!config.is_object()) return;
  const auto inbounds = config.find("inbounds");
  if (inbounds == config.end() || !inbounds->is_array() || inbounds->empty() ||
      !inbounds->front().is_object())
    return;
  Json& tun = inbounds->front();
  const auto address = tun.find("address");
  if (address == tun.end() || !address->is_array()) return;
  Json texts = Json::array();
  for (const Json& entry : *address) {
    const QString text = jsonText(entry);
    if (text.contains(u':')) return;
    texts.push_back(text.toStdString());
  }
  texts.push_back(kTunIpv6Address.toStdString());
  *address = std::move(texts);
  _tunCarriesIpv6 = true;
}

// ---- Start and stop ------------------------------------------------------------------------

ChannelValue IosTunnelBridge::prepareStart() {
  const QString& config = *_stagedConfig;
  const QString digest = configDigest(config);
  const QString group = groupFingerprint(config);
  const QString reach = nodeReachFingerprint(config);
  if (!reach.isEmpty() && _lastReachFingerprint == reach)
    log(sameReachLine(digest, reach, _lastGroupFingerprint != group));
  _lastGroupFingerprint = group;
  _lastReachFingerprint = reach;
  log(QLatin1String("starting on config #") + digest);
  if (_state != VpnState::Disconnected) log(connectWhileUpLine(_state));

  const RemoteConfigService& rc = remoteConfig();
  ChannelMap args;
  args.set("serverAddress", *_stagedServerAddress);
  args.set("config", config);
  args.set("killSwitch", _killSwitch);
  args.set("reconnectOnDrop", _reconnectOnDrop);
  args.set("selfHeal", rc.neSelfHeal);
  args.set("keepEngineAwake", rc.neKeepEngineAwake.value_or(false));
  return ChannelValue(std::move(args));
}

QCoro::Task<void> IosTunnelBridge::start() {
  // A disposed bridge raises no tunnel that nobody would watch or stop.
  if (_disposed) co_return;
  const LifeGuard::Weak alive = _guard.weak();
  ensureListening();
  if (!_stagedConfig || !_stagedServerAddress) throw StateError(kNotStagedMessage);
  const ChannelValue args = prepareStart();
  const MethodChannel channel = _methodChannel;
  try {
    co_await channel.invokeMethod(kStart, args);
  } catch (const PlatformException&) {
    // The host refused: listeners hear disconnected, but only the host's events move `state`.
    if (alive.alive()) _stateController.add(VpnState::Disconnected);
    throw;
  }
}

QCoro::Task<void> IosTunnelBridge::stop() {
  const LifeGuard::Weak alive = _guard.weak();
  const MethodChannel channel = _methodChannel;
  std::exception_ptr failure;
  try {
    co_await channel.invokeMethod(kStop);
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.alive()) {
    _stagedConfig.reset();
    _stagedServerAddress.reset();
  }
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> IosTunnelBridge::refreshStatus() {
  const LifeGuard::Weak alive = _guard.weak();
  ensureListening();
  const MethodChannel channel = _methodChannel;
  ChannelValue answer;
  try {
    answer = co_await channel.invokeMethod(kStatus);
  } catch (...) {
    co_return;
  }
  if (!alive.alive()) co_return;
  if (const QString* word = answer.asString(); word && !word->isEmpty()) applyStatus(*word);
}

QCoro::Task<std::optional<QString>> IosTunnelBridge::fetchTunnelLogs() const {
  return fetchText(_methodChannel, kLogs);
}

QCoro::Task<std::optional<QString>> IosTunnelBridge::fetchSelfHealTrail() const {
  return fetchText(_methodChannel, kSelfHeal);
}

void IosTunnelBridge::dispose() {
  if (_disposed) return;
  _disposed = true;
  stopStatsPoll();
  if (_statusSubscription) {
    QObject::disconnect(_statusSubscription.get(), nullptr, &_listenerContext, nullptr);
    // Dropping our share cancels the stream unless another listener still holds it.
    _statusSubscription.reset();
  }
  _statsController.close();
  _stateController.close();
}

// ---- Status --------------------------------------------------------------------------------

void IosTunnelBridge::ensureListening() {
  if (_listening || _disposed || !_messengerAlive.alive()) return;
  try {
    _statusSubscription = EventChannel(*_messenger, kStatusChannel).receiveBroadcastStream();
  } catch (const std::exception& e) {
    log(QStringLiteral("tunnel: status listener could not start (%1)").arg(QString::fromUtf8(e.what())));
    return;
  }
  _listening = true;
  QObject::connect(_statusSubscription.get(), &EventStream::eventReceived, &_listenerContext,
                   [this](const ChannelValue& event) {
                     const QString* text = event.asString();
                     applyStatus(text ? *text : QString());
                   });
  QObject::connect(_statusSubscription.get(), &EventStream::errorReceived, &_listenerContext,
                   [this](const ChannelError&) { applyStatus(kDisconnectedWord); });
}

void IosTunnelBridge::applyStatus(const QString& text) {
  // A disposed bridge must not start a poll nobody will ever stop.
  if (_disposed) return;
  const qsizetype bar = text.indexOf(u'|');
  const QString word = (bar < 0 ? text : text.left(bar)).toLower();
  VpnState state = VpnState::Disconnected;
  if (word == QLatin1String("connected"))
    state = VpnState::Connected;
  else if (word == QLatin1String("connecting") || word == QLatin1String("reasserting"))
    state = VpnState::Connecting;
  _state = state;

  // Only the first bar separates: the error text is free text and may hold bars itself.
  const QString error = bar < 0 ? QString() : text.mid(bar + 1).trimmed();
  if (state == VpnState::Disconnected && !error.isEmpty())
    _lastError = error;
  else if (state != VpnState::Connecting)
    _lastError.reset();

  if (state == VpnState::Connected)
    startStatsPoll();
  else
    stopStatsPoll();
  _stateController.add(state);
}

// ---- Statistics ----------------------------------------------------------------------------

void IosTunnelBridge::startStatsPoll() {
  if (_statsTimer.isActive()) return;
  ++_pollGeneration;
  _prevRx.reset();
  _prevTx.reset();
  _prevSampleAt.reset();
  pollNow();
  _statsTimer.startPeriodic(kStatsIntervalMs, [this] { pollNow(); });
}

void IosTunnelBridge::stopStatsPoll() {
  _statsTimer.cancel();
  ++_pollGeneration;
  _prevRx.reset();
  _prevTx.reset();
  _prevSampleAt.reset();
}

void IosTunnelBridge::pollNow() {
  detach(pollOnce(_pollGeneration, ++_pollSerial), QStringLiteral("stats poll"));
}

QCoro::Task<void> IosTunnelBridge::pollOnce(std::uint64_t generation, std::uint64_t serial) {
  const LifeGuard::Weak alive = _guard.weak();
  const MethodChannel channel = _methodChannel;
  ChannelValue answer;
  try {
    answer = co_await channel.invokeMethod(kStats);
  } catch (...) {
    co_return;
  }
  if (!alive.alive() || _disposed || generation != _pollGeneration) co_return;
  if (!answer.isMap() || serial < _lastAppliedPoll) co_return;
  _lastAppliedPoll = serial;
  applyStatsAnswer(answer);
}

void IosTunnelBridge::applyStatsAnswer(const ChannelValue& answer) {
  if (!answer.isMap()) return;
  const std::int64_t rx = counterOf(answer.find(QStringLiteral("rx")));
  const std::int64_t tx = counterOf(answer.find(QStringLiteral("tx")));
  const std::int64_t dur = counterOf(answer.find(QStringLiteral("dur")));
  // Monotonic: a wall clock set back while connected must not produce a bogus rate.
  const std::int64_t now = clock().monotonicMs();
  std::optional<double> elapsed;
  if (_prevSampleAt) elapsed = static_cast<double>(now - *_prevSampleAt) / 1000.0;
  const VpnStats sample = computeVpnStats(_prevRx, _prevTx, elapsed, rx, tx, dur);
  _prevRx = rx;
  _prevTx = tx;
  _prevSampleAt = now;
  _statsController.add(sample);
}

VpnStats IosTunnelBridge::computeVpnStats(std::optional<std::int64_t> prevRx,
                                          std::optional<std::int64_t> prevTx,
                                          std::optional<double> elapsedSeconds, std::int64_t rx,
                                          std::int64_t tx, std::int64_t durationSeconds) {
  VpnStats s;
  s.txRate = rateOf(prevTx, tx, elapsedSeconds);
  s.rxRate = rateOf(prevRx, rx, elapsedSeconds);
  s.totalBytes = saturatingAdd(rx, tx);
  s.rxBytes = rx;
  s.duration = _formatDuration(durationSeconds);
  return s;
}

QString IosTunnelBridge::_formatDuration(std::int64_t seconds) {
  const std::int64_t hours = seconds / 3600;
  const std::int64_t inHour = ((seconds % 3600) + 3600) % 3600;
  const std::int64_t minutes = inHour / 60;
  const std::int64_t secs = ((seconds % 60) + 60) % 60;
  auto two = [](std::int64_t n) { return QString::number(n).rightJustified(2, u'0'); };
  return two(hours) + u':' + two(minutes) + u':' + two(secs);
}

}  // namespace zorv
