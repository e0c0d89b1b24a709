#pragma once

#include "platform/core/network_policy.h"

#include <QHostAddress>
#include <QString>

#include <qcoro/qcorotask.h>

namespace zorv::test {

// Loopback-only with an empty destination map: only what a test maps is reachable.
inline void isolateNetwork() {
  networkPolicy().resetForTesting();
  networkPolicy().clearMappings();
  networkPolicy().setLoopbackOnly(true);
}

// The API gateway (HTTPS) onto a loopback port.
inline void mapGateway(quint16 port) {
  networkPolicy().addMapping(QStringLiteral("api.zorv.example"), 443, QHostAddress(QHostAddress::LocalHost),
                             port);
}

// A node relay on public entry address `ip`, port 8080, onto a loopback port; its base address.
inline QString mapRelay(const QString& ip, quint16 port) {
  networkPolicy().addMapping(ip, 8080, QHostAddress(QHostAddress::LocalHost), port);
  return QStringLiteral("http://") + ip + QStringLiteral(":8080");
}

// A task with no value as one that says it finished, for test::start.
inline QCoro::Task<bool> completed(QCoro::Task<void> task) {
  co_await std::move(task);
  co_return true;
}

}  // namespace zorv::test
