#include "host/vpn_status_stream_handler.h"

#include "host/status_words.h"
#include "platform/desktop/desktop_services.h"
#include "platform/desktop/main_queue.h"

namespace zorv::host {

std::shared_ptr<VpnStatusStreamHandler> VpnStatusStreamHandler::create() {
  return std::shared_ptr<VpnStatusStreamHandler>(new VpnStatusStreamHandler());
}

VpnStatusStreamHandler::~VpnStatusStreamHandler() {
  stopObserving();
}

void VpnStatusStreamHandler::stopObserving() {
  netext::NotificationCenter::defaultCenter().removeObserver(this, netext::kVpnStatusDidChangeNotification);
}

std::optional<ChannelError> VpnStatusStreamHandler::onListen(const ChannelValue&, EventSink eventSink) {
  startListening(std::move(eventSink));
  return std::nullopt;
}

std::optional<ChannelError> VpnStatusStreamHandler::onCancel(const ChannelValue&) {
  stopObserving();
  sink.reset();
  _queue.clear();
  ++_listenEpoch;
  return std::nullopt;
}

void VpnStatusStreamHandler::startListening(EventSink eventSink) {
  sink = std::move(eventSink);
  // Events meant for an earlier listener are not handed to this one.
  _queue.clear();
  const std::uint64_t epoch = ++_listenEpoch;
  stopObserving();
  std::weak_ptr<VpnStatusStreamHandler> weak = weak_from_this();
  netext::NotificationCenter::defaultCenter().addObserver(
      this, netext::kVpnStatusDidChangeNotification, [weak](const netext::Notification& n) {
        // Off the main thread the handler is not even locked, so it is never released there.
        if (!desktop::isMainThread()) {
          auto change = readChange(n);
          if (!change) return;
          desktop::postToMain([weak, change = std::move(*change)]() mutable {
            if (auto self = weak.lock()) self->forwardChange(std::move(change));
          });
          return;
        }
        if (auto self = weak.lock()) self->statusDidChange(n);
      });
  netext::TunnelProviderManager::loadAllFromPreferences(
      [weak, epoch](netext::TunnelProviderManager::List list, std::optional<netext::NetError> error) {
        desktop::postToMain([weak, epoch, list = std::move(list), failed = error.has_value()] {
          auto self = weak.lock();
          if (!self || self->_listenEpoch != epoch) return;
          self->emitInitialStatus(list, failed);
        });
      });
}

void VpnStatusStreamHandler::emitInitialStatus(const netext::TunnelProviderManager::List& list,
                                               bool loadFailed) {
  std::optional<netext::VpnStatus> status;
  if (!loadFailed)
    if (auto ours = findOurConfiguration(list)) status = ours->connection()->status();
  if (!sink) return;
  enqueue(statusString(status), true);
  pump();
}

void VpnStatusStreamHandler::statusDidChange(const netext::Notification& notification) {
  auto change = readChange(notification);
  if (!change) return;
  if (desktop::isMainThread()) {
    forwardChange(std::move(*change));
    return;
  }
  std::weak_ptr<VpnStatusStreamHandler> weak = weak_from_this();
  desktop::postToMain([weak, change = std::move(*change)]() mutable {
    if (auto self = weak.lock()) self->forwardChange(std::move(change));
  });
}

std::optional<VpnStatusStreamHandler::Change> VpnStatusStreamHandler::readChange(
    const netext::Notification& notification) {
  auto connection = std::dynamic_pointer_cast<netext::VpnConnection>(notification.object);
  if (!connection) return std::nullopt;
  auto manager = connection->manager();
  if (!manager || !isOurConfiguration(*manager)) return std::nullopt;
  const netext::VpnStatus status = connection->status();
  Change change{statusString(status), nullptr};
  if (status == netext::VpnStatus::Disconnected && desktop::services().system->osVersion().atLeast(13))
    change.fetchErrorFrom = std::move(connection);
  return change;
}

void VpnStatusStreamHandler::forwardChange(Change change) {
  if (!sink) return;
  if (!change.fetchErrorFrom) {
    enqueue(change.word, true);
    pump();
    return;
  }
  // Held back until the error is known; later events queue behind it.
  std::weak_ptr<Event> pending = enqueue(change.word, false);
  std::weak_ptr<VpnStatusStreamHandler> weak = weak_from_this();
  change.fetchErrorFrom->fetchLastDisconnectError(
      [weak, pending, word = change.word](std::optional<netext::NetError> error) {
        desktop::postToMain([weak, pending, word, error] {
          auto self = weak.lock();
          auto event = pending.lock();
          if (!self || !event) return;  // the listen it belonged to has ended
          if (error) event->text = word + QLatin1Char('|') + error->localizedDescription();
          event->ready = true;
          self->pump();
        });
      });
}

std::shared_ptr<VpnStatusStreamHandler::Event> VpnStatusStreamHandler::enqueue(QString text, bool ready) {
  auto e = std::make_shared<Event>(Event{std::move(text), ready});
  _queue.push_back(e);
  return e;
}

void VpnStatusStreamHandler::pump() {
  while (!_queue.empty() && _queue.front()->ready) {
    auto e = _queue.front();
    _queue.pop_front();
    if (sink) {
      auto s = *sink;  // the sink may cancel the stream from inside
      s.success(ChannelValue(e->text));
    }
  }
}

}  // namespace zorv::host
