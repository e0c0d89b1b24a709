#pragma once

#include "platform/engine/channel_value.h"
#include "platform/engine/event_channel.h"
#include "platform/netext/notification_center.h"
#include "platform/netext/tunnel_provider_manager.h"

#include <QString>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace zorv::host {

// Serves the status event stream: the current status once per listen, then every status
// change of our connection. Events leave in the order their changes happened, even when one
// of them waits for the system's last disconnect error. The status is read where its
// notification arrives, since it may have moved on by the time the main thread looks; the
// event built there is then moved to the main thread, which owns the sink.
class VpnStatusStreamHandler : public StreamHandler,
                               public std::enable_shared_from_this<VpnStatusStreamHandler> {
 public:
  static std::shared_ptr<VpnStatusStreamHandler> create();
  ~VpnStatusStreamHandler() override;

  std::optional<ChannelError> onListen(const ChannelValue& arguments, EventSink eventSink) override;
  std::optional<ChannelError> onCancel(const ChannelValue& arguments) override;
  // Any thread.
  void statusDidChange(const netext::Notification& notification);

  bool listening() const { return sink.has_value(); }

  std::optional<EventSink> sink;

 private:
  VpnStatusStreamHandler() = default;
  struct Event {
    QString text;
    bool ready = false;
  };
  void startListening(EventSink eventSink);
  void emitInitialStatus(const netext::TunnelProviderManager::List& list, bool loadFailed);
  // What one change notification makes: the word, read where the notification arrives,
  // and the connection whose last disconnect error must be attached first, if any.
  struct Change {
    QString word;
    std::shared_ptr<netext::VpnConnection> fetchErrorFrom;
  };
  // Any thread; none when the notification is not about our connection.
  static std::optional<Change> readChange(const netext::Notification& notification);
  void forwardChange(Change change);
  std::shared_ptr<Event> enqueue(QString text, bool ready);
  void pump();
  void stopObserving();

  // Events of the current listen, oldest first; a held-back one blocks those behind it.
  std::deque<std::shared_ptr<Event>> _queue;
  std::uint64_t _listenEpoch = 0;
};

}  // namespace zorv::host
