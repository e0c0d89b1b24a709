/*
 * Measures whether UDP datagrams pass through the tunnel by sending a binding request to a STUN
 * server and reading back the address the server saw. `run` tries the servers in order, and `_one`
 * does the lookup, send and bounded wait for each. After the first answer, `_burst` fires rapid
 * requests at the same address. `UdpProbeResult::describe` turns the counts into one log line,
 * flagging an exit address outside the node's pool. `_udpPathCheckOnce` wraps a run and discards
 * any reading that outlives its dial or test generation.
 */
#include "app/connection/udp_path_probe.h"

#include "app/config/service_constants.h"
#include "app/connection/planner/planner_state.h"
#include "app/connection/probe_meter.h"
#include "app/connection/route_checks.h"
#include "app/connection/tunnel_probe.h"
#include "platform/core/async.h"
#include "platform/core/clock.h"
#include "platform/core/crypto.h"
#include "platform/core/sockets.h"

#include <QHostAddress>
#include <memory>

namespace zorv {

namespace {

// The four cookie bytes every request carries; an answer must echo them, and they also unmask the
// XOR-mapped address and port.
constexpr quint8 kCookie[4] = {0x21, 0x12, 0xA4, 0x42};

// Reads a big-endian 16-bit value; bytes 0x01 0x01 give 257 (0x0101). The caller checks that `at +
// 1` is in range.
int be16(const QByteArray& b, qsizetype at) {
  return (static_cast<quint8>(b[at]) << 8) | static_cast<quint8>(b[at + 1]);
}

// Closes the socket on every way out; deletion waits for the event loop, since a finish can
// run inside the socket's own signal.
struct SocketHolder {
  std::unique_ptr<UdpSocket> socket;
  explicit SocketHolder(std::unique_ptr<UdpSocket> s) : socket(std::move(s)) {}
  SocketHolder(const SocketHolder&) = delete;
  SocketHolder& operator=(const SocketHolder&) = delete;
  // Closes first, then hands the socket to the event loop with deleteLater instead of deleting it.
  // A close failure is swallowed so the destructor never throws while a coroutine unwinds.
  ~SocketHolder() {
    if (!socket) return;
    try {
      socket->close();
    } catch (...) {
    }
    socket.release()->deleteLater();
  }
  UdpSocket* operator->() const { return socket.get(); }
};

// Recovers the error kind only from a NetError. Any other exception yields nullopt, so the reason
// text is printed without a kind.
std::optional<NetErrorKind> kindOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const NetError& e) {
    return e.kind();
  } catch (...) {
    return std::nullopt;
  }
}

const QString kDiscardedUdpReading = QStringLiteral(
    "udp: a reading begun on an earlier dial came back after this one started — reporting it here would "
    "measure one "
    "dial and name another, so it is being discarded rather than attributed");

}  // namespace

// A value outside the four cases falls through to an empty name.
QString noSendName(NoSend reason) {
  switch (reason) {
    case NoSend::localSocket:
      return QStringLiteral("localSocket");
    case NoSend::lookup:
      return QStringLiteral("lookup");
    case NoSend::noV4Target:
      return QStringLiteral("noV4Target");
    case NoSend::badTarget:
      return QStringLiteral("badTarget");
  }
  return QString();
}

QString NoDatagramSent::text() const {
  // Example: a lookup failure carrying a NetError kind reads "lookup <kind name>"; without a kind
  // it is just "lookup".
  return error ? noSendName(reason) + QLatin1Char(' ') + netErrorKindName(*error) : noSendName(reason);
}

QString UdpProbeResult::mappedIp() const {
  // Cuts at the last colon so "address:port" yields the address. With no colon, or one at position
  // 0, the whole mapped text is returned.
  if (!mapped) return QString();
  const qsizetype colon = mapped->lastIndexOf(QLatin1Char(':'));
  return colon > 0 ? mapped->left(colon) : *mapped;
}

QString UdpProbeResult::describe(std::optional<bool> tcpCarrying, const QStringList& pool) const {
  const QString ms = QString::number(elapsed);
  const QString joined = log.join(QStringLiteral(", "));
  // The leak note needs a non-empty pool and a known mapped address. It lists at most the first
  // four pool addresses.
  if (ok) {
    QString leak;
    const QString ip = mappedIp();
    if (!pool.isEmpty() && !ip.isEmpty() && !pool.contains(ip))
      leak = QStringLiteral(
                 " ⚠ LEAK: datagrams exit as %1, which is not one of this node's addresses (%2) — they are "
                 "going "
                 "around the tunnel, not through it")
                 .arg(ip, pool.mid(0, 4).join(QStringLiteral(", ")));
    const QString seen = mapped.value_or(QString());
    // The burst counts as degraded below 40% delivery. With 10 sent, 3 answers give 30 < 40
    // (degraded), while 4 give 40, which passes.
    if (burstSent > 0 && burstGot * 10 < burstSent * 4)
      return QStringLiteral(
                 "udp: DEGRADED — a single datagram is answered (seen as %1) but only %2 of %3 survived a "
                 "call-rate "
                 "burst via %4. Web traffic will look fine; a call cannot connect on this member.")
                 .arg(seen)
                 .arg(burstGot)
                 .arg(burstSent)
                 .arg(server) +
             leak;
    const QString burst =
        burstSent > 0 ? QStringLiteral(", call-rate burst %1/%2").arg(burstGot).arg(burstSent) : QString();
    return QStringLiteral("udp: ok via %1 in %2ms, seen as %3").arg(server, ms, seen) + burst + leak;
  }
  // The failure branches go from most to least specific. A run where every server failed for one
  // cause gets that cause's verdict. Mixed causes, e.g. 2 tried with 1 local and 1 lookup failure,
  // reach the combined "more than one reason" line.
  if (tried > 0 && localFails >= tried)
    return QStringLiteral(
               "udp: NOT MEASURED — every attempt failed locally in %1ms without sending a datagram (%2). "
               "This says "
               "nothing about the tunnel; it says the probe could not open a socket on this device.")
        .arg(ms, joined);
  if (tried > 0 && noV4Fails >= tried)
    return QStringLiteral(
               "udp: NOT MEASURED — every name resolved, but to no IPv4 address (%1). This probe is "
               "IPv4-only on "
               "purpose, so on a DNS64/NAT64 or IPv6-only network it has nothing to send to. That is neither "
               "a local "
               "fault nor a tunnel fault.")
        .arg(joined);
  if (tried > 0 && lookupFails >= tried)
    return QStringLiteral(
               "udp: LIKELY DEAD — every name failed to resolve in %1ms, so no datagram was sent (%2). Name "
               "lookups "
               "themselves ride UDP/53, so this is usually the datagram path failing rather than a local "
               "fault — but "
               "it is an inference, not the measurement.")
        .arg(ms, joined);
  if (tried > 0 && localFails + lookupFails + noV4Fails >= tried)
    return QStringLiteral(
               "udp: NOT MEASURED — no datagram reached the wire in %1ms, for more than one reason (%2 "
               "local, %3 "
               "lookup, %4 no-IPv4 of %5) (%6). Nothing here describes the tunnel.")
        .arg(ms)
        .arg(localFails)
        .arg(lookupFails)
        .arg(noV4Fails)
        .arg(tried)
        .arg(joined);
  // Reached only when at least one datagram was sent and nothing answered. The tail depends on
  // whether the caller measured TCP, and on what it found.
  QString tail;
  if (!tcpCarrying) {
    tail = QStringLiteral(
        "Whether TCP was carrying was not measured here, so this says nothing about the member beyond the "
        "datagram "
        "path.");
  } else if (*tcpCarrying) {
    tail = QStringLiteral(
        "TCP is carrying; datagrams are not. DNS-over-UDP, QUIC and call media (Telegram, WebRTC) cannot "
        "work on "
        "this member.");
  } else {
    tail = QStringLiteral(
        "TCP was not carrying on this member either, so this is not specific to datagrams — the member is "
        "dead end "
        "to end and the call-media reading adds nothing.");
  }
  return QStringLiteral("udp: DEAD — no STUN answer in %1ms (%2). ").arg(ms, joined) + tail;
}

QList<QPair<QString, quint16>> UdpTunnelProbe::servers() {
  // `run` tries these in this order and stops at the first that answers.
  return {{service::stunHostPrimary(), 19302}, {service::stunHostSecondary(), 3478}};
}

QByteArray UdpTunnelProbe::txnId() {
  return secureRandomBytes(12);
}

QByteArray UdpTunnelProbe::bindingRequest(const QByteArray& transactionId) {
  QByteArray out;
  out.reserve(20);
  // A 20-byte header: message type 0x0001, attribute length 0, the cookie, then the 12-byte
  // transaction id.
  out.append(char(0x00)).append(char(0x01)).append(char(0x00)).append(char(0x00));
  out.append(reinterpret_cast<const char*>(kCookie), 4);
  out.append(transactionId.left(12));
  return out;
}

std::optional<QString> UdpTunnelProbe::parseBindingResponse(const QByteArray& d,
                                                            const QByteArray& transactionId) {
  // Rejects anything that is not a success answer (type 0x0101) with our cookie and exactly our
  // 12-byte transaction id. Stray datagrams on the socket are therefore ignored.
  if (d.size() < 20) return std::nullopt;
  if (be16(d, 0) != 0x0101) return std::nullopt;
  for (int i = 0; i < 4; ++i)
    if (static_cast<quint8>(d[4 + i]) != kCookie[i]) return std::nullopt;
  if (transactionId.size() != 12 || d.mid(8, 12) != transactionId) return std::nullopt;
  // The declared attribute length is clamped to the bytes actually received. An attribute whose
  // value runs past the datagram rejects the whole answer.
  const qsizetype end = std::min<qsizetype>(20 + be16(d, 2), d.size());
  qsizetype offset = 20;
  while (offset + 4 <= end) {
    const int type = be16(d, offset);
    const int length = be16(d, offset + 2);
    const qsizetype value = offset + 4;
    if (value + length > d.size()) return std::nullopt;
    // Accepts the plain or XOR-mapped address attribute, but only family byte 0x01 with at least 8
    // value bytes, since four address bytes are read. The first match wins.
    if ((type == 0x0020 || type == 0x0001) && length >= 8 && static_cast<quint8>(d[value + 1]) == 0x01) {
      int port = be16(d, value + 2);
      quint8 a[4];
      for (int i = 0; i < 4; ++i) a[i] = static_cast<quint8>(d[value + 4 + i]);
      if (type == 0x0020) {
        port ^= 0x2112;
        for (int i = 0; i < 4; ++i) a[i] ^= static_cast<quint8>(d[4 + i]);
      }
      return QStringLiteral("%1.%2.%3.%4:%5").arg(a[0]).arg(a[1]).arg(a[2]).arg(a[3]).arg(port);
    }
    // Attribute values are padded to 4 bytes. A length of 5 advances 8 bytes past the value start.
    offset = value + ((length + 3) / 4) * 4;
  }
  return std::nullopt;
}

QCoro::Task<std::optional<QString>> UdpTunnelProbe::_one(QString host, quint16 port) {
  QList<QHostAddress> addresses;
  std::exception_ptr lookupError;
  try {
    addresses = co_await hostResolver().lookup(host);
  } catch (...) {
    lookupError = std::current_exception();
  }
  // Every way out before a datagram is on the wire throws NoDatagramSent. This lets `run` separate
  // "never measured" from "no answer".
  if (lookupError) throw NoDatagramSent(NoSend::lookup, kindOf(lookupError));
  QList<QHostAddress> v4;
  for (const QHostAddress& a : addresses)
    if (a.protocol() == QAbstractSocket::IPv4Protocol) v4 << a;
  if (v4.isEmpty()) throw NoDatagramSent(NoSend::noV4Target, std::nullopt);
  // Only the first IPv4 address is used, and it is remembered. `_burst` reuses it without a second
  // lookup, and `run` names it in the "no answer" line.
  _lastTried.set(host, v4.first().toString());

  const QByteArray txn = txnId();
  const QByteArray request = bindingRequest(txn);
  SocketHolder socket(udpSocketFactory().create());
  try {
    socket->bindAnyIpv4();
  } catch (...) {
    throw NoDatagramSent(NoSend::localSocket, kindOf(std::current_exception()));
  }

  // Whichever comes first settles the wait: a matching answer, a socket failure, socket
  // destruction or the timer. `finish` ignores every later call.
  struct Wait {
    Deferred<std::optional<QString>> done;
    Timer timer;
    void finish(std::optional<QString> value) {
      if (done.isDone()) return;
      timer.cancel();
      done.resolve(std::move(value));
    }
  };
  auto wait = std::make_shared<Wait>();
  QObject::connect(socket.socket.get(), &UdpSocket::datagramReceived,
                   [wait, txn](const QByteArray& datagram, const QHostAddress&, quint16) {
                     if (auto mapped = parseBindingResponse(datagram, txn)) wait->finish(mapped);
                   });
  QObject::connect(socket.socket.get(), &UdpSocket::failed,
                   [wait](const QString&) { wait->finish(std::nullopt); });
  QObject::connect(socket.socket.get(), &QObject::destroyed, [wait] { wait->finish(std::nullopt); });
  std::weak_ptr<Wait> weakWait = wait;
  // The timer lives inside Wait, so it holds Wait weakly; a strong capture would keep Wait alive
  // through its own member.
  wait->timer.start(kAnswerWaitMs, [weakWait] {
    if (auto w = weakWait.lock()) w->finish(std::nullopt);
  });

  qint64 written = 0;
  std::optional<NoDatagramSent> notSent;
  try {
    written = socket->sendTo(request, v4.first(), port);
    // A send that reports zero bytes written counts as a local failure, not as a datagram sent.
    if (written == 0) notSent.emplace(NoSend::localSocket, std::nullopt);
  } catch (...) {
    notSent.emplace(NoSend::badTarget, kindOf(std::current_exception()));
  }
  if (notSent) {
    wait->timer.cancel();
    // Dropping the connections before throwing releases the lambdas and the Wait they share. This
    // prevents a late answer or the socket's destruction from touching it.
    QObject::disconnect(socket.socket.get(), nullptr, nullptr, nullptr);
    throw *notSent;
  }
  const std::optional<QString> mapped = co_await wait->done;
  QObject::disconnect(socket.socket.get(), nullptr, nullptr, nullptr);
  co_return mapped;
}

QCoro::Task<QPair<int, int>> UdpTunnelProbe::_burst(QString host, quint16 port) {
  const QString* remembered = _lastTried.get(host);
  // Without an address remembered by `_one` for this host there is no burst, which is reported as
  // 0 sent.
  if (!remembered) co_return QPair<int, int>{0, 0};
  const QHostAddress target(*remembered);
  try {
    SocketHolder socket(udpSocketFactory().create());
    socket->bindAnyIpv4();
    struct Tally {
      QList<QByteArray> outstanding;
      int got = 0;
    };
    auto tally = std::make_shared<Tally>();
    QObject::connect(socket.socket.get(), &UdpSocket::datagramReceived,
                     [tally](const QByteArray& datagram, const QHostAddress&, quint16) {
                       // Each answer retires the one request it matches. A duplicate answer finds
                       // nothing outstanding and is not counted twice.
                       for (qsizetype i = 0; i < tally->outstanding.size(); ++i) {
                         if (parseBindingResponse(datagram, tally->outstanding[i])) {
                           tally->outstanding.removeAt(i);
                           ++tally->got;
                           return;
                         }
                       }
                     });
    int sent = 0;
    for (int i = 0; i < kBurstCount; ++i) {
      const QByteArray txn = txnId();
      tally->outstanding << txn;
      try {
        // A failed send leaves its id outstanding but is not counted. `sent` therefore counts only
        // requests that reached the socket.
        socket->sendTo(bindingRequest(txn), target, port);
        ++sent;
      } catch (...) {
        // Skipped: the burst counts what reached the socket.
      }
      co_await clock().sleep(kBurstGapMs);
    }
    // A final wait lets answers to the last requests arrive before the tally is read.
    co_await clock().sleep(kBurstTailMs);
    QObject::disconnect(socket.socket.get(), nullptr, nullptr, nullptr);
    co_return QPair<int, int>{sent, tally->got};
  } catch (...) {
    // A bind failure or any other error yields 0 sent, which `describe` treats as "no burst"
    // rather than degraded.
    co_return QPair<int, int>{0, 0};
  }
}

QCoro::Task<UdpProbeResult> UdpTunnelProbe::run() {
  const std::int64_t start = clock().monotonicMs();
  // Clears addresses remembered by an earlier run, so the log and the burst only see this run's
  // lookups.
  _lastTried = {};
  UdpProbeResult r;
  for (const auto& [host, port] : servers()) {
    ++r.tried;
    const QString where = host + QLatin1Char(':') + QString::number(port);
    std::optional<QString> mapped;
    try {
      mapped = co_await _one(host, port);
    } catch (const NoDatagramSent& e) {
      if (e.reason == NoSend::lookup) {
        ++r.lookupFails;
      } else if (e.reason == NoSend::noV4Target) {
        ++r.noV4Fails;
      } else {
        ++r.localFails;
      }
      r.log << where + QLatin1Char(' ') + e.text();
      continue;
    } catch (const std::exception& e) {
      ++r.localFails;
      r.log << where + QLatin1Char(' ') + QString::fromUtf8(e.what());
      continue;
    }
    if (mapped) {
      const QPair<int, int> burst = co_await _burst(host, port);
      r.ok = true;
      r.mapped = mapped;
      r.server = where;
      // On success the failure lines from earlier servers are dropped, and only the answering
      // server is reported.
      r.log.clear();
      r.burstSent = burst.first;
      r.burstGot = burst.second;
      r.elapsed = clock().monotonicMs() - start;
      co_return r;
    }
    const QString* address = _lastTried.get(host);
    r.log << where + QStringLiteral("→") + (address ? *address : QStringLiteral("?")) +
                 QStringLiteral(" no answer");
  }
  r.elapsed = clock().monotonicMs() - start;
  co_return r;
}

UdpPathState& udpPathState() {
  static UdpPathState state;
  return state;
}

void UdpPathState::resetForTesting() {
  UdpPathState& s = udpPathState();
  // Everything is reset except the generation, which moves forward. A run from an earlier test
  // sees the change and writes nothing.
  const int next = s._generation + 1;
  s = UdpPathState{};
  s._generation = next;
}

QCoro::Task<void> _udpPathCheckOnce(std::optional<bool> tcpCarrying) {
  UdpPathState& s = udpPathState();
  if (s._udpPathChecked) co_return;
  // Set before the first await, so a second call made while this one runs returns at once.
  s._udpPathChecked = true;
  const int generation = s._generation;
  QString failure;
  try {
    ProbeRxMeter::instance().charge(ProbeRxMeter::kUdpPathCheck);
    const int seq = dialState()._dialSeq;
    const UdpProbeResult result = co_await UdpTunnelProbe::run();
    if (s._generation != generation) co_return;
    // A new dial started during the run. The reading is dropped with a note rather than reported
    // against the wrong dial.
    if (dialState()._dialSeq != seq) {
      routeCheckLog(kDiscardedUdpReading);
      co_return;
    }
    QStringList pool;
    // The dialed node's pool, deduplicated, plus the dialed entry address if missing. This is the
    // set the leak check compares the mapped address against.
    for (const QString& a : tunnelProbeCollaborators().entryPool(dialState()._dialedNodeId))
      if (!pool.contains(a)) pool << a;
    const QString entry = dialState()._dialedEntryIp.value_or(QString());
    if (!entry.isEmpty() && !pool.contains(entry)) pool << entry;
    routeCheckLog(result.describe(tcpCarrying, pool));
  } catch (const NetError& e) {
    failure = e.kindName();
  } catch (const NoDatagramSent& e) {
    failure = e.text();
  } catch (...) {
    failure = QStringLiteral("error");
  }
  // A failure is logged only if no test reset intervened. A stopped or successful run leaves
  // `failure` empty.
  if (!failure.isEmpty() && s._generation == generation)
    routeCheckLog(QStringLiteral("udp: check could not run (%1)").arg(failure));
}

}  // namespace zorv
