#include "platform/engine/channel_errors.h"

#include <QDebug>
#include <ostream>

namespace zorv {

namespace {

ChannelMisuseHandler& misuseHandler() {
  static ChannelMisuseHandler handler;
  return handler;
}

std::string describe(const ChannelError& e) {
  QString text = QStringLiteral("PlatformException(%1").arg(e.code);
  if (!e.message.isEmpty()) text += QStringLiteral(", ") + e.message;
  if (!e.details.isNull()) text += QStringLiteral(", ") + e.details.debugString();
  return (text + u')').toStdString();
}

}  // namespace

void PrintTo(const ChannelError& error, std::ostream* out) {
  *out << describe(error);
}

PlatformException::PlatformException(ChannelError error)
    : std::runtime_error(describe(error)), _error(std::move(error)) {}

NotImplementedException::NotImplementedException(const QString& channel, const QString& method)
    : std::runtime_error(
          QStringLiteral("no implementation for method %1 on channel %2").arg(method, channel).toStdString()),
      _channel(channel),
      _method(method) {}

ChannelMisuseHandler setChannelMisuseHandler(ChannelMisuseHandler handler) {
  std::swap(misuseHandler(), handler);
  return handler;
}

void reportChannelMisuse(const QString& what) {
  if (misuseHandler()) {
    misuseHandler()(what);
    return;
  }
#ifndef NDEBUG
  qFatal("channel misuse: %s", qPrintable(what));
#else
  qCritical().noquote() << "channel misuse:" << what;
#endif
}

}  // namespace zorv
