#include "app/engine/vpn_bridge.h"

namespace zorv {

QString vpnStateName(VpnState state) {
  switch (state) {
    case VpnState::Disconnected:
      return QStringLiteral("disconnected");
    case VpnState::Connecting:
      return QStringLiteral("connecting");
    case VpnState::Connected:
      return QStringLiteral("connected");
  }
  return QStringLiteral("disconnected");
}

// Posted to the stream object itself: a stream destroyed meanwhile takes its events with it.
void VpnStateStream::add(VpnState state) {
  if (_closed) return;
  QMetaObject::invokeMethod(
      this, [this, state] { emit emitted(state); }, Qt::QueuedConnection);
}

void VpnStateStream::close() {
  if (_closed) return;
  _closed = true;
  QMetaObject::invokeMethod(
      this, [this] { emit closed(); }, Qt::QueuedConnection);
}

void VpnStatsStream::add(const VpnStats& stats) {
  if (_closed) return;
  QMetaObject::invokeMethod(
      this, [this, stats] { emit emitted(stats); }, Qt::QueuedConnection);
}

void VpnStatsStream::close() {
  if (_closed) return;
  _closed = true;
  QMetaObject::invokeMethod(
      this, [this] { emit closed(); }, Qt::QueuedConnection);
}

}  // namespace zorv
