#pragma once

#include "platform/engine/binary_messenger.h"

#include <QObject>
#include <memory>

namespace zorv {

// The engine's message pipe inside one process: two connected sides, the host's and the App
// library's. Whatever one side sends reaches the other side's handler on a later turn of the
// event loop, as it would across the real engine. Destroying it drops what is still queued.
class InProcessMessenger {
 public:
  InProcessMessenger();
  ~InProcessMessenger();
  InProcessMessenger(const InProcessMessenger&) = delete;
  InProcessMessenger& operator=(const InProcessMessenger&) = delete;

  BinaryMessenger& host();
  BinaryMessenger& app();

 private:
  class Side;
  std::unique_ptr<Side> _host;
  std::unique_ptr<Side> _app;
  // Queued deliveries are posted to this object; it goes first, taking them with it.
  std::unique_ptr<QObject> _queue;
};

}  // namespace zorv
