#include "app/config/connect_log.h"

#include <QSet>

#include "platform/core/clock.h"
#include "platform/core/regex.h"
#include "platform/core/text.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <vector>

namespace zorv {

namespace {

constexpr qsizetype kRedactCap = 1'048'576;
constexpr std::size_t kSignalCap = 180;
constexpr std::size_t kFloodCap = 120;
constexpr qsizetype kMinSecretLength = 8;

struct Line {
  int seq = 0;
  QString firstStamp;
  int session = 0;
  QString message;
  QString key;
  QString lastStamp;
  int count = 1;
  std::optional<QString> latest;
  bool changed = false;

  QString text() const {
    if (count == 1) return firstStamp + u' ' + message;
    const QString n = QString::number(count);
    if (latest)
      return firstStamp + u' ' + message + QStringLiteral(" \u00D7") + n + QStringLiteral(" \u2192 by ") +
             lastStamp + QStringLiteral(": ") + *latest;
    QString out = firstStamp + u'\u2192' + lastStamp + u' ' + message + QStringLiteral(" \u00D7") + n;
    if (changed) out += QStringLiteral(" (changed and came back)");
    return out;
  }
};

struct Rule {
  Regex pattern;
  QString replacement;
  // Long plain words look like base64 too; only a match holding a digit is replaced.
  bool onlyWithDigit = false;
};

// Compiled once, on first use.
struct Patterns {
  std::vector<Rule> secrets;
  Regex flood{QStringLiteral("^(?:tunnel: native says|probe:)")};
  Regex bothEndsMatter{QStringLiteral("^route:")};
  Regex hasDigit{QStringLiteral("[0-9]")};
  Regex engineStamp{QStringLiteral("^[ \\t]*(?:(\\d{4})-)?(\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)"),
                    Regex::Multiline};
  Regex yearPrefix{QStringLiteral("^\\d{4}-")};

  Patterns() {
    const auto rule = [this](const char16_t* pattern, const QString& replacement, int flags = Regex::None,
                             bool onlyWithDigit = false) {
      secrets.push_back(Rule{Regex(QString::fromUtf16(pattern), flags), replacement, onlyWithDigit});
    };
    rule(
        uR"re(\b(dns exchange failed for|lookup|no such host:|resolve)\s+[A-Za-z0-9_-]+(?:\.[A-Za-z0-9_-]+)+\.?)re",
        QStringLiteral("$1 <host>"), Regex::CaseInsensitive);
    rule(uR"re(\b[0-9a-fA-F]{2}(?::[0-9a-fA-F]{2}){5}\b)re", QStringLiteral("<mac>"));
    rule(uR"re(\b(?:ss|vless|vmess|trojan|hy2|hysteria2?|tuic)://\S+)re", QStringLiteral("<link>"));
    rule(uR"re((://)[^/\s:@]+:[^/\s@]+@)re", QStringLiteral("$1<userinfo>@"));
    rule(uR"re(\beyJ[\w-]+\.[\w-]+\.[\w-]*)re", QStringLiteral("<jwt>"));
    rule(uR"re(\bbearer\s+[A-Za-z0-9._\-]{8,})re", QStringLiteral("Bearer <token>"), Regex::CaseInsensitive);
    rule(uR"re("?\b(password|passwd|pwd|key|token|auth|secret|pbk|sid|short_?id|obfs)"?\s*[=:]\s*"[^"]*")re",
         QStringLiteral("$1=<redacted>"), Regex::CaseInsensitive);
    rule(uR"re(\b(password|passwd|pwd|key|token|auth|secret)\s*=\s*[^\s,;&")\]}]+)re",
         QStringLiteral("$1=<redacted>"), Regex::CaseInsensitive);
    rule(uR"re(\b(pbk|sid|short_?id|obfs)\s*[=:]\s*[^\s,;&")\]}]+)re", QStringLiteral("$1=<redacted>"),
         Regex::CaseInsensitive);
    rule(uR"re(\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b)re",
         QStringLiteral("<uuid>"));
    rule(uR"re(\b[0-9a-fA-F]{16,}\b)re", QStringLiteral("<hex>"));
    rule(uR"re((?<![A-Za-z0-9+/])[A-Za-z0-9+/]{20,}={0,2})re", QStringLiteral("<b64>"), Regex::None, true);
    rule(
        uR"re(\b(?:10\.\d{1,3}|192\.168|169\.254|172\.(?:1[6-9]|2\d|3[01])|100\.(?:6[4-9]|[7-9]\d|1[01]\d|12[0-7]))\.\d{1,3}\.\d{1,3}\b)re",
        QStringLiteral("<private-ip>"));
  }
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

struct State {
  std::deque<Line> signal;
  std::deque<Line> flooded;
  int seq = 0;
  std::optional<std::int64_t> origin;
  int session = 0;
  QStringList known;
};

State& state() {
  static State s;
  return s;
}

QString stamp() {
  State& s = state();
  const std::int64_t now = clock().nowMs();
  if (!s.origin) s.origin = now;
  // A wall clock set back before the origin reads as the origin, never as a negative time.
  const std::int64_t elapsed = std::max<std::int64_t>(0, now - *s.origin);
  // Integer rounding: halfway goes up (250 ms reads +0.3s), which "%.1f" would not do.
  const std::int64_t tenths = (elapsed + 50) / 100;
  return u'+' + QString::number(tenths / 10) + u'.' + QString::number(tenths % 10) + u's';
}

// The line with every number ("7", "10.5"; ASCII digits, one decimal part) read as "#", so
// lines that differ only in their numbers fold into one. A plain scan rather than a pattern:
// it runs on every line logged, and long lines of addresses hold dozens of numbers.
QString repeatKey(const QString& line) {
  const QString text = replaceLoneSurrogates(line);
  const qsizetype n = text.size();
  const auto digit = [&](qsizetype i) { return i < n && text[i] >= u'0' && text[i] <= u'9'; };
  QString key;
  key.reserve(n);
  for (qsizetype i = 0; i < n;) {
    if (!digit(i)) {
      key += text[i++];
      continue;
    }
    while (digit(i)) ++i;
    if (i < n && text[i] == u'.' && digit(i + 1)) {
      ++i;
      while (digit(i)) ++i;
    }
    key += u'#';
  }
  return key;
}

const QString kInheritedNote = QStringLiteral(
    "(this app process did NOT dial this tunnel \u2014 it was already up when the process started, so the "
    "dial-time lines are missing: which node and entry addresses the group was built from, which transport "
    "chain was in force, and what the config refresh said. For those, reconnect and export again.)");

}  // namespace

QString ConnectLog::redact(const QString& text) {
  // Registered secrets go before the size cap: a secret cut in two by the cap would no longer
  // match and its first part would stay in the clear.
  QString out = text;
  for (const QString& secret : state().known)
    out.replace(secret, QStringLiteral("<secret>"), Qt::CaseSensitive);
  if (out.size() > kRedactCap) {
    qsizetype keep = kRedactCap;
    if (QChar::isHighSurrogate(out.at(kRedactCap - 1).unicode())) keep = kRedactCap - 1;
    out = out.left(keep) + QStringLiteral("\n\u2026 [truncated for sharing]");
  }
  const Patterns& p = patterns();
  for (const Rule& rule : p.secrets) {
    if (rule.onlyWithDigit) {
      out = rule.pattern.replaceAll(
          out, [&](const RegexMatch& m) { return p.hasDigit.test(m.text) ? rule.replacement : m.text; });
    } else {
      out = rule.pattern.replaceAll(out, rule.replacement);
    }
  }
  return out;
}

void ConnectLog::registerSecrets(const QStringList& values) {
  // One per node and transport block: thousands, so repeats are found by hash.
  QStringList known;
  QSet<QString> seen;
  for (const QString& v : values) {
    const QString t = v.trimmed();
    if (t.size() < kMinSecretLength || seen.contains(t)) continue;
    seen.insert(t);
    known << t;
  }
  // Longest first, so a secret that contains another is replaced whole.
  std::stable_sort(known.begin(), known.end(),
                   [](const QString& a, const QString& b) { return a.size() > b.size(); });
  state().known = known;
}

void ConnectLog::add(const QString& line) {
  State& s = state();
  const Patterns& p = patterns();
  const QString text = redact(line);
  std::deque<Line>& ring = p.flood.test(line) ? s.flooded : s.signal;
  const std::size_t cap = &ring == &s.flooded ? kFloodCap : kSignalCap;
  const QString now = stamp();
  QString key = repeatKey(text);

  if (!ring.empty() && ring.back().key == key && ring.back().session == s.session) {
    Line& last = ring.back();
    last.count += 1;
    last.lastStamp = now;
    if (p.bothEndsMatter.test(text)) {
      if (text != last.message) {
        last.latest = text;
        last.changed = true;
      } else {
        last.latest.reset();
      }
    }
    return;
  }

  Line l;
  l.seq = s.seq++;
  l.firstStamp = now;
  l.lastStamp = now;
  l.session = s.session;
  l.message = text;
  l.key = std::move(key);
  ring.push_back(std::move(l));
  while (ring.size() > cap) ring.pop_front();
}

void ConnectLog::mark(const QString& title) {
  State& s = state();
  s.session += 1;
  s.origin = clock().nowMs();
  add(QStringLiteral("\u2500\u2500 ") + title + QStringLiteral(" \u2500\u2500"));
}

void ConnectLog::newSession() {
  state().session += 1;
}

QString ConnectLog::dump() {
  const State& s = state();
  std::vector<const Line*> lines;
  lines.reserve(s.signal.size() + s.flooded.size());
  for (const Line& l : s.signal) lines.push_back(&l);
  for (const Line& l : s.flooded) lines.push_back(&l);
  std::sort(lines.begin(), lines.end(), [](const Line* a, const Line* b) { return a->seq < b->seq; });
  QStringList rendered;
  rendered.reserve(static_cast<qsizetype>(lines.size()));
  for (const Line* l : lines) rendered << l->text();
  return rendered.join(u'\n');
}

QString ConnectLog::trailSection(const QString& trail) {
  QString out = QStringLiteral("=== connect trail ===");
  if (!dialedThisProcess && inheritedTunnel) out += u'\n' + kInheritedNote;
  out += u'\n' + trail;
  return out;
}

QString ConnectLog::engineSection(const QString& engineLog) {
  const QString redacted = redact(engineLog);
  const QString span = engineSpan(redacted);
  QString out = QStringLiteral("=== engine ===");
  if (!span.isEmpty()) out += u'\n' + span;
  out += u'\n' + redacted;
  return out;
}

QString ConnectLog::engineSpan(const QString& redactedEngineLog) {
  const Patterns& p = patterns();
  QStringList stamps;
  for (const RegexMatch& m : p.engineStamp.allMatches(redactedEngineLog)) {
    const QString year = m.group(1);
    stamps << (year.isNull() ? m.group(2) : year + u'-' + m.group(2));
  }
  if (stamps.isEmpty()) return {};

  const std::set<QString> distinct(stamps.begin(), stamps.end());
  if (distinct.size() == 1) return QStringLiteral("(engine ring: one timestamp, ") + *distinct.begin() + u')';

  int yearless = 0;
  bool january = false;
  bool december = false;
  for (const QString& st : stamps) {
    if (p.yearPrefix.test(st)) continue;
    ++yearless;
    january = january || st.startsWith(QStringLiteral("01-"));
    december = december || st.startsWith(QStringLiteral("12-"));
  }
  const bool orderable = !(january && december) && (yearless == 0 || yearless == stamps.size());

  const QString tail =
      redactedEngineLog.contains(QStringLiteral("--------- beginning of"))
          ? QStringLiteral(
                "log buffers SURVIVE app and service restarts, and logcat prints its `crash` buffer FIRST, "
                "so the oldest thing on the device is routinely the first thing here \u2014 including any "
                "\"beginning of crash\" block")
          : QStringLiteral(
                "this ring is the engine's own and can outlive a single session, so lines above may "
                "belong to an earlier run");

  if (!orderable) {
    return QStringLiteral("(engine ring: ") + QString::number(distinct.size()) +
           QStringLiteral(" distinct timestamps, ") + stamps.first() +
           QStringLiteral(" first in the text and ") + stamps.last() +
           QStringLiteral(
               " last \u2014 they cannot be put in TIME order here (no year on them, and the ring either "
               "crosses 1 January or mixes two stamp formats); ") +
           tail + u')';
  }
  return QStringLiteral("(engine ring spans ") + *distinct.begin() + QStringLiteral(" \u2026 ") +
         *distinct.rbegin() + QStringLiteral(" \u2014 ") + tail + u')';
}

void ConnectLog::resetForTesting() {
  state() = State{};
  dialedThisProcess = false;
  inheritedTunnel = false;
}

}  // namespace zorv
