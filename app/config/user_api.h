#pragma once

// The backend's user endpoints (device check-in, the per-device VPN credential, the support
// bot link) and the device identity kept in the preferences. No call raises: a failed
// exchange is null, an error status is a map holding "__error".

#include "platform/core/json_util.h"
#include "platform/core/preference_store.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

#include <qcoro/qcorotask.h>

namespace zorv {

// What the backend answered to a credential request.
struct SessionMint {
  QString vpnUuid;              // never empty
  bool fresh = false;           // minted by this very request
  QStringList readyTransports;  // trimmed, lower-case, in reply order (duplicates kept)
};

class UserApi {
 public:
  static constexpr const char* kDeviceIdKey = "device_id";
  static constexpr std::int64_t kConnectTimeoutMs = 8'000;
  static constexpr std::int64_t kHeadTimeoutMs = 12'000;
  // A head followed by a stalled body must not hold the caller (and the next candidate) forever.
  static constexpr std::int64_t kBodyTimeoutMs = 12'000;
  static constexpr std::int64_t kBodyCapBytes = 64 * 1024;

  explicit UserApi(QString baseUrl) : baseUrl(std::move(baseUrl)) {}

  // "https://" + the API gateway host.
  static QString gatewayBase();

  // Scheme and host, no trailing slash.
  QString baseUrl;

  // The start-up check-in; the reply is dropped.
  QCoro::Task<void> ping(QString deviceId, QString platform, QString appVersion = QString());
  // The per-device credential from the gateway, else from each fallback base in order.
  QCoro::Task<std::optional<SessionMint>> sessionInfo(QString deviceId, QStringList fallbackBases);
  // A one-time URL that opens the support bot with this device attached.
  QCoro::Task<std::optional<QString>> telegramLinkUrl(QString deviceId);

  QCoro::Task<std::optional<Json>> _send(QString method, QString path,
                                         std::optional<Json> body = std::nullopt);
  // One exchange on a client of its own. 2xx: the reply object (empty when the body is none);
  // other status: "__error" with the status, then the reply's entries; any failure: null.
  static QCoro::Task<std::optional<Json>> _sendTo(QString base, QString method, QString path,
                                                  std::optional<Json> body);
  // The text as a JSON object, else null.
  static std::optional<Json> _tryJson(const QString& text);
  // True for 8-4-4-4-12 hexadecimal digits. The credential is spliced into share links as
  // text, so nothing else may pass for one.
  static bool isUuidShaped(const QString& text);
};

// The device identifier, created on first use and kept under "device_id". The new id is
// written before anything is awaited, so overlapping first calls all return the same id.
QCoro::Task<QString> ensureDeviceId(PreferenceStore& store);
QCoro::Task<QString> ensureDeviceId();

}  // namespace zorv
