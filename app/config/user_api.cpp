#include "app/config/user_api.h"

#include "app/config/remote_config_service.h"
#include "app/config/service_constants.h"
#include "platform/core/crypto.h"
#include "platform/core/http_client.h"
#include "platform/core/text.h"

#include <QUrl>

namespace zorv {

namespace {

const QString kErrorKey = QStringLiteral("__error");

}  // namespace

QString UserApi::gatewayBase() {
  return QStringLiteral("https://") + service::apiGatewayHost();
}

bool UserApi::isUuidShaped(const QString& text) {
  return zorv::isUuidShaped(text);
}

std::optional<Json> UserApi::_tryJson(const QString& text) {
  std::optional<Json> parsed = parseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

QCoro::Task<std::optional<Json>> UserApi::_sendTo(QString base, QString method, QString path,
                                                  std::optional<Json> body) {
  HttpClient client(HttpClientOptions{.freshConnectionPerCall = true, .connectTimeoutMs = kConnectTimeoutMs});
  std::optional<Json> result;
  try {
    HttpRequest request;
    request.method = method == QLatin1String("GET") ? QByteArray("GET") : QByteArray("POST");
    request.url = QUrl(base + path);
    if (body) {
      request.headers.append({QByteArray("Content-Type"), QByteArray("application/json; charset=utf-8")});
      request.body = QByteArray::fromStdString(body->dump());
    }
    request.connectTimeoutMs = kConnectTimeoutMs;
    request.headTimeoutMs = kHeadTimeoutMs;
    request.bodyTimeoutMs = kBodyTimeoutMs;
    request.maxBodyBytes = kBodyCapBytes;
    request.decodeUtf8 = true;
    request.followRedirects = false;
    const HttpResponse response = co_await client.send(std::move(request));
    const Json parsed = _tryJson(response.text).value_or(Json::object());
    if (response.ok()) {
      result = parsed;
    } else {
      Json error = Json::object();
      error[toStd(kErrorKey)] = response.status;
      // A body entry "__error" takes the status's place.
      for (const auto& [key, value] : parsed.items()) error[key] = value;
      result = std::move(error);
    }
  } catch (...) {
    result.reset();
  }
  client.close();
  co_return result;
}

QCoro::Task<std::optional<Json>> UserApi::_send(QString method, QString path, std::optional<Json> body) {
  return _sendTo(baseUrl, std::move(method), std::move(path), std::move(body));
}

QCoro::Task<void> UserApi::ping(QString deviceId, QString platform, QString appVersion) {
  QString version = appVersion;
  if (version.isEmpty()) version = RemoteConfigService::_cachedVersion;
  if (version.isEmpty()) version = QStringLiteral("unknown");
  Json body = Json::object();
  body["deviceId"] = toStd(deviceId);
  body["platform"] = toStd(platform);
  body["appVersion"] = toStd(version);
  body["app"] = "ruzorur";
  co_await _send(QStringLiteral("POST"), QStringLiteral("/v1/user/ping"), std::move(body));
}

QCoro::Task<std::optional<SessionMint>> UserApi::sessionInfo(QString deviceId, QStringList fallbackBases) {
  if (deviceId.size() < 8) co_return std::nullopt;
  QStringList candidates{baseUrl};
  candidates += fallbackBases;
  Json body = Json::object();
  body["device_id"] = toStd(deviceId);
  body["refetch"] = true;
  for (const QString& candidate : candidates) {
    const std::optional<Json> reply =
        co_await _sendTo(candidate, QStringLiteral("POST"), QStringLiteral("/v1/session"), body);
    if (!reply || reply->contains(toStd(kErrorKey))) continue;
    // Relays speak plain HTTP: anything but a well-formed UUID counts as no credential.
    const Json* uuid = member(*reply, "vpn_uuid");
    if (!uuid || !uuid->is_string()) continue;
    const QString vpnUuid = fromStd(uuid->get<std::string>());
    if (!isUuidShaped(vpnUuid)) continue;
    SessionMint mint;
    mint.vpnUuid = vpnUuid;
    mint.fresh = isTrue(*reply, "fresh");
    if (const Json* ready = arrayAt(*reply, "ready")) {
      for (const Json& item : *ready) {
        if (!item.is_string()) continue;
        const QString name = fromStd(item.get<std::string>()).trimmed();
        if (!name.isEmpty()) mint.readyTransports.append(name.toLower());
      }
    }
    co_return mint;
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> UserApi::telegramLinkUrl(QString deviceId) {
  Json body = Json::object();
  body["deviceId"] = toStd(deviceId);
  const std::optional<Json> reply =
      co_await _send(QStringLiteral("POST"), QStringLiteral("/v1/tg/link-token"), std::move(body));
  if (!reply || reply->contains(toStd(kErrorKey))) co_return std::nullopt;
  const QString url = textOf(*reply, "url").value_or(QString());
  if (url.isEmpty()) co_return std::nullopt;
  co_return url;
}

QCoro::Task<QString> ensureDeviceId(PreferenceStore& store) {
  const QString key = QString::fromLatin1(UserApi::kDeviceIdKey);
  const QString existing = store.getString(key).value_or(QString());
  if (!existing.isEmpty()) co_return existing;
  const QString id = uuidV4();
  // The store's view changes here, before the first await: a call that overlaps this one
  // reads this id instead of making its own.
  QCoro::Task<void> write = store.setString(key, id);
  co_await std::move(write);
  co_return id;
}

QCoro::Task<QString> ensureDeviceId() {
  return ensureDeviceId(preferences());
}

}  // namespace zorv
