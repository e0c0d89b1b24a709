/*
 * Decides which transport a dial rides, through pure rules (the lead, the chain order, the
 * escalation step, the narrow probe) and through gates that read the configuration singleton, the
 * dial state and the failure memory. The pure rules depend only on their arguments and are the
 * defaults that planner_state binds into the collaborator table. A gate that refuses logs its
 * reason unless told to be quiet. The credential and the readiness set are read through
 * ZORV_PLANNER_CALL, so a gate for a credential carrier throws StateError when those callbacks are
 * unbound.
 */
#include "app/connection/planner/transport_chain.h"

#include "app/config/remote_config_service.h"
#include "app/config/settings_store.h"
#include "app/connection/planner/planner_collaborators.h"

namespace zorv {

namespace {

const QString kReality = QStringLiteral("reality");
const QString kCdn = QStringLiteral("cdn");

RemoteConfigService& config() {
  return RemoteConfigService::instance();
}

// The transports that carry the device credential, and so wait for it to reach their inbound.
bool carriesCredential(const QString& t) {
  // REALITY and "cdn" are not here, so they skip the credential and readiness checks.
  static const QSet<QString> kCarriers = {QStringLiteral("shadowsocks"), QStringLiteral("hysteria2"),
                                          QStringLiteral("tuic"), QStringLiteral("xhttp"),
                                          QStringLiteral("webproxy")};
  return kCarriers.contains(t);
}

// Always false, so a gate can return its refusal in one statement.
bool refuse(bool quiet, const QString& line) {
  if (!quiet) plannerLog(line);
  return false;
}

}  // namespace

// Checks run in order: with chain [reality, tuic], nothing tried, no last pick and "tuic"
// remembered, the result is "tuic"; on a retry whose last pick was "tuic" it is "".
QString leadCandidate(const QStringList& chain, const QStringList& tried, const QSet<QString>& dead,
                      const QString& lastPick, const QString& remembered) {
  if (remembered.isEmpty()) return QString();
  if (!tried.isEmpty()) return QString();
  if (!lastPick.isEmpty() && lastPick == remembered) return QString();
  if (!chain.contains(remembered)) return QString();
  if (dead.contains(remembered)) return QString();
  return remembered;
}

std::optional<LiveRoute> serverLeadRoute(const std::function<bool(const LiveRoute&)>& filter,
                                         const QStringList& chain, const QStringList& tried,
                                         const QSet<QString>& dead, bool remembers,
                                         const QSet<QString>& failedLeads, const QString& lastPick,
                                         const QList<LiveRoute>& routes) {
  // A measured lead is used only when the device remembers no transport and nothing was tried yet;
  // routes are checked in the given order, and the first one to pass every check wins.
  if (remembers || !tried.isEmpty()) return std::nullopt;
  for (const LiveRoute& route : routes) {
    const QString& t = route.transport;
    const QString skipped = QStringLiteral("lead skipped %1@%2: ").arg(t, route.ip);
    // On a retry, routes of any other transport than the last pick are passed over.
    if (!lastPick.isEmpty() && t != lastPick) {
      plannerLog(skipped +
                 QStringLiteral("this dial is a retry of %1, so the pick is still ours").arg(lastPick));
    } else if (!chain.contains(t)) {
      plannerLog(skipped + QStringLiteral("not in this country's chain"));
    } else if (dead.contains(t)) {
      plannerLog(skipped + QStringLiteral("this device benched it recently"));
    } else if (failedLeads.contains(leadKey(route.ip, t))) {
      plannerLog(skipped + QStringLiteral("it was led with and failed since the last verified payload — a "
                                          "network flap does not make it fresh again"));
    } else if (!filter(route)) {
      plannerLog(skipped + QStringLiteral("not dialable here — wrong node, the address is penalised, or this "
                                          "build cannot emit that transport"));
    } else {
      return route;
    }
  }
  return std::nullopt;
}

// The remembered transport goes first even when dead: chain [reality, tuic, hysteria2], dead
// {tuic}, remembered "hysteria2" gives [hysteria2, reality, tuic].
QStringList orderChainForDevice(const QStringList& chain, const QSet<QString>& dead,
                                const QString& remembered) {
  QStringList out;
  const bool lead = !remembered.isEmpty() && chain.contains(remembered);
  if (lead) out << remembered;
  for (const QString& t : chain)
    if (!dead.contains(t) && !(lead && t == remembered)) out << t;
  for (const QString& t : chain)
    if (dead.contains(t) && !(lead && t == remembered)) out << t;
  return out;
}

// A forced escalation skips the pool step; the node step needs an alternative that differs from
// the current node and has live addresses; otherwise the chain.
DialStep dialStepFor(const std::optional<QString>& alt, const QStringList& altLive, const QString& current,
                     bool forced, const QStringList& live) {
  if (!forced && !live.isEmpty()) return DialStep::pool;
  if (alt && !alt->isEmpty() && *alt != current && !altLive.isEmpty()) return DialStep::node;
  return DialStep::chain;
}

QString narrowProbeCandidate(const std::function<bool(const QString&)>& canBuild,
                             const std::function<bool(const QString&)>& ready, const QStringList& ordered,
                             const QSet<QString>& readySet, const QStringList& tried) {
  // An empty ready set means no narrowing is known, so there is no probe.
  if (readySet.isEmpty()) return QString();
  for (const QString& t : ordered) {
    if (t == kCdn || tried.contains(t) || !readySet.contains(t)) continue;
    if (canBuild(t) && ready(t)) return t;
  }
  return QString();
}

// Only xhttp depends on the engine flag; every other name passes.
bool engineCanBuild(const QString& transport, bool xhttpApple) {
  return transport != QLatin1String("xhttp") || xhttpApple;
}

bool realityStillACandidate(const QStringList& tried, bool realityDead) {
  return !tried.contains(kReality) && !realityDead;
}

bool udpFamilyInPlay(const QSet<QString>& members, bool hy2Ok, const QSet<QString>& ready, bool tuicOk,
                     bool xhttpOk) {
  const auto usable = [&](const QString& name, bool ok) {
    // An empty members or ready set restricts nothing.
    return ok && (ready.isEmpty() || ready.contains(name)) && (members.isEmpty() || members.contains(name));
  };
  return usable(QStringLiteral("hysteria2"), hy2Ok) || usable(QStringLiteral("tuic"), tuicOk) ||
         usable(QStringLiteral("xhttp"), xhttpOk);
}

// Order of refusals: no credential, not in the narrowed ready set (skipped when ignoreNarrowing),
// no tuic or xhttp endpoint, webproxy missing from a trusted configuration, then the engine xhttp
// flag.
bool _canBuildTransport(const QString& t, const QString& nodeId, bool ignoreNarrowing, bool quiet) {
  if (t == kCdn) return true;
  const RemoteConfigService& c = config();
  if (carriesCredential(t)) {
    if (ZORV_PLANNER_CALL(deviceUuid)().isEmpty())
      return refuse(
          quiet,
          QStringLiteral("chain: %1 unavailable — no device credential yet (first launch); skipping").arg(t));
    const QSet<QString> ready =
        ignoreNarrowing ? QSet<QString>() : ZORV_PLANNER_CALL(narrowedReadyTransports)();
    if (!ready.isEmpty() && !ready.contains(t))
      return refuse(quiet, QStringLiteral("chain: %1 not ready yet — this credential has not reached that "
                                          "inbound. Withheld for up to 12h from mint; relaunching does NOT "
                                          "shorten it")
                               .arg(t));
  }
  if (t == QLatin1String("tuic") && !c.tuicFor(nodeId))
    return refuse(quiet, QStringLiteral("chain: tuic unavailable — no endpoint published; skipping"));
  if (t == QLatin1String("xhttp") && !c.xhttpFor(nodeId))
    return refuse(quiet, QStringLiteral("chain: xhttp unavailable — no endpoint published; skipping"));
  if (t == QLatin1String("webproxy") && !c.webproxyFromConfig && c.hasTrustedConfig)
    return refuse(
        quiet,
        QStringLiteral(
            "chain: webproxy unavailable — the control plane has not published an endpoint; skipping"));
  if (!engineCanBuild(t, c.xhttpApple))
    return refuse(quiet,
                  QStringLiteral("chain: xhttp unavailable — xhttp_apple is off for this engine; skipping"));
  return true;
}

// REALITY and shadowsocks always count as ready; webproxy counts as ready when the configuration
// is not trusted; unknown names are not ready.
bool _transportEndpointReady(const QString& t, const QString& nodeId) {
  const RemoteConfigService& c = config();
  if (t == kReality || t == QLatin1String("shadowsocks")) return true;
  if (t == kCdn) return c.cdnEnabled();
  if (t == QLatin1String("hysteria2")) return c.hysteria2For(nodeId).has_value();
  if (t == QLatin1String("tuic")) return c.tuicFor(nodeId).has_value();
  if (t == QLatin1String("xhttp")) return c.xhttpFor(nodeId).has_value();
  if (t == QLatin1String("webproxy")) return c.webproxyFromConfig || !c.hasTrustedConfig;
  return false;
}

bool _chainHasUntriedMember() {
  const DialState& d = dialState();
  // With no dialed node yet, the checks use "hk-1".
  const QString node = d._dialedNodeId.isEmpty() ? QStringLiteral("hk-1") : d._dialedNodeId;
  const QString active = _activeTransport();
  const QStringList chain = config().transportChain;
  for (const QString& t : chain) {
    if (t == kReality || t == active || dialState()._chainTried.contains(t)) continue;
    // This may remove expired entries from the failure memory as it scans.
    if (_transportRecentlyDead(t)) continue;
    // quiet is true, so this scan leaves no refusal lines in the log.
    if (_canBuildTransport(t, node, false, true) && _transportEndpointReady(t, node)) return true;
  }
  return false;
}

bool _realityStillACandidate() {
  return realityStillACandidate(dialState()._chainTried, _transportRecentlyDead(kReality));
}

bool _udpPrimaryDial() {
  const SettingsStore* settings = SettingsStore::maybeInstance();
  // With no settings store the protocol counts as "auto", which is never UDP primary.
  const QString protocol = settings ? settings->protocol() : QStringLiteral("auto");
  if (protocol != QLatin1String("udp")) return false;
  if (!config().hysteria2) return false;
  if (ZORV_PLANNER_CALL(deviceUuid)().isEmpty()) return false;
  const QSet<QString> ready = ZORV_PLANNER_CALL(narrowedReadyTransports)();
  if (!ready.isEmpty() && !ready.contains(QStringLiteral("hysteria2"))) return false;
  const QString& t = dialState()._dialedTransport;
  // An empty dialed transport passes, so a dial that has not chosen one yet can still be UDP
  // primary.
  return t != QLatin1String("shadowsocks") && t != QLatin1String("tuic");
}

}  // namespace zorv
