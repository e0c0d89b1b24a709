#pragma once

// Fetching the remote configuration (gateway first, then the node relays on port 8080),
// its time budget, the cache in the preferences and the two country functions. Works on the
// single RemoteConfigService; kept apart from it so the network side stays in one place.

#include "platform/core/async.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace zorv {

// What the platform's package information gives.
struct PackageInfo {
  QString version;
  QString buildNumber;
};

struct RemoteConfigFetchCollaborators {
  // The app's package information; throws when the platform cannot give it.
  std::function<QCoro::Task<PackageInfo>()> packageInfo{};
  // The device locale name, e.g. "en_US.UTF-8".
  std::function<QString()> localeName{};
};

class RemoteConfigFetch {
 public:
  using Collaborators = RemoteConfigFetchCollaborators;

  static constexpr const char* kCacheKey = "remote_config_cache_v1";
  static constexpr const char* kCacheAtKey = "remote_config_cache_at_v1";
  static constexpr const char* kPlacedCcKey = "remote_config_placed_cc_v1";
  static constexpr const char* kDeviceIdKey = "device_id";
  static constexpr std::int64_t kBodyCapChars = 262144;
  static constexpr std::int64_t kUnbudgetedTimeoutMs = 8000;
  static constexpr std::int64_t kMinTimeoutMs = 600;
  static constexpr std::int64_t kMaxTimeoutMs = 8000;
  static constexpr std::int64_t kStaleCacheMs = 6LL * 3600 * 1000;
  static constexpr int kMaxRelays = 4;

  static RemoteConfigFetch& instance();
  static void resetForTesting(Collaborators collaborators = {});

  RemoteConfigFetch(const RemoteConfigFetch&) = delete;
  RemoteConfigFetch& operator=(const RemoteConfigFetch&) = delete;

  // Start-up: applies the cached configuration before any request; never fails.
  QCoro::Task<void> loadCache();
  // True when some source answered with a usable configuration. Never throws.
  QCoro::Task<bool> fetch(std::optional<std::int64_t> budgetMs = std::nullopt);
  QCoro::Task<bool> _fetchFrom(QString url, std::int64_t timeoutMs, bool trusted);
  QCoro::Task<void> _saveCache(QString body);
  QCoro::Task<std::int64_t> _buildNumber();

  // "https://" + the gateway host + "/v1/config".
  static QString gatewayConfigUrl();
  // Up to four "http://<address>:8080" relay bases, interleaved across nodes.
  QStringList verifyProxyBaseUrls() const;
  // The configuration's country, else the device's.
  QString reportCountry() const;
  static QString deviceCountry();
  // The two-letter region of a locale name such as "en_US.UTF-8", lower-cased; "" when none.
  static QString countryOfLocale(const QString& localeName);

  // The budget arithmetic of fetch(): the gateway's time-out, and a relay's.
  static std::int64_t gatewayTimeoutMs(std::optional<std::int64_t> remainingMs, int relayCount);
  static std::int64_t relayTimeoutMs(std::int64_t remainingMs, int relayCount, int index);

  Collaborators collaborators;

 private:
  explicit RemoteConfigFetch(Collaborators c);
  LifeGuard _life;
};

}  // namespace zorv
