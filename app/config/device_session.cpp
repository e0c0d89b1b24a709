#include "app/config/device_session.h"

#include "app/config/connect_log.h"
#include "app/config/remote_config_fetch.h"
#include "app/config/remote_config_service.h"
#include "app/config/user_api.h"
#include "platform/core/clock.h"

#include <memory>

namespace zorv {

namespace {

std::unique_ptr<CredentialState>& holder() {
  static std::unique_ptr<CredentialState> single;
  return single;
}

QStringList asSet(const QStringList& list) {
  QStringList set;
  for (const QString& item : list)
    if (!set.contains(item)) set.append(item);
  return set;
}

QString key(const char* name) {
  return QString::fromLatin1(name);
}

}  // namespace

const QStringList& CredentialState::defaultReadyTransports() {
  static const QStringList list = {QStringLiteral("reality"), QStringLiteral("shadowsocks"),
                                   QStringLiteral("xhttp"), QStringLiteral("cdn"),
                                   QStringLiteral("webproxy")};
  return list;
}

CredentialState::CredentialState(Collaborators c) : collaborators(std::move(c)) {
  if (!collaborators.clock) collaborators.clock = [] { return clock().nowMs(); };
  if (!collaborators.preferences) collaborators.preferences = &preferences();
  if (!collaborators.log) collaborators.log = [](const QString& line) { ConnectLog::add(line); };
  if (!collaborators.gatewayBase) collaborators.gatewayBase = [] { return UserApi::gatewayBase(); };
  if (!collaborators.fallbackBases)
    collaborators.fallbackBases = [] { return RemoteConfigFetch::instance().verifyProxyBaseUrls(); };
}

CredentialState& CredentialState::instance() {
  auto& single = holder();
  if (!single) single.reset(new CredentialState(Collaborators{}));
  return *single;
}

void CredentialState::resetForTesting(Collaborators collaborators) {
  holder().reset(new CredentialState(std::move(collaborators)));
}

QStringList narrowedReadyTransports(const QStringList& set, std::int64_t mintMs, std::int64_t nowMs) {
  if (set.isEmpty() || mintMs <= 0) return {};
  const std::int64_t age = nowMs - mintMs;
  if (age < 0 || age >= CredentialState::kReadyWindowMs) return {};
  return set;
}

QStringList _narrowedReadyTransports() {
  CredentialState& s = credentialState();
  QStringList narrowed = narrowedReadyTransports(s._freshUuidReadyTransports, s._freshUuidMintMs, s.nowMs());
  if (narrowed.isEmpty() && !s._freshUuidReadyTransports.isEmpty()) {
    s._freshUuidReadyTransports.clear();
    s._freshUuidMintMs = 0;
  }
  return narrowed;
}

QCoro::Task<QString> _ensureDeviceIdCached() {
  auto alive = credentialState().alive();
  const QString id = co_await ensureDeviceId(credentialState().prefs());
  if (!alive.alive()) co_return id;
  if (!id.isEmpty()) {
    credentialState()._deviceIdCache = id;
    RemoteConfigService::instance().adoptInstallKey(id);
  }
  co_return id;
}

namespace {

// Asks the gateway, then the node relays, for this device's credential.
QCoro::Task<std::optional<SessionMint>> requestCredential(LifeGuard::Weak alive) {
  const QString deviceId = co_await _ensureDeviceIdCached();
  if (!alive.alive()) co_return std::nullopt;
  const CredentialState& s = credentialState();
  co_return co_await UserApi(s.collaborators.gatewayBase())
      .sessionInfo(deviceId, s.collaborators.fallbackBases());
}

QCoro::Task<void> revalidate(PreferenceStore& store, QString stored) {
  auto alive = credentialState().alive();
  const std::optional<SessionMint> mint = co_await requestCredential(alive);
  if (!alive.alive() || !mint || mint->vpnUuid.isEmpty() || mint->vpnUuid == stored) co_return;

  // The server re-keyed this device. Dials keep the stored credential until every write is in.
  const std::int64_t now = credentialState().nowMs();
  co_await store.setString(key(CredentialState::kUuidKey), mint->vpnUuid);
  if (!alive.alive()) co_return;
  co_await store.setInt(key(CredentialState::kUuidAtKey), now);
  if (!alive.alive()) co_return;
  co_await store.setStringList(key(CredentialState::kReadyKey), mint->readyTransports);
  if (!alive.alive()) co_return;
  credentialState()._deviceUuidConfirmed = false;
  co_await store.setBool(key(CredentialState::kConfirmedKey), false);
  if (!alive.alive()) co_return;

  CredentialState& s = credentialState();
  s._dialsSinceUuidTraffic = 0;
  s._deviceUuidAbandoned = false;
  s._deviceUuid = mint->vpnUuid;
  s._freshUuidReadyTransports = asSet(mint->readyTransports);
  s._freshUuidMintMs = mint->readyTransports.isEmpty() ? 0 : now;
  if (mint->readyTransports.isEmpty())
    s.log(QStringLiteral("device credential was re-keyed by the server — adopted, no readiness reported"));
  else
    s.log(QStringLiteral("device credential was re-keyed by the server — adopted, narrowed to ") +
          mint->readyTransports.join(QLatin1Char('/')) +
          QStringLiteral(" until the node's fallback sync has run"));
}

QCoro::Task<void> mintFirst(PreferenceStore& store, LifeGuard::Weak alive) {
  const std::optional<SessionMint> mint = co_await requestCredential(alive);
  if (!alive.alive() || !mint || mint->vpnUuid.isEmpty()) co_return;  // the shared identity stays

  const std::int64_t now = credentialState().nowMs();
  co_await store.setString(key(CredentialState::kUuidKey), mint->vpnUuid);
  if (!alive.alive()) co_return;
  co_await store.setInt(key(CredentialState::kUuidAtKey), now);
  if (!alive.alive()) co_return;

  if (mint->fresh && !mint->readyTransports.isEmpty()) {
    CredentialState& s = credentialState();
    s._deviceUuid = mint->vpnUuid;
    s._freshUuidReadyTransports = asSet(mint->readyTransports);
    s._freshUuidMintMs = now;
    co_await store.setStringList(key(CredentialState::kReadyKey), mint->readyTransports);
  } else if (mint->fresh) {
    // Nodes may not know this credential yet: the next launch uses it, narrowed to the defaults.
    co_await store.setStringList(key(CredentialState::kReadyKey), CredentialState::defaultReadyTransports());
    if (!alive.alive()) co_return;
    credentialState().log(
        QStringLiteral("credential minted but not yet announced as ready — using the shared identity this "
                       "launch, as before"));
  } else {
    CredentialState& s = credentialState();
    s._deviceUuid = mint->vpnUuid;
    s._freshUuidReadyTransports.clear();
    s._freshUuidMintMs = 0;
    co_await store.remove(key(CredentialState::kReadyKey));
  }
}

QCoro::Task<void> initSession() {
  CredentialState& s = credentialState();
  auto alive = s.alive();
  PreferenceStore& store = s.prefs();
  s._deviceUuidConfirmed = store.getBool(key(CredentialState::kConfirmedKey)).value_or(false);
  if (s.collaborators.restoreReportQueue) s.collaborators.restoreReportQueue(store);

  const QString stored = store.getString(key(CredentialState::kUuidKey)).value_or(QString());
  if (stored.isEmpty()) {
    co_await mintFirst(store, alive);
    co_return;
  }
  s._deviceUuid = stored;
  const std::int64_t at = store.getInt(key(CredentialState::kUuidAtKey)).value_or(0);
  const std::int64_t age = s.nowMs() - at;
  s._freshUuidMintMs = at;
  const QStringList ready = store.getStringList(key(CredentialState::kReadyKey)).value_or(QStringList());
  if (!ready.isEmpty()) s._freshUuidReadyTransports = asSet(ready);
  const QStringList narrowed = _narrowedReadyTransports();
  if (!narrowed.isEmpty()) {
    s.log(
        QStringLiteral("credential is %1m old — still narrowed to %2 until the node's fallback sync has run "
                       "(lifts on its own in %3m)")
            .arg(QString::number(age / 60'000), narrowed.join(QLatin1Char('/')),
                 QString::number((CredentialState::kReadyWindowMs - age) / 60'000)));
  }
  detach(_revalidateDeviceUuid(store, stored), QStringLiteral("device credential check"));
}

}  // namespace

QCoro::Task<void> _revalidateDeviceUuid(PreferenceStore& store, QString stored) {
  try {
    co_await revalidate(store, std::move(stored));
  } catch (...) {
    // A store or backend failure ends the check; what was written stays.
  }
}

QCoro::Task<void> _initDeviceSession() {
  try {
    co_await initSession();
  } catch (...) {
    // As above: the session goes on with whatever was loaded or written.
  }
  if (const auto& ended = credentialState().collaborators.startupEnded) ended();
}

}  // namespace zorv
