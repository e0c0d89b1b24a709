#include "host/tunnel_channel.h"

#include "host/host_ids.h"
#include "host/tunnel_finish.h"
#include "host/status_words.h"
#include "platform/core/text.h"
#include "platform/desktop/main_queue.h"

namespace zorv::host {

namespace {
const QString kBadArgsMessage = QStringLiteral("start requires serverAddress and config");

bool readBool(const ChannelValue& map, const QString& key, bool fallback) {
  const ChannelValue* v = map.find(key);
  if (!v) return fallback;
  const bool* b = v->asBool();
  return b ? *b : fallback;
}
}  // namespace

std::optional<StartRequest> decodeStartArguments(const ChannelValue& arguments) {
  const ChannelMap* map = arguments.asMap();
  if (!map) return std::nullopt;
  for (const auto& [key, value] : *map)
    if (!key.isString()) return std::nullopt;
  const ChannelValue* config = arguments.find(QStringLiteral("config"));
  const ChannelValue* server = arguments.find(QStringLiteral("serverAddress"));
  if (!config || !config->isString() || !server || !server->isString()) return std::nullopt;
  StartRequest r;
  r.config = *config->asString();
  r.killSwitch = readBool(arguments, QStringLiteral("killSwitch"), false);
  r.selfHeal = readBool(arguments, QStringLiteral("selfHeal"), false);
  r.reconnectOnDrop = readBool(arguments, QStringLiteral("reconnectOnDrop"), true);
  r.keepEngineAwake = readBool(arguments, QStringLiteral("keepEngineAwake"), false);
  return r;
}

bool decodeKeepOnDemand(const ChannelValue& arguments) {
  if (!arguments.isMap()) return false;
  return readBool(arguments, QStringLiteral("keepOnDemand"), false);
}

ChannelValue decodeStatsReply(const std::optional<QByteArray>& reply) {
  if (!reply) return {};
  const std::optional<QString> text = decodeUtf8Strict(*reply);
  if (!text) return {};
  const QStringList pieces = text->split(QLatin1Char('|'), Qt::SkipEmptyParts);
  if (pieces.size() < 3) return {};
  return ChannelMap{{"rx", pieces[0]}, {"tx", pieces[1]}, {"dur", pieces[2]}};
}

ChannelValue decodeTextReply(const std::optional<QByteArray>& reply) {
  if (!reply) return {};
  // The extension's text is answered as it is, a leading U+FEFF included.
  const std::optional<QString> text = decodeUtf8Strict(*reply, Utf8Bom::Keep);
  if (!text) return {};
  return ChannelValue(*text);
}

void parseStatsReply(std::optional<QByteArray> reply, MethodResult result) {
  desktop::postToMain(
      [reply = std::move(reply), result]() mutable { result.success(decodeStatsReply(reply)); });
}

void deliverTextReply(std::optional<QByteArray> reply, MethodResult result) {
  desktop::postToMain(
      [reply = std::move(reply), result]() mutable { result.success(decodeTextReply(reply)); });
}

TunnelChannel::TunnelChannel() = default;

TunnelChannel::~TunnelChannel() {
  // The messenger may outlive this object: stop it from handing us calls, then answer the
  // starts still under way, whose remaining steps need this object.
  if (_messenger && _messengerAlive && _messengerAlive->alive()) {
    MethodChannel(*_messenger, kMethodChannelName).setMethodCallHandler({});
    EventChannel(*_messenger, kEventChannelName).setStreamHandler(nullptr);
  }
  auto open = std::move(_openStarts);
  for (const auto& weak : open) {
    if (auto finish = weak.lock())
      finish->fail(QStringLiteral("start_failed"),
                   QStringLiteral("the tunnel channel closed before the start finished"));
  }
}

void TunnelChannel::registerWith(BinaryMessenger& messenger) {
  _messenger = &messenger;
  _messengerAlive = messenger.lifetime();
  auto weak = _guard.weak();
  MethodChannel(messenger, kMethodChannelName)
      .setMethodCallHandler([this, weak](const MethodCall& call, MethodResult result) {
        if (!weak.alive()) {
          result.notImplemented();
          return;
        }
        handleMethodCall(call, std::move(result));
      });
  statusStreamHandler = VpnStatusStreamHandler::create();
  EventChannel(messenger, kEventChannelName).setStreamHandler(statusStreamHandler);
  netext::TunnelProviderManager::loadAllFromPreferences(
      [this, weak](netext::TunnelProviderManager::List list, std::optional<netext::NetError>) {
        desktop::postToMain([this, weak, list = std::move(list)] {
          if (weak.alive()) removeStaleConfigs(list, nullptr);
        });
      });
}

void TunnelChannel::handleMethodCall(const MethodCall& call, MethodResult result) {
  const QString& m = call.method;
  if (m == QLatin1String("start")) {
    std::optional<StartRequest> request = decodeStartArguments(call.arguments);
    if (!request) {
      result.error(QStringLiteral("bad_args"), kBadArgsMessage);
      return;
    }
    auto weak = _guard.weak();
    netext::TunnelProviderManager::loadAllFromPreferences(
        [this, weak, request = *request, result](netext::TunnelProviderManager::List list,
                                                 std::optional<netext::NetError>) {
          desktop::postToMain([this, weak, request, result, list = std::move(list)]() mutable {
            if (!weak.alive()) {
              result.error(QStringLiteral("start_failed"),
                           QStringLiteral("the tunnel channel closed before the start finished"));
              return;
            }
            removeStaleConfigs(list, [this, weak, request, result]() mutable {
              if (!weak.alive()) {
                result.error(QStringLiteral("start_failed"),
                             QStringLiteral("the tunnel channel closed before the start finished"));
                return;
              }
              start(request, result);
            });
          });
        });
    return;
  }
  if (m == QLatin1String("stop")) {
    stop(decodeKeepOnDemand(call.arguments), result);
    return;
  }
  if (m == QLatin1String("status")) {
    handleStatus(result);
    return;
  }
  if (m == QLatin1String("stats") || m == QLatin1String("selfheal") || m == QLatin1String("logs")) {
    handleProviderCommand(m, result);
    return;
  }
  result.notImplemented();
}

}  // namespace zorv::host
