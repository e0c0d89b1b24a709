#pragma once

// The device credential: the per-device VPN user id the backend mints, loaded at start-up,
// minted when there is none, re-checked in the background, and narrowed to the transports it
// is known to be installed on for the first 12 hours after a fresh mint.

#include "platform/core/async.h"
#include "platform/core/preference_store.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

#include <qcoro/qcorotask.h>

namespace zorv {

// What the credential session talks to. Empty members take the production ones.
struct CredentialCollaborators {
  std::function<std::int64_t()> clock{};         // wall-clock epoch ms
  PreferenceStore* preferences = nullptr;        // the process-wide store
  std::function<void(const QString&)> log{};     // the connection log
  std::function<QString()> gatewayBase{};        // "https://" + the API gateway host
  std::function<QStringList()> fallbackBases{};  // the node relays of the configuration
  // Restores the evidence-report queue from the store at start-up; the queue binds it.
  std::function<void(PreferenceStore&)> restoreReportQueue{};
  // Told when the start-up routine has ended, whether or not it got as far as the restore.
  std::function<void()> startupEnded{};
};

// The process-wide credential state. The dial planner and the options resolver read the
// credential, the cached device id and the readiness window; the planner counts dials and
// gives up; the usage tick confirms.
struct CredentialState {
  using Collaborators = CredentialCollaborators;

  static constexpr const char* kUuidKey = "vpn_device_uuid";
  static constexpr const char* kUuidAtKey = "vpn_device_uuid_at";
  static constexpr const char* kReadyKey = "vpn_device_uuid_ready";
  static constexpr const char* kConfirmedKey = "vpn_device_uuid_confirmed";
  // How long nodes may take to learn a new credential through their fallback sync.
  static constexpr std::int64_t kReadyWindowMs = 43'200'000;
  // Stored when the server calls a credential fresh but names no transport.
  static const QStringList& defaultReadyTransports();

  static CredentialState& instance();
  static void resetForTesting(Collaborators collaborators = {});

  CredentialState(const CredentialState&) = delete;
  CredentialState& operator=(const CredentialState&) = delete;

  QString _deviceUuid;                    // empty: dial with the shared identity
  QString _deviceIdCache;                 // set by _ensureDeviceIdCached
  QStringList _freshUuidReadyTransports;  // a set, in the order the server named them
  std::int64_t _freshUuidMintMs = 0;      // 0: no fresh credential
  bool _deviceUuidConfirmed = false;
  bool _deviceUuidAbandoned = false;
  int _dialsSinceUuidTraffic = 0;

  Collaborators collaborators;
  std::int64_t nowMs() const { return collaborators.clock(); }
  PreferenceStore& prefs() const { return *collaborators.preferences; }
  void log(const QString& line) const { collaborators.log(line); }
  LifeGuard::Weak alive() const { return _life.weak(); }

 private:
  explicit CredentialState(Collaborators c);
  LifeGuard _life;
};

inline CredentialState& credentialState() {
  return CredentialState::instance();
}

// The readiness set still in force: empty when the set is, when there is no mint time, or
// when now lies before the mint or 12 hours or more after it.
QStringList narrowedReadyTransports(const QStringList& set, std::int64_t mintMs, std::int64_t nowMs);
// The same over the credential state; once the window is over it lifts the narrowing for good.
QStringList _narrowedReadyTransports();

// The device id, read from the store on every call, cached in the credential state and handed
// to the configuration service as its install key.
QCoro::Task<QString> _ensureDeviceIdCached();
// Start-up: loads or mints the credential. Never throws; a failure ends it with what was
// written kept.
QCoro::Task<void> _initDeviceSession();
// Background re-check of a stored credential; adopts a new one when the server re-keyed us.
QCoro::Task<void> _revalidateDeviceUuid(PreferenceStore& store, QString stored);

}  // namespace zorv
