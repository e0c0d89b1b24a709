#include "platform/core/network_policy.h"

#include "platform/core/async.h"
#include "platform/core/errors.h"

#include <QCoreApplication>
#include <QHostInfo>
#include <QRegularExpression>
#include <QtGlobal>
#include <algorithm>

namespace zorv {

QString netErrorKindName(NetErrorKind kind) {
  switch (kind) {
    case NetErrorKind::Lookup:
      return QStringLiteral("lookup");
    case NetErrorKind::Connect:
      return QStringLiteral("connect");
    case NetErrorKind::Tls:
      return QStringLiteral("tls");
    case NetErrorKind::TimeoutConnect:
      return QStringLiteral("timeout-connect");
    case NetErrorKind::TimeoutHead:
      return QStringLiteral("timeout-head");
    case NetErrorKind::TimeoutBody:
      return QStringLiteral("timeout-body");
    case NetErrorKind::TimeoutHandshake:
      return QStringLiteral("timeout-handshake");
    case NetErrorKind::Cap:
      return QStringLiteral("cap");
    case NetErrorKind::Aborted:
      return QStringLiteral("aborted");
    case NetErrorKind::Decode:
      return QStringLiteral("decode");
    case NetErrorKind::Protocol:
      return QStringLiteral("protocol");
  }
  return QStringLiteral("unknown");
}

QString normalizedHost(const QString& host) {
  QString h = host.trimmed();
  if (h.size() >= 2 && h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']')))
    h = h.mid(1, h.size() - 2);
  h = h.toLower();
  if (h.endsWith(QLatin1Char('.'))) h.chop(1);
  QHostAddress address;
  if (address.setAddress(h)) return address.toString();
  return h;
}

namespace {

std::optional<QHostAddress> asAddress(const QString& normalized) {
  QHostAddress address;
  if (!address.setAddress(normalized)) return std::nullopt;
  return address;
}

// "host:port" or "[v6]:port" → (host, port); nullopt when malformed.
std::optional<std::pair<QString, quint16>> parseEndpoint(const QString& text) {
  QString host;
  QString portText;
  if (text.startsWith(QLatin1Char('['))) {
    const auto close = text.indexOf(QLatin1String("]:"));
    if (close < 0) return std::nullopt;
    host = text.mid(1, close - 1);
    portText = text.mid(close + 2);
  } else {
    const auto colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0) return std::nullopt;
    host = text.left(colon);
    portText = text.mid(colon + 1);
    if (host.contains(QLatin1Char(':'))) return std::nullopt;  // an IPv6 address needs brackets
  }
  static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
  if (!digits.match(portText).hasMatch()) return std::nullopt;
  const int port = portText.toInt();
  if (port < 1 || port > 65535) return std::nullopt;
  host = normalizedHost(host);
  if (host.isEmpty()) return std::nullopt;
  return std::make_pair(host, static_cast<quint16>(port));
}

}  // namespace

NetworkPolicy::NetworkPolicy() {
  loadEnvironment();
}

void NetworkPolicy::loadEnvironment() {
  _loopbackOnly = qEnvironmentVariable("ZORV_LOOPBACK_ONLY").trimmed() == QLatin1String("1");
  _mappings.clear();
  const QString map = qEnvironmentVariable("ZORV_NET_MAP");
  if (map.trimmed().isEmpty()) return;
  try {
    _mappings = parseMap(map);
  } catch (const FormatError& e) {
    // A broken map maps nothing; in loopback-only mode that refuses more, never less.
    qWarning("ZORV_NET_MAP ignored: %s", qPrintable(e.message()));
  }
}

void NetworkPolicy::resetForTesting() {
  loadEnvironment();
}

std::vector<NetMapping> NetworkPolicy::parseMap(const QString& text) {
  static const QRegularExpression separators(QStringLiteral("[,;\\s]+"));
  std::vector<NetMapping> out;
  for (const QString& entry : text.split(separators, Qt::SkipEmptyParts)) {
    const auto eq = entry.indexOf(QLatin1Char('='));
    if (eq < 0) throw FormatError(QStringLiteral("map entry without '='"), entry);
    const auto from = parseEndpoint(entry.left(eq));
    const auto to = parseEndpoint(entry.mid(eq + 1));
    if (!from || !to) throw FormatError(QStringLiteral("map entry is not host:port=address:port"), entry);
    const auto target = asAddress(to->first);
    if (!target || !target->isLoopback())
      throw FormatError(QStringLiteral("map target is not a loopback address"), entry);
    NetMapping m{from->first, from->second, *target, to->second};
    auto same = std::find_if(out.begin(), out.end(),
                             [&](const NetMapping& o) { return o.host == m.host && o.port == m.port; });
    if (same != out.end())
      *same = m;
    else
      out.push_back(m);
  }
  return out;
}

void NetworkPolicy::addMapping(const QString& host, quint16 port, const QHostAddress& target,
                               quint16 targetPort) {
  const QString h = normalizedHost(host);
  if (h.isEmpty()) throw ArgumentError(QStringLiteral("mapping needs a host"));
  if (!target.isLoopback()) throw ArgumentError(QStringLiteral("mapping target must be a loopback address"));
  for (auto& m : _mappings) {
    if (m.host == h && m.port == port) {
      m.target = target;
      m.targetPort = targetPort;
      return;
    }
  }
  _mappings.push_back(NetMapping{h, port, target, targetPort});
}

const NetMapping* NetworkPolicy::find(const QString& host, quint16 port) const {
  for (const auto& m : _mappings)
    if (m.host == host && m.port == port) return &m;
  return nullptr;
}

NetRoute NetworkPolicy::route(const QString& host, quint16 port) const {
  const QString h = normalizedHost(host);
  if (h.isEmpty()) throw NetError(NetErrorKind::Lookup, QStringLiteral("empty host name"));
  if (const NetMapping* m = find(h, port)) return NetRoute{m->target.toString(), m->targetPort, true};
  if (const auto address = asAddress(h)) {
    // An address that resolve() handed out for a mapped name keeps that name's port mapping.
    for (const auto& m : _mappings)
      if (m.port == port && m.target.isEqual(*address))
        return NetRoute{m.target.toString(), m.targetPort, true};
    if (address->isLoopback()) return NetRoute{h, port, false};
    if (_loopbackOnly)
      throw NetError(NetErrorKind::Connect,
                     QStringLiteral("%1:%2 is outside loopback and not mapped (loopback-only)")
                         .arg(h, QString::number(port)));
    return NetRoute{h, port, false};
  }
  if (h == QLatin1String("localhost")) return NetRoute{QStringLiteral("127.0.0.1"), port, false};
  if (_loopbackOnly)
    throw NetError(NetErrorKind::Lookup,
                   QStringLiteral("%1:%2 is not mapped (loopback-only; no resolver asked)")
                       .arg(h, QString::number(port)));
  return NetRoute{h, port, false};
}

QCoro::Task<QList<QHostAddress>> NetworkPolicy::resolve(QString host) const {
  const QString h = normalizedHost(host);
  if (h.isEmpty()) throw NetError(NetErrorKind::Lookup, QStringLiteral("empty host name"));
  if (const auto address = asAddress(h)) co_return QList<QHostAddress>{*address};
  QList<QHostAddress> mapped;
  for (const auto& m : _mappings)
    if (m.host == h && !mapped.contains(m.target)) mapped.append(m.target);
  if (!mapped.isEmpty()) co_return mapped;
  if (h == QLatin1String("localhost")) co_return QList<QHostAddress>{QHostAddress(QHostAddress::LocalHost)};
  if (_loopbackOnly)
    throw NetError(NetErrorKind::Lookup,
                   QStringLiteral("%1 is not mapped (loopback-only; no resolver asked)").arg(h));

  Deferred<QHostInfo> answer;
  QHostInfo::lookupHost(h, QCoreApplication::instance(),
                        [answer](const QHostInfo& info) mutable { answer.resolve(info); });
  const QHostInfo info = co_await answer;
  if (info.error() != QHostInfo::NoError)
    throw NetError(NetErrorKind::Lookup, QStringLiteral("%1: %2").arg(h, info.errorString()));
  co_return info.addresses();
}

NetworkPolicy& networkPolicy() {
  static NetworkPolicy policy;
  return policy;
}

}  // namespace zorv
