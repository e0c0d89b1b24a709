#include "app/connection/planner/engine_log_evidence.h"

#include "app/config/remote_config_service.h"
#include "app/connection/planner/failure_memory.h"
#include "app/connection/planner/planner_collaborators.h"
#include "app/connection/planner/planner_state.h"
#include "app/engine/group_trace.h"
#include "app/engine/tunnel_bridge.h"
#include "platform/core/async.h"
#include "platform/core/clock.h"

#include <QHash>
#include <memory>

namespace zorv {

namespace {

const QString kErrorText = QStringLiteral("Error: Failed to retrieve logs");
const QString kTcp = QStringLiteral("tcp");

std::unique_ptr<EngineEvidence>& slot() {
  static std::unique_ptr<EngineEvidence> e = std::make_unique<EngineEvidence>();
  return e;
}

// "<length>:<hash>"; any hash that is stable within the process serves.
QString textKey(QStringView text) {
  return QString::number(text.size()) + QLatin1Char(':') + QString::number(qHash(text, 0));
}

// True when some line, leading blanks aside, begins with the extension's error text: the
// whole answer is then an error message, not a log.
bool isErrorAnswer(const QString& text) {
  for (qsizetype at = text.indexOf(kErrorText); at >= 0; at = text.indexOf(kErrorText, at + 1)) {
    qsizetype i = at - 1;
    while (i >= 0 && text[i] != QLatin1Char('\n') && text[i].isSpace()) --i;
    if (i < 0 || text[i] == QLatin1Char('\n')) return true;
  }
  return false;
}

bool mayHoldDeadDial(QStringView line) {
  return line.contains(u"dial", Qt::CaseInsensitive);
}

}  // namespace

const Regex& deadDialRe() {
  static const Regex re(
      QStringLiteral("dial (tcp|udp) (\\d{1,3}(?:\\.\\d{1,3}){3}):(\\d+): "
                     "(i/o timeout|connection refused|no route to host|network is unreachable)"),
      Regex::CaseInsensitive);
  return re;
}

bool CountedLineMemory::add(const QString& key) {
  if (keys.contains(key)) return false;
  keys.insert(key);
  order.append(key);
  while (order.size() > kEngineCountedLineCap) keys.remove(order.takeFirst());
  return true;
}

void EngineEvidence::resetForTesting(EngineEvidenceCollaborators collaborators) {
  ++generation;
  slot() = std::make_unique<EngineEvidence>();
  slot()->collaborators = std::move(collaborators);
}

EngineEvidence& engineEvidence() {
  return *slot();
}

void setEngineEvidenceCollaborators(EngineEvidenceCollaborators collaborators) {
  engineEvidence().collaborators = std::move(collaborators);
}

EngineLogFetch engineLogFetchFor(const IosTunnelBridge& bridge) {
  return [&bridge] { return bridge.fetchTunnelLogs(); };
}

QCoro::Task<void> _learnDeadEntryIpsFromEngine() {
  try {
    const EngineLogFetch fetch = bound(engineEvidence().collaborators.fetchTunnelLogs, "fetchTunnelLogs");
    const int gen = EngineEvidence::generation;
    const std::optional<QString> text = co_await fetch();
    if (gen != EngineEvidence::generation || !text || text->isEmpty()) co_return;
    _consumeEngineRing(*text);
  } catch (...) {
    // No log is no evidence: nothing changes.
  }
}

OrderedMap<QString, QSet<QString>> parseEngineDeadEntryIpProtocols(const QString& text,
                                                                   const QSet<QString>& addresses) {
  OrderedMap<QString, QSet<QString>> out;
  for (const RegexMatch& m : deadDialRe().allMatches(text)) {
    const QString address = m.group(2);
    if (addresses.contains(address)) out[address].insert(m.group(1).toLower());
  }
  return out;
}

OrderedMap<QString, QString> parseEngineDeadEntryIpReasons(const QString& text,
                                                           const QSet<QString>& addresses) {
  OrderedMap<QString, QString> out;
  for (const RegexMatch& m : deadDialRe().allMatches(text)) {
    const QString address = m.group(2);
    if (addresses.contains(address) && !out.contains(address)) out.set(address, m.group(4).toLower());
  }
  return out;
}

QSet<QString> _liveEngineDeadIps() {
  EngineEvidence& e = engineEvidence();
  const std::int64_t now = clock().nowMs();
  OrderedMap<QString, std::int64_t> live;
  QSet<QString> out;
  for (const auto& [address, until] : e._engineDeadIps) {
    if (now > until) continue;
    live.set(address, until);
    out.insert(address);
  }
  e._engineDeadIps = std::move(live);
  return out;
}

void _forgetEngineEvidenceOutside(const QSet<QString>& addresses) {
  EngineEvidence& e = engineEvidence();
  for (const QString& address : e._engineCountedDialLines.keys())
    if (!addresses.contains(address)) e._engineCountedDialLines.remove(address);
  for (const QString& address : e._engineDialFailures.keys())
    if (!addresses.contains(address)) e._engineDialFailures.remove(address);
}

QSet<QString> _allKnownEntryIps() {
  const RemoteConfigService& config = RemoteConfigService::instance();
  QSet<QString> out;
  for (const RemoteServer& server : config.servers)
    for (const QString& address : config.entryIpsFor(server.id).value_or(QStringList())) out.insert(address);
  return out;
}

void _consumeEngineRing(const QString& text) {
  EngineEvidence& e = engineEvidence();
  const QString signature = textKey(text);
  if (signature == e._lastEngineRingSignature) return;
  e._lastEngineRingSignature = signature;
  if (isErrorAnswer(text)) return;

  const QSet<QString> known = _allKnownEntryIps();
  if (known.isEmpty()) return;

  // Newest line first, at most 32 per address, until every known address is full: a long ring
  // costs one backward walk, never a pass per address.
  OrderedMap<QString, QStringList> collected;
  qsizetype full = 0;
  const QStringView all(text);
  for (qsizetype end = text.size(); end >= 0 && full < known.size();) {
    const qsizetype newline = end > 0 ? text.lastIndexOf(QLatin1Char('\n'), end - 1) : -1;
    QStringView line = all.sliced(newline + 1, end - newline - 1);
    if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    if (mayHoldDeadDial(line)) {
      const QString owned = line.toString();
      QSet<QString> taken;
      for (const RegexMatch& m : deadDialRe().allMatches(owned)) {
        const QString address = m.group(2);
        if (!known.contains(address) || taken.contains(address)) continue;
        taken.insert(address);
        QStringList& lines = collected[address];
        if (lines.size() >= kEngineLinesPerAddress) continue;
        lines.append(owned);
        if (lines.size() == kEngineLinesPerAddress) ++full;
      }
    }
    if (newline < 0) break;
    end = newline;
  }
  if (collected.empty()) return;

  OrderedMap<QString, QString> fresh;
  OrderedMap<QString, QSet<QString>> protocolsOf;
  for (auto& [address, lines] : collected) {
    std::reverse(lines.begin(), lines.end());
    const QString joined = lines.join(QLatin1Char('\n'));
    const QSet<QString> one{address};
    const QString reason = parseEngineDeadEntryIpReasons(joined, one).value(address);
    protocolsOf.set(address, parseEngineDeadEntryIpProtocols(joined, one).value(address));
    CountedLineMemory& memory = e._engineCountedDialLines[address];
    bool isFresh = false;
    for (const QString& line : lines) isFresh = memory.add(textKey(line)) || isFresh;
    if (isFresh) fresh.set(address, reason);
  }
  _forgetEngineEvidenceOutside(known);
  if (fresh.empty()) return;

  const QString node = dialState()._dialedNodeId;
  const RemoteConfigService& config = RemoteConfigService::instance();
  const auto hy2 = config.hysteria2For(node);
  const auto xhttp = config.xhttpFor(node);
  const QStringList members = GroupTrace::members();
  const bool udpInPlay = bound(e.collaborators.udpFamilyInPlay, "udpFamilyInPlay")(
      QSet<QString>(members.begin(), members.end()), hy2 && !hy2->cert.isEmpty(),
      ZORV_PLANNER_CALL(narrowedReadyTransports)(), config.tuicFor(node).has_value(),
      xhttp.has_value() && config.xhttpApple);

  bool benched = false;
  const std::int64_t until = clock().nowMs() + kEngineBenchMs;
  for (const auto& [address, reason] : fresh) {
    const int failures = ++e._engineDialFailures[address];
    if (failures < kEngineBenchAfterReads) continue;
    const bool ownNet =
        reason != QLatin1String("i/o timeout") && reason != QLatin1String("connection refused");
    benched = _benchEntryIp(address, until,
                            ownNet ? QStringLiteral("engine-own-network") : QStringLiteral("engine")) ||
              benched;
    e._engineDeadIps.set(address, until);
    plannerLog(QStringLiteral("engine could not dial %1 — benching it for 5m (seen %2×, from the engine log)")
                   .arg(address)
                   .arg(failures));
    if (protocolsOf.value(address) == QSet<QString>{kTcp} && udpInPlay) {
      plannerLog(
          QStringLiteral(
              "not reporting %1 to the control plane — only its TCP members failed, and this device has "
              "UDP transports it can authenticate on that did not. A country-wide verdict would take those "
              "down with it.")
              .arg(address));
    } else if (ownNet) {
      plannerLog(
          QStringLiteral("not reporting %1 to the control plane — \"%2\" is this device's network, not the "
                         "endpoint")
              .arg(address, reason));
    } else {
      ZORV_PLANNER_CALL(queueBlockReport)(QStringLiteral("ip"), address);
    }
  }
  if (benched) detach(_persistEndpointBench(), QStringLiteral("endpoint bench save"));
}

void voidEngineLogEvidence() {
  EngineEvidence& e = engineEvidence();
  e._engineDeadIps.clear();
  e._engineDialFailures.clear();
  e._engineCountedDialLines.clear();
  e._lastEngineRingSignature.clear();
}

void clearEngineDialFailures() {
  engineEvidence()._engineDialFailures.clear();
}

}  // namespace zorv
