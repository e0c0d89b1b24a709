#pragma once

// The process-wide holder of the remote configuration: parsed switches, transport blocks,
// entry pools and their trust memory. Its state changes only through _apply(), the entry
// memory operations and the fetch bookkeeping; everything else reads the plain fields.
//
// The class is split over several files, one per concern:
//   remote_config_service.cpp  construction, _apply(), the trust rules, secrets
//   entry_trust_memory.cpp     sightings, narrowing of relayed entry lists, quarantine
//   remote_config_lookups.cpp  per-node blocks, entry lookups, groups, derived switches
//   endpoint_pools.cpp         per-transport pools parsed from a trusted configuration
//   endpoint_pool_lookups.cpp  rotation and the choice of one endpoint from those pools
//   remote_config_cache.cpp    the placed country in the preferences
//   remote_config_fetch.cpp    fetching from the gateway and the node relays, the cache

#include "app/config/remote_config_model.h"
#include "platform/core/json_util.h"
#include "platform/core/preference_store.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include <qcoro/qcorotask.h>

namespace zorv {

class RendezvousMemo;

// node id -> entry addresses, in configuration order.
using NodeIpMap = OrderedMap<QString, QStringList>;
// node id -> address -> epoch ms of the latest sighting.
using SightingMap = OrderedMap<QString, OrderedMap<QString, std::int64_t>>;
// node id -> transport name -> addresses.
using TransportPoolMap = OrderedMap<QString, OrderedMap<QString, QStringList>>;

// What the service talks to. Empty members take the production ones: the process clock,
// the connection log and the process-wide preference store.
struct RemoteConfigCollaborators {
  std::function<std::int64_t()> clock{};
  std::function<void(const QString&)> log{};
  std::function<void(const QStringList&)> registerSecrets{};
  PreferenceStore* preferences = nullptr;
};

class RemoteConfigService {
 public:
  using Collaborators = RemoteConfigCollaborators;

  // The single service, created on first use.
  static RemoteConfigService& instance();
  // Replaces the single service with a fresh one at its construction defaults.
  static void resetForTesting(Collaborators collaborators = {});

  RemoteConfigService(const RemoteConfigService&) = delete;
  RemoteConfigService& operator=(const RemoteConfigService&) = delete;

  // Reads one decoded configuration. A trusted one (gateway or cache) may set anything; an
  // untrusted one (relayed by a node) may only narrow. False when the country guard ignored it.
  bool _apply(const Json& config, bool trusted = true);
  // A fetched body: parsed, then applied when it is a JSON object. Absent when it is not one,
  // else _apply's answer.
  std::optional<bool> _applyText(const QString& text, bool trusted);

  // True when an incoming configuration would replace a country the backend placed us in by
  // IP address with one it could not place (a request that went out through the tunnel).
  static bool configWouldDowngradeCountry(const QString& incomingCc, bool placedByIp, const QString& storedCc,
                                          bool incomingPlacedByIp);

  // Takes the device's install key once; later calls and empty keys change nothing.
  void adoptInstallKey(const QString& key);

  // Hands every secret of the current configuration to the connection log for masking.
  void _publishSecretsToTheTrail();

  static bool _isDottedQuad(const QString& text);
  static bool isValidHealthProbeUrl(const QString& url);
  static bool isValidPayloadProbeHost(const QString& host);
  static QString defaultPayloadProbeHost();

  // --- Collaborators -------------------------------------------------------------------
  std::function<std::int64_t()> _clock;
  std::function<void(const QString&)> _log;
  std::function<void(const QStringList&)> _registerSecrets;
  PreferenceStore* _preferences = nullptr;
  PreferenceStore& prefs() const;
  std::int64_t nowMs() const { return _clock(); }

  // --- Configuration ---------------------------------------------------------------------
  int tunnelMtu = 1280;
  QStringList utlsFpPool = {QStringLiteral("chrome")};
  std::optional<Json> tlsFragment;
  QString cdnFallbackLink;
  QString healthProbeUrl;
  QString payloadProbeHost;
  QStringList _cdnProbeAddresses;
  QList<CdnFront> cdnFronts;
  QString cdnEch;
  QString cdnMode = QStringLiteral("auto");
  QList<RemoteServer> servers;
  NodeIpMap entryIps;
  NodeIpMap _trustedEntryIps;
  std::optional<Hysteria2Config> hysteria2;
  OrderedMap<QString, NodeTransports> _nodeTransports;
  QList<LiveRoute> liveRoutes;
  QString cc;
  bool _placedByIp = false;
  std::optional<TuicConfig> tuic;
  std::optional<XhttpConfig> xhttp;
  WebproxyConfig webproxy = WebproxyConfig::builtinDefault();
  bool webproxyFromConfig = false;
  bool hasTrustedConfig = false;
  ShadowsocksConfig shadowsocks = ShadowsocksConfig::builtinDefault();
  QStringList transportChain = {QStringLiteral("reality"),   QStringLiteral("cdn"),
                                QStringLiteral("hysteria2"), QStringLiteral("shadowsocks"),
                                QStringLiteral("tuic"),      QStringLiteral("xhttp"),
                                QStringLiteral("webproxy")};
  bool hy2Android = false;
  bool xhttpAndroid = false;
  QString androidUdpMode = QStringLiteral("socks5");
  bool xhttpApple = false;
  bool neSelfHeal = false;
  std::optional<bool> neKeepEngineAwake;
  bool tuicAndroid = false;
  bool androidFailover = false;
  bool deadTunnelFailover = true;
  bool deadTunnelFailoverWin = true;
  bool neHealthFailover = false;
  bool neFailoverTransports = false;
  bool reportViaNode = false;
  bool dnsFakeip = false;
  bool tunIpv6 = false;
  bool cdnTlsFragmentV2 = false;
  bool cdnMuxV1 = false;
  QString cdnMuxUuid;
  OrderedMap<QString, QString> cdnMuxHosts;
  OrderedMap<QString, QString> forceTransportDevices;
  int neHealthIntervalS = 5;
  bool stickyLastGood = false;
  NodeIpMap entryPool;
  TransportPoolMap _transportPools;
  bool hasEntryPool = false;
  bool entryRotate = false;

  // --- Entry-address trust memory ------------------------------------------------------
  SightingMap _entrySeen;
  OrderedMap<QString, std::int64_t> _entryDeadUntil;
  std::int64_t _entrySeenSavedAt = 0;
  SightingMap _untrustedSeen;
  std::int64_t _untrustedFirstAt = 0;
  std::int64_t _untrustedLastAt = 0;
  bool _entrySeenSaving = false;

  // --- Identity and fetch bookkeeping --------------------------------------------------
  QString _installKey;
  QString lastFetchCc;
  // "aws" (gateway) or "node" (relay) after a successful fetch.
  QString configSource;
  QString egressIp;
  // Build number and "version+build" of this app; -1 and "" until first looked up.
  static inline std::int64_t _cachedBuild = -1;
  static inline QString _cachedVersion;

  // --- Steps of _apply() that live with their own concern ---------------------------------
  // entry_trust_memory.cpp: records a trusted configuration's entry lists as they arrived.
  void _noteEntrySeen(const NodeIpMap& map);
  // entry_trust_memory.cpp: keeps, per node, only the public addresses already trusted for it.
  NodeIpMap _narrowEntryIps(const NodeIpMap& map) const;
  // entry_trust_memory.cpp: records a relayed configuration's narrowed entry lists.
  void _noteUntrustedEntrySeen(const NodeIpMap& map);
  // endpoint_pools.cpp: per-transport subsets of the configuration's entry pool.
  static TransportPoolMap _parseTransportPools(const Json& config, const NodeIpMap& entryPool);
  // remote_config_cache.cpp: remembers the country the backend placed us in; never throws.
  QCoro::Task<void> _savePlacedCc(QString cc);

  // ===== BEGIN lookups and trust memory (owned by the lookups helper) =====================
  // remote_config_lookups.cpp -----------------------------------------------------------
  // Per-node transport blocks: the node's own block when it has one, else the global one.
  ShadowsocksConfig shadowsocksFor(const QString& nodeId) const;
  std::optional<Hysteria2Config> hysteria2For(const QString& nodeId) const;
  std::optional<TuicConfig> tuicFor(const QString& nodeId) const;
  std::optional<XhttpConfig> xhttpFor(const QString& nodeId) const;
  WebproxyConfig webproxyFor(const QString& nodeId) const;

  // The node's entry addresses; the built-in table answers only while no configuration listed any.
  std::optional<QStringList> entryIpsFor(const QString& nodeId) const;
  // The first node (entry lists, then entry pools) that lists the address exactly.
  std::optional<QString> nodeForEntryIp(const QString& address) const;
  // The node relay's ping URL on the node's first dialable entry address.
  std::optional<QString> probeUriFor(const QString& nodeId) const;

  std::optional<RemoteServer> serverFor(const QString& serverId) const;
  // "grp:" + the region name as a lower-case slug of a-z, 0-9 and single dashes.
  static QString groupIdForRegion(const QString& regionName);
  QList<RemoteServer> groupMembersServers(const QString& groupId) const;
  QStringList groupMembers(const QString& groupId) const;

  bool cdnEnabled() const;
  bool cdnForced() const;
  bool cdnMux() const;
  // The configured probe addresses, else the payload host's front interleaved with the built-in pair.
  QStringList cdnProbeAddresses() const;
  // The transport the backend pins for this device key, or "".
  QString forcedTransportFor(const QString& deviceKey) const;
  // The device's subscription link under the gateway's /v1/sub/ path.
  static QString subscriptionUrl(const QString& deviceId);

  // entry_trust_memory.cpp --------------------------------------------------------------
  static constexpr const char* kEntrySeenKey = "vpn_entry_seen_v1";
  // Sightings older than this stop counting as trusted.
  static constexpr std::int64_t kEntryFreshMs = 3'600'000;
  // Unchanged sightings are written at most this often.
  static constexpr std::int64_t kEntrySeenWriteThrottleMs = 300'000;
  static constexpr std::int64_t kEntryQuarantineMs = 1'800'000;

  // Starts one write of the fresh trusted sightings; returns at once.
  void _persistEntrySeen();
  // {"node": {"address": epochMs}} of the sightings at most an hour old.
  QString entrySeenJson() const;
  // Merges stored sightings at start-up; stale, malformed and non-positive stamps are skipped.
  void restoreEntrySeen(const QString& text);
  // Addresses trusted for a node: trusted entry list, entry pool, fresh sightings (and the
  // built-in table until a trusted entry list arrived).
  QSet<QString> _trustedKnownIpsFor(const QString& nodeId) const;
  // True once relayed configurations, seen over at least an hour, stopped listing the address.
  bool _untrustedWithdrew(const QString& nodeId, const QString& address, std::int64_t now) const;
  // Quarantines an address found blocked and drops expired quarantine entries.
  void noteEntryDead(const QString& address);
  // ===== END lookups and trust memory ===================================================

  // ===== BEGIN endpoint pools (owned by the pools helper) ================================
  // endpoint_pool_lookups.cpp -------------------------------------------------------------
  // Rotation follows the entry pool while one exists (only nodes it lists rotate), else the
  // configuration's entry_rotate switch for every node.
  bool entryRotationEnabledFor(const QString& nodeId) const;
  // The node's rotation pool for a transport: dialable, quarantine-filtered, never emptied by
  // quarantine alone. Empty while rotation is off for the node.
  QStringList endpointPoolFor(const QString& nodeId, const QString& transport = QString()) const;
  // The rotation pool in this device's preferred order, or empty. A caller that asks many
  // times in one go (a configuration build) passes its memo, which spares the repeated digests.
  QStringList endpointOrder(const QString& nodeId, const QString& transport, const QString& key,
                            RendezvousMemo* memo = nullptr) const;
  // The address to dial: the device's first pool address, else a replacement for a pinned
  // address the relays withdrew, else `current` (none when it is empty).
  std::optional<QString> pickEndpoint(const QString& nodeId, const QString& transport, const QString& current,
                                      const QString& key, RendezvousMemo* memo = nullptr) const;
  // Addresses live routes report working for this node and transport, in configuration order.
  QStringList provenIpsFor(const QString& nodeId, const QString& transport) const;
  // The given key, or the install key when it is empty.
  QString assignmentKey(const QString& key) const;
  // True when an entry pool exists and the node's list does not hold the address.
  bool servedAsSpare(const QString& nodeId, const QString& address) const;

  // Trusted sightings at most an hour old, else the trusted entry list, else entryIpsFor.
  QStringList _sampledHeldFor(const QString& nodeId, std::int64_t now) const;
  QStringList _minusUntrustedWithdrawals(const QString& nodeId, const QStringList& list,
                                         std::int64_t now) const;
  // Dialable addresses, narrowed to the live ones when any is live.
  QStringList _dialablePoolFor(const QStringList& list, const QString& transport) const;
  // Dialable addresses that are not quarantined.
  QStringList _liveOf(const QStringList& list, const QString& transport) const;
  // Replacements for a current address the relays withdrew; only without an entry pool.
  QStringList _withdrawnPinPoolFor(const QString& nodeId, const QString& transport,
                                   const QString& current) const;
  // ===== END endpoint pools ===============================================================

 private:
  explicit RemoteConfigService(Collaborators collaborators);

  // nodeForEntryIp's answers for every listed address: the first node in entryIps that lists
  // it, else the first in entryPool. Derived again on the first lookup after either map changed.
  struct EntryOwners {
    std::uint64_t entryIpsRevision = 0;
    std::uint64_t entryPoolRevision = 0;
    bool built = false;
    std::unordered_map<QString, QString> nodeOf;
  };
  const EntryOwners& entryOwners() const;
  mutable EntryOwners _entryOwners;

  void applyTrustedRest(const Json& config);
  void applyUntrustedRest(const Json& config);
};

}  // namespace zorv
