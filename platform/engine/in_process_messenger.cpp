#include "platform/engine/in_process_messenger.h"

#include "platform/engine/channel_errors.h"

#include <QHash>
#include <QMetaObject>
#include <QThread>

namespace zorv {

class InProcessMessenger::Side : public BinaryMessenger {
 public:
  Side* peer = nullptr;
  QObject* queue = nullptr;
  std::shared_ptr<bool> open;

  void send(const QString& channel, const QByteArray& message, BinaryReply reply) override {
    Q_ASSERT_X(QThread::currentThread() == queue->thread(), "BinaryMessenger::send", "main thread only");
    if (!*open) return;
    // Posted events to one receiver keep their order, which keeps messages in order.
    Side* to = peer;
    Side* from = this;
    QMetaObject::invokeMethod(
        queue, [to, from, channel, message, reply]() { to->deliver(from, channel, message, reply); },
        Qt::QueuedConnection);
  }

  void setMessageHandler(const QString& channel, BinaryMessageHandler handler) override {
    Q_ASSERT_X(QThread::currentThread() == queue->thread(), "BinaryMessenger::setMessageHandler",
               "main thread only");
    if (handler) {
      _handlers.insert(channel, std::move(handler));
    } else {
      _handlers.remove(channel);
    }
  }

 private:
  void deliver(Side* from, const QString& channel, const QByteArray& message, const BinaryReply& reply) {
    // A copy: the handler may replace or remove itself while it runs.
    const BinaryMessageHandler handler = _handlers.value(channel);
    BinaryReply answer = from->replyTo(channel, reply);
    if (!handler) {
      answer(std::nullopt);
      return;
    }
    handler(message, std::move(answer));
  }

  // The reply handed to a handler: answered once, delivered to the sender on a later turn,
  // and dropped when the pipe is gone by then.
  BinaryReply replyTo(const QString& channel, const BinaryReply& reply) {
    auto answered = std::make_shared<bool>(false);
    return [open = open, queue = queue, channel, reply, answered](std::optional<QByteArray> bytes) {
      if (*answered) {
        reportChannelMisuse(QStringLiteral("a message on %1 was answered twice").arg(channel));
        return;
      }
      *answered = true;
      if (!reply || !*open) return;
      QMetaObject::invokeMethod(
          queue, [reply, bytes = std::move(bytes)]() { reply(bytes); }, Qt::QueuedConnection);
    };
  }

  QHash<QString, BinaryMessageHandler> _handlers;
};

InProcessMessenger::InProcessMessenger()
    : _host(std::make_unique<Side>()), _app(std::make_unique<Side>()), _queue(std::make_unique<QObject>()) {
  auto open = std::make_shared<bool>(true);
  _host->open = open;
  _app->open = open;
  _host->peer = _app.get();
  _app->peer = _host.get();
  _host->queue = _queue.get();
  _app->queue = _queue.get();
}

InProcessMessenger::~InProcessMessenger() {
  // Replies and sends from handlers torn down below must find the pipe closed.
  *_host->open = false;
}

BinaryMessenger& InProcessMessenger::host() {
  return *_host;
}
BinaryMessenger& InProcessMessenger::app() {
  return *_app;
}

}  // namespace zorv
