#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <memory>
#include <optional>

#include "host/host_ids.h"
#include "host/status_words.h"
#include "host/tunnel_channel.h"
#include "platform/core/virtual_clock.h"
#include "platform/desktop/desktop_services.h"
#include "platform/desktop/main_queue.h"
#include "platform/desktop/unified_log.h"
#include "platform/engine/channel_errors.h"
#include "platform/engine/event_channel.h"
#include "platform/engine/in_process_messenger.h"
#include "platform/engine/method_channel.h"
#include "platform/netext/scripted_netext_system.h"
#include "platform/sysext/scripted_sysext_system.h"

// Readable QString values in test failures.
inline void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}

namespace zorv::host::test {

using netext::ManagerSnapshot;
using netext::NetError;
using netext::ScriptedNetextSystem;
using netext::VpnStatus;
using sysext::ScriptedSysExtSystem;
using Kind = sysext::ExtensionRequest::Kind;
using Op = ScriptedNetextSystem::Op;

// Stands between the host and the engine's pipe and notes every answer or event the host
// sends from a thread other than the main one.
class ThreadCheckingMessenger : public BinaryMessenger {
 public:
  explicit ThreadCheckingMessenger(BinaryMessenger& inner) : _inner(inner) {}
  void send(const QString& channel, const QByteArray& message, BinaryReply reply) override {
    if (!desktop::isMainThread()) ++offMain;
    _inner.send(channel, message, std::move(reply));
  }
  void setMessageHandler(const QString& channel, BinaryMessageHandler handler) override {
    if (!handler) {
      _inner.setMessageHandler(channel, {});
      return;
    }
    _inner.setMessageHandler(channel, [this, handler](const QByteArray& m, BinaryReply reply) {
      handler(m, [this, reply](std::optional<QByteArray> bytes) {
        if (!desktop::isMainThread()) ++offMain;
        reply(std::move(bytes));
      });
    });
  }
  std::atomic<int> offMain{0};

 private:
  BinaryMessenger& _inner;
};

// What the library side saw of one call.
struct Outcome {
  int answers = 0;
  std::optional<ChannelValue> value;
  std::optional<ChannelError> error;
  bool notImplemented = false;

  bool done() const { return answers > 0; }
  QString code() const { return error ? error->code : QString(); }
  QString message() const { return error ? error->message : QString(); }
};

inline NetError netError(const QString& text, int code = 5) {
  return NetError{QStringLiteral("test"), code, text};
}

inline ManagerSnapshot ourSaved() {
  ManagerSnapshot s = ManagerSnapshot::tunnelProvider(kProviderBundleId);
  s.localizedDescription = kConfigurationName;
  return s;
}

inline ChannelValue startArgs(const QString& config = QStringLiteral("{\"outbounds\":[]}")) {
  return ChannelMap{{"config", config}, {"serverAddress", "203.0.113.7:443"}};
}

class HostFixture : public ::testing::Test {
 public:
  HostFixture() {
    previousMisuse = setChannelMisuseHandler([this](const QString&) { ++misuse; });
    auto& d = desktop::services();
    d.alerts = &alerts;
    d.urls = &urls;
    d.system = &systemInfo;
    sys.scripts[Kind::Activation] = {ScriptedSysExtSystem::Event::finish()};
  }

  ~HostFixture() override {
    channel.reset();
    VirtualClock::flush();
    setChannelMisuseHandler(previousMisuse);
    desktop::services().resetForTesting();
    netext::NotificationCenter::defaultCenter().resetForTesting();
  }

  // Registers the channel; the clean-up load it starts is settled before the test goes on.
  void registerChannel() {
    channel->registerWith(hostSide);
    run(0);
  }

  std::shared_ptr<Outcome> call(const QString& method, const ChannelValue& args = {}) {
    auto out = std::make_shared<Outcome>();
    [](MethodChannel ch, QString m, ChannelValue a, std::shared_ptr<Outcome> o) -> QCoro::Task<void> {
      try {
        o->value = co_await ch.invokeMethod(m, a);
      } catch (const PlatformException& e) {
        o->error = e.error();
      } catch (const NotImplementedException&) {
        o->notImplemented = true;
      }
      ++o->answers;
    }(client, method, args, out);
    return out;
  }

  void run(std::int64_t ms) { clock.clock.advance(ms); }

  // The saved configurations of our extension.
  std::vector<ManagerSnapshot> ours() const {
    std::vector<ManagerSnapshot> out;
    for (const auto& s : net.savedSnapshots())
      if (s.protocol && s.protocol->providerBundleIdentifier == kProviderBundleId) out.push_back(s);
    return out;
  }

  ScopedVirtualClock clock;
  ScriptedNetextSystem net;
  ScriptedSysExtSystem sys;
  desktop::ScriptedAlertPresenter alerts;
  desktop::RecordingUrlOpener urls;
  desktop::FixedSystemInfo systemInfo;
  desktop::LogCapture log;
  InProcessMessenger messenger;
  ThreadCheckingMessenger hostSide{messenger.host()};
  MethodChannel client{messenger.app(), kMethodChannelName};
  std::unique_ptr<TunnelChannel> channel = std::make_unique<TunnelChannel>();
  int misuse = 0;
  ChannelMisuseHandler previousMisuse;
};

}  // namespace zorv::host::test
