#include "app/connection/planner/engine_log_evidence.h"

#include "app/config/remote_config_service.h"
#include "app/connection/planner/failure_memory.h"
#include "app/connection/planner/planner_collaborators.h"
#include "app/connection/planner/planner_state.h"
#include "app/connection/planner/transport_chain.h"
#include "app/engine/group_trace.h"
#include "platform/core/async.h"
#include "platform/core/clock.h"

#include <QHash>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace zorv {

namespace {

const QString kErrorText = QStringLiteral("Error: Failed to retrieve logs");

std::unique_ptr<EngineEvidence>& slot() {
  static std::unique_ptr<EngineEvidence> e = [] {
    auto fresh = std::make_unique<EngineEvidence>();
    fresh->collaborators.udpFamilyInPlay = udpFamilyInPlay;
    return fresh;
  }();
  return e;
}

// "<length>:<hash>"; any hash that is stable within the process serves.
QString textKey(QStringView text) {
  const std::u16string_view units(text.utf16(), static_cast<std::size_t>(text.size()));
  QString key;
  key.reserve(32);
  key += QString::number(text.size());
  key += QLatin1Char(':');
  key += QString::number(std::hash<std::u16string_view>{}(units));
  return key;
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

// A dotted address as four groups of 1 to 3 digits packed in base 1000, or nothing. Leading
// zeros fold together, so equal text always gives an equal key.
std::optional<std::uint64_t> dottedKey(QStringView s) {
  std::uint64_t key = 0;
  qsizetype i = 0;
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (i >= s.size() || s[i] != u'.') return std::nullopt;
      ++i;
    }
    std::uint64_t value = 0;
    int digits = 0;
    while (i < s.size() && digits < 3 && s[i] >= u'0' && s[i] <= u'9')
      value = value * 10 + (s[i++].unicode() - u'0'), ++digits;
    if (digits == 0) return std::nullopt;
    key = key * 1000 + value;
  }
  return key;
}

bool dialAt(const char16_t* p, qsizetype i) {
  return (p[i] | 0x20) == u'd' && (p[i + 1] | 0x20) == u'i' && (p[i + 2] | 0x20) == u'a' &&
         (p[i + 3] | 0x20) == u'l' && p[i + 4] == u' ';
}

// A cheap test before the pattern: some "dial <proto> " in the line is followed by a known
// address. Case is folded by hand, since a folding search costs more than the pattern it saves.
template <typename Known>
bool mayHoldKnownDeadDial(QStringView line, const Known& known) {
  const char16_t* p = line.utf16();
  for (qsizetype i = 0; i + 9 < line.size(); ++i) {
    if (!dialAt(p, i) || p[i + 8] != u' ') continue;
    const std::optional<std::uint64_t> key = dottedKey(line.sliced(i + 9));
    if (key && known.hasKey(*key)) return true;
  }
  return false;
}

// What the newest-first walk keeps of one address.
struct Collected {
  QString address;
  qsizetype lastLineEnd = -1;  // where the newest kept line ended, to keep a line only once
  QStringList lines;           // newest first
  // Of the oldest line kept: the reason of its first match; and the protocols of every match.
  // The same as parsing the kept lines again, without a second pass of the pattern.
  QString reason;
  bool tcp = false;
  bool udp = false;
};

// How far the backward search for "dial " may step when the window's first character is `c`
// (case folded): to where that character would stand in "dial ", or past it.
qsizetype stepBack(char16_t c) {
  switch (c) {
    case u'i':
      return 1;
    case u'a':
      return 2;
    case u'l':
      return 3;
    case u' ':
      return 4;
    default:
      return 5;
  }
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
  const qsizetype before = keys.size();
  keys.insert(key);
  if (keys.size() == before) return false;
  order.append(key);
  while (order.size() > kEngineCountedLineCap) keys.remove(order.takeFirst());
  return true;
}

void EngineEvidence::resetForTesting(EngineEvidenceCollaborators collaborators) {
  ++generation;
  slot() = std::make_unique<EngineEvidence>();
  setEngineEvidenceCollaborators(std::move(collaborators));
}

EngineEvidence& engineEvidence() {
  return *slot();
}

void setEngineEvidenceCollaborators(EngineEvidenceCollaborators collaborators) {
  if (!collaborators.udpFamilyInPlay) collaborators.udpFamilyInPlay = udpFamilyInPlay;
  engineEvidence().collaborators = std::move(collaborators);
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

namespace {

// Every entry address of every configured server, repeats included.
template <typename F>
void forEachKnownEntryIp(F&& take) {
  const RemoteConfigService& config = RemoteConfigService::instance();
  if (!config.entryIps.empty()) {
    // The same answer as entryIpsFor per server, in one pass over the configuration's lists.
    QSet<QString> ids;
    ids.reserve(static_cast<qsizetype>(config.servers.size()));
    for (const RemoteServer& server : config.servers) ids.insert(server.id);
    for (const auto& [node, list] : config.entryIps)
      if (ids.contains(node))
        for (const QString& address : list) take(address);
    return;
  }
  for (const RemoteServer& server : config.servers)
    for (const QString& address : config.entryIpsFor(server.id).value_or(QStringList())) take(address);
}

// The known addresses by their dotted key. A dead dial only ever names a dotted address, so
// the others need no place here; a read looks addresses up by number, not by text hash.
class KnownAddresses {
 public:
  KnownAddresses() {
    forEachKnownEntryIp([this](const QString& address) {
      const std::optional<std::uint64_t> key = dottedKey(address);
      if (!key) return;
      QStringList& texts = _byKey[*key];
      if (texts.contains(address)) return;
      texts.append(address);
      ++_count;
    });
  }
  qsizetype size() const { return _count; }
  bool hasKey(std::uint64_t key) const { return _byKey.contains(key); }
  bool contains(const QString& address) const {
    const std::optional<std::uint64_t> key = dottedKey(address);
    if (!key) return false;
    const auto at = _byKey.constFind(*key);
    return at != _byKey.constEnd() && at->contains(address);
  }

 private:
  QHash<std::uint64_t, QStringList> _byKey;
  qsizetype _count = 0;
};

template <typename Known>
void forgetOutside(const Known& known) {
  EngineEvidence& e = engineEvidence();
  for (const QString& address : e._engineCountedDialLines.keys())
    if (!known.contains(address)) e._engineCountedDialLines.remove(address);
  for (const QString& address : e._engineDialFailures.keys())
    if (!known.contains(address)) e._engineDialFailures.remove(address);
}

}  // namespace

void _forgetEngineEvidenceOutside(const QSet<QString>& addresses) {
  forgetOutside(addresses);
}

QSet<QString> _allKnownEntryIps() {
  QSet<QString> out;
  forEachKnownEntryIp([&out](const QString& address) { out.insert(address); });
  return out;
}

void _consumeEngineRing(const QString& text) {
  EngineEvidence& e = engineEvidence();
  const QString signature = textKey(text);
  if (signature == e._lastEngineRingSignature) return;
  e._lastEngineRingSignature = signature;
  if (isErrorAnswer(text)) return;

  const KnownAddresses known;
  if (known.size() == 0) return;

  // Newest line first, at most 32 per address, until every known address is full: a long ring
  // costs one backward walk, never a pass per address.
  std::vector<Collected> collected;  // in the order first met
  QHash<QString, qsizetype> slotOf;
  qsizetype full = 0;
  // Only lines that say "dial" can hold a failed dial: search for the word from the end
  // backwards, skipping ahead where a character cannot be part of it, and visit each such line
  // once. The many other lines are never split out.
  const QStringView all(text);
  const char16_t* chars = all.utf16();
  for (qsizetype i = text.size() - 5; i >= 0 && full < known.size();) {
    const char16_t folded = chars[i] | 0x20;
    if (folded != u'd') {
      i -= stepBack(folded);
      continue;
    }
    if (!dialAt(chars, i)) {
      --i;
      continue;
    }
    const qsizetype start = i > 0 ? text.lastIndexOf(QLatin1Char('\n'), i - 1) + 1 : 0;
    qsizetype end = text.indexOf(QLatin1Char('\n'), i);
    if (end < 0) end = text.size();
    i = start - 1;
    QStringView line = all.sliced(start, end - start);
    if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    if (!mayHoldKnownDeadDial(line, known)) continue;
    const QString owned = line.toString();
    for (const RegexMatch& m : deadDialRe().allMatches(owned)) {
      const QString address = m.group(2);
      if (!known.contains(address)) continue;
      auto at = slotOf.constFind(address);
      if (at == slotOf.constEnd()) {
        at = slotOf.insert(address, static_cast<qsizetype>(collected.size()));
        Collected fresh;
        fresh.address = address;
        fresh.lines.reserve(kEngineLinesPerAddress);
        collected.push_back(std::move(fresh));
      }
      Collected& c = collected[*at];
      if (c.lastLineEnd != end) {
        if (c.lines.size() >= kEngineLinesPerAddress) continue;
        c.lastLineEnd = end;
        c.lines.append(owned);
        c.reason = m.group(4);
        if (c.lines.size() == kEngineLinesPerAddress) ++full;
      }
      (m.group(1).compare(QLatin1String("tcp"), Qt::CaseInsensitive) == 0 ? c.tcp : c.udp) = true;
    }
  }
  if (collected.empty()) return;

  OrderedMap<QString, QString> fresh;
  for (const Collected& c : collected) {
    CountedLineMemory& memory = e._engineCountedDialLines[c.address];
    bool isFresh = false;
    for (auto line = c.lines.crbegin(); line != c.lines.crend(); ++line)
      isFresh = memory.add(textKey(*line)) || isFresh;
    if (isFresh) fresh.set(c.address, c.reason.toLower());
  }
  forgetOutside(known);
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
    const Collected& c = collected[slotOf.value(address)];
    if (c.tcp && !c.udp && udpInPlay) {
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
