#include "app/config/remote_config_fetch.h"

#include "app/config/builtin_entries.h"
#include "app/config/remote_config_service.h"
#include "app/config/service_constants.h"
#include "app/config/endpoint_assignment.h"
#include "platform/core/clock.h"
#include "platform/core/errors.h"
#include "platform/core/http_client.h"
#include "platform/core/json_util.h"
#include "platform/desktop/package_info.h"

#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <memory>

namespace zorv {

namespace {

std::unique_ptr<RemoteConfigFetch>& holder() {
  static std::unique_ptr<RemoteConfigFetch> single;
  return single;
}

QCoro::Task<PackageInfo> buildPackageInformation() {
  const desktop::PackageInformation info = desktop::packageInformation();
  co_return PackageInfo{info.version, info.buildNumber};
}

QString systemLocaleName() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const QString value = qEnvironmentVariable(name);
    if (!value.isEmpty()) return value;
  }
  return QLocale::system().name();
}

}  // namespace

RemoteConfigFetch::RemoteConfigFetch(Collaborators c) : collaborators(std::move(c)) {
  if (!collaborators.packageInfo) collaborators.packageInfo = buildPackageInformation;
  if (!collaborators.localeName) collaborators.localeName = systemLocaleName;
}

RemoteConfigFetch& RemoteConfigFetch::instance() {
  auto& single = holder();
  if (!single) single.reset(new RemoteConfigFetch(Collaborators{}));
  return *single;
}

void RemoteConfigFetch::resetForTesting(Collaborators collaborators) {
  holder().reset(new RemoteConfigFetch(std::move(collaborators)));
}

QString RemoteConfigFetch::gatewayConfigUrl() {
  return QStringLiteral("https://") + service::apiGatewayHost() + QStringLiteral("/v1/config");
}

std::int64_t RemoteConfigFetch::gatewayTimeoutMs(std::optional<std::int64_t> remainingMs, int relayCount) {
  if (!remainingMs) return kUnbudgetedTimeoutMs;
  if (relayCount == 0) return *remainingMs;  // the whole budget, unclamped
  return std::clamp<std::int64_t>(*remainingMs / 2, kMinTimeoutMs, kMaxTimeoutMs);
}

std::int64_t RemoteConfigFetch::relayTimeoutMs(std::int64_t remainingMs, int relayCount, int index) {
  return std::clamp<std::int64_t>(remainingMs / (relayCount - index), kMinTimeoutMs, kMaxTimeoutMs);
}

QString RemoteConfigFetch::countryOfLocale(const QString& localeName) {
  static const QRegularExpression separators(QStringLiteral("[_-]"));
  static const QRegularExpression twoLetters(QStringLiteral("^[A-Za-z]{2}$"));
  const QStringList parts = localeName.split(separators);
  for (qsizetype i = 1; i < parts.size(); ++i) {
    const QString part = parts[i].section(QLatin1Char('.'), 0, 0).trimmed();
    if (twoLetters.match(part).hasMatch()) return part.toLower();
  }
  return QString();
}

QString RemoteConfigFetch::deviceCountry() {
  try {
    return countryOfLocale(instance().collaborators.localeName());
  } catch (...) {
    return QString();
  }
}

QString RemoteConfigFetch::reportCountry() const {
  const QString& cc = RemoteConfigService::instance().cc;
  return cc.isEmpty() ? deviceCountry() : cc;
}

QStringList RemoteConfigFetch::verifyProxyBaseUrls() const {
  const RemoteConfigService& s = RemoteConfigService::instance();
  const NodeIpMap& source = s.entryIps.empty() ? builtinEntryIps() : s.entryIps;
  QList<QStringList> lists;
  for (const auto& [node, ips] : source) {
    // Relay URLs are built from these texts, so stray blanks must not reach them.
    QStringList trimmed;
    for (const QString& ip : ips) trimmed.append(ip.trimmed());
    const QStringList dialable = dialablePool(trimmed);
    if (!dialable.isEmpty()) lists.append(dialable);
  }
  QStringList urls;
  QSet<QString> used;
  for (int pass = 0; pass < 3; ++pass) {
    for (const QStringList& list : lists) {
      if (pass >= list.size() || used.contains(list[pass])) continue;
      used.insert(list[pass]);
      urls.append(QStringLiteral("http://") + list[pass] + QStringLiteral(":8080"));
      if (urls.size() == kMaxRelays) return urls;
    }
  }
  return urls;
}

QCoro::Task<void> RemoteConfigFetch::loadCache() {
  try {
    RemoteConfigService& s = RemoteConfigService::instance();
    PreferenceStore& store = s.prefs();
    s.adoptInstallKey(store.getString(QString::fromLatin1(kDeviceIdKey)).value_or(QString()));
    s.restoreEntrySeen(
        store.getString(QString::fromLatin1(RemoteConfigService::kEntrySeenKey)).value_or(QString()));
    const auto raw = store.getString(QString::fromLatin1(kCacheKey));
    if (!raw || raw->isEmpty()) co_return;
    std::optional<Json> config = parseJson(*raw);
    if (!config || !config->is_object()) co_return;
    const std::int64_t savedAt = store.getInt(QString::fromLatin1(kCacheAtKey)).value_or(0);
    // A timestamp in the future counts by its distance, like one in the past.
    const bool stale = savedAt == 0 || std::abs(s.nowMs() - savedAt) > kStaleCacheMs;
    if (stale) {
      // Routes and pools are only good while fresh; the rest of the configuration still helps.
      for (const char* key : {"live_routes", "entry_pool", "entry_rotate"}) config->erase(key);
    }
    s._apply(*config, true);
    if (s.cc.isEmpty()) {
      static const QRegularExpression country(QStringLiteral("^[a-z]{2}$"));
      const QString placed =
          store.getString(QString::fromLatin1(kPlacedCcKey)).value_or(QString()).trimmed().toLower();
      if (country.match(placed).hasMatch()) {
        s.cc = placed;
        s._placedByIp = true;
      }
    }
  } catch (...) {
    // Start-up goes on without a cache; whatever was applied before the failure stays.
  }
  co_return;
}

QCoro::Task<void> RemoteConfigFetch::_saveCache(QString body) {
  RemoteConfigService& s = RemoteConfigService::instance();
  PreferenceStore& store = s.prefs();
  const std::int64_t now = s.nowMs();
  try {
    co_await store.setString(QString::fromLatin1(kCacheKey), body);
    co_await store.setInt(QString::fromLatin1(kCacheAtKey), now);
  } catch (...) {
    // The configuration is already applied in memory; only the next start-up loses it.
  }
}

QCoro::Task<std::int64_t> RemoteConfigFetch::_buildNumber() {
  if (RemoteConfigService::_cachedBuild >= 0) co_return RemoteConfigService::_cachedBuild;
  auto lookup = instance().collaborators.packageInfo;
  try {
    const PackageInfo info = co_await lookup();
    const QString build = info.buildNumber.trimmed();
    bool ok = false;
    const std::int64_t number = build.toLongLong(&ok, 10);
    RemoteConfigService::_cachedBuild = ok && number > 0 ? number : 0;
    RemoteConfigService::_cachedVersion = info.version.trimmed() + QLatin1Char('+') + build;
  } catch (...) {
    RemoteConfigService::_cachedBuild = 0;  // not retried
  }
  co_return RemoteConfigService::_cachedBuild;
}

QCoro::Task<bool> RemoteConfigFetch::_fetchFrom(QString url, std::int64_t timeoutMs, bool trusted) {
  HttpClient client(HttpClientOptions{.freshConnectionPerCall = true, .connectTimeoutMs = timeoutMs});
  HttpRequest request;
  request.url = QUrl(url);
  request.connectTimeoutMs = timeoutMs;
  request.headTimeoutMs = timeoutMs;
  request.bodyTimeoutMs = timeoutMs;
  request.maxBodyChars = kBodyCapChars;
  request.decodeUtf8 = true;
  request.followRedirects = true;
  auto alive = _life.weak();
  try {
    const HttpResponse response = co_await client.send(std::move(request));
    if (!alive.alive() || response.status != 200) co_return false;
    const std::optional<bool> accepted = RemoteConfigService::instance()._applyText(response.text, trusted);
    if (!accepted) co_return false;
    // Only the raw body of a trusted, accepted configuration is cached.
    if (trusted && *accepted) co_await _saveCache(response.text);
    co_return true;
  } catch (...) {
    co_return false;
  }
}

QCoro::Task<bool> RemoteConfigFetch::fetch(std::optional<std::int64_t> budgetMs) {
  auto alive = _life.weak();
  try {
    {
      RemoteConfigService& s = RemoteConfigService::instance();
      s.egressIp.clear();
      s.lastFetchCc = reportCountry();
    }
    const std::int64_t build = co_await _buildNumber();
    if (!alive.alive()) co_return false;

    QStringList parts;
    const QString cc = RemoteConfigService::instance().lastFetchCc;
    if (!cc.isEmpty()) parts.append(QStringLiteral("cc=") + cc);
    if (build > 0) parts.append(QStringLiteral("b=") + QString::number(build));
    parts.append(QStringLiteral("p=macos"));
    const QString query = QLatin1Char('?') + parts.join(QLatin1Char('&'));

    std::optional<std::int64_t> end;
    if (budgetMs) end = clock().monotonicMs() + *budgetMs;
    const QStringList relays = verifyProxyBaseUrls();
    const int n = static_cast<int>(relays.size());
    auto remaining = [&]() -> std::optional<std::int64_t> {
      if (!end) return std::nullopt;
      return *end - clock().monotonicMs();
    };

    if (co_await _fetchFrom(gatewayConfigUrl() + query, gatewayTimeoutMs(remaining(), n), true)) {
      RemoteConfigService::instance().configSource = QStringLiteral("aws");
      co_return true;
    }
    if (!alive.alive()) co_return false;
    for (int i = 0; i < n; ++i) {
      std::int64_t timeout = kUnbudgetedTimeoutMs;
      if (end) {
        const std::int64_t left = *remaining();
        if (left < kMinTimeoutMs) co_return false;
        timeout = relayTimeoutMs(left, n, i);
      }
      if (co_await _fetchFrom(relays[i] + QStringLiteral("/v1/config") + query, timeout, false)) {
        RemoteConfigService::instance().configSource = QStringLiteral("node");
        co_return true;
      }
      if (!alive.alive()) co_return false;
    }
  } catch (...) {
  }
  co_return false;
}

}  // namespace zorv
