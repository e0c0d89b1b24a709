/*
 * Tests for the status event stream. A listener on the library side subscribes to the event
 * channel, and the host sends each status change of its own saved tunnel configuration as a word.
 * From OS major version 13, a disconnect also carries the error text after a "|". Each test saves
 * one of our configurations and then registers the channel. listen() subscribes and appends each
 * event string to a shared list, and run advances time so that queued deliveries arrive.
 * Subscriptions are checked by counting observers of the status-change notification on the
 * process-wide default notification center. hostSide.offMain counts deliveries made outside the
 * main thread, and it must stay zero.
 */
#include "host_fixture.h"

#include <QStringList>

namespace zorv::host::test {
namespace {

using Delivery = ScriptedNetextSystem::Delivery;

class StatusStream : public HostFixture {
 protected:
  // The configuration is saved before the channel is registered, so every test starts with one of
  // our managers already present.
  void SetUp() override {
    mine = net.addSaved(ourSaved());
    registerChannel();
  }

  // Listens from the library side and collects the events.
  std::shared_ptr<EventStream> listen() {
    // The stream object is the context of the connection, so Qt drops the connection when the
    // stream is destroyed. Each event is assumed to be a string.
    auto stream = EventChannel(messenger.app(), kEventChannelName).receiveBroadcastStream();
    QObject::connect(stream.get(), &EventStream::eventReceived, stream.get(),
                     [this](const ChannelValue& v) { events.append(*v.asString()); });
    return stream;
  }

  // The default center is shared by the whole process, so this count shows any observer that was
  // left behind.
  int observers() const {
    return netext::NotificationCenter::defaultCenter().observerCount(netext::kVpnStatusDidChangeNotification);
  }

  std::shared_ptr<netext::TunnelProviderManager> mine;
  // Every event word received so far, in arrival order, across every listener this test created.
  QStringList events;
};

TEST_F(StatusStream, EachListenSendsTheCurrentStatusOnceAndKeepsOneObserver) {
  // The status is set before anyone listens, so the first event is the current status rather than
  // a change.
  net.setStatus(mine->connection(), VpnStatus::Connected, false);
  auto first = listen();
  run(10);
  EXPECT_EQ(events, QStringList{"connected"});
  EXPECT_EQ(observers(), 1);
  first->cancel();
  run(10);
  EXPECT_EQ(observers(), 0);
  // Cancelling removes the observer and also turns off the handler's listening state.
  EXPECT_FALSE(channel->statusStreamHandler->listening());

  auto second = listen();
  run(10);
  EXPECT_EQ(events, (QStringList{"connected", "connected"}));
  EXPECT_EQ(observers(), 1);
  // Listening again straight away (the engine cancels the old listener first) still keeps one.
  channel->statusStreamHandler->onListen({}, *channel->statusStreamHandler->sink);
  run(10);
  EXPECT_EQ(observers(), 1);

  net.setStatus(mine->connection(), VpnStatus::Disconnecting);
  run(10);
  EXPECT_EQ(events.last(), "disconnecting");
  EXPECT_EQ(hostSide.offMain, 0);
}

TEST_F(StatusStream, NothingSavedOrLoadFailureSendsDisconnected) {
  net.setStatus(mine->connection(), VpnStatus::Connected, false);
  // Removing the configuration leaves no tunnel, so its connection reports disconnected.
  mine->removeFromPreferences([](std::optional<NetError>) {});
  run(10);
  EXPECT_EQ(mine->connection()->status(), VpnStatus::Disconnected) << "a removed configuration has no tunnel";
  auto s = listen();
  run(10);
  EXPECT_EQ(events, QStringList{"disconnected"});
  s->cancel();
  run(10);
  net.addSaved(ourSaved());
  // The failure index is one past the current count, so the next LoadAll call fails. A failed load
  // is reported as "disconnected", not as an error.
  net.failCall(Op::LoadAll, net.callCount(Op::LoadAll) + 1, netError("denied"));
  auto t = listen();
  run(10);
  EXPECT_EQ(events, (QStringList{"disconnected", "disconnected"}));
}

// Each row sets the OS version and then drops the tunnel. Below 13 the error is left out, and from
// 13 on it is appended after a "|". The text after the first "|" is passed on untouched, even when
// it contains " | " itself, as the row for version 14 shows.
TEST_F(StatusStream, DisconnectErrorIsAttachedFromVersion13) {
  struct Case {
    int osMajor;
    std::optional<NetError> error;
    const char* event;
  };
  const Case cases[] = {
      {12, netError("The VPN server refused"), "disconnected"},
      {12, std::nullopt, "disconnected"},
      {13, netError("The VPN server refused"), "disconnected|The VPN server refused"},
      {13, std::nullopt, "disconnected"},
      {14, netError("engine: bad config | outbound 2"), "disconnected|engine: bad config | outbound 2"},
  };
  auto s = listen();
  run(10);
  for (const auto& c : cases) {
    systemInfo.version = desktop::OsVersion{c.osMajor, 0, 0};
    net.setStatus(mine->connection(), VpnStatus::Connected);
    net.dropTunnel(mine->connection(), c.error);
    // Events are cleared only after both status calls, yet both still arrive, because delivery
    // happens only during run.
    events.clear();
    run(10);
    EXPECT_EQ(events, (QStringList{"connected", c.event})) << c.osMajor;
  }
}

TEST_F(StatusStream, EventsKeepTheirOrderBehindAHeldBackDisconnect) {
  systemInfo.version = desktop::OsVersion{13, 0, 0};
  // With the error fetch held back, the disconnect cannot be sent until the fetch completes.
  net.setDelivery(Op::FetchError, Delivery::Late);  // the fetch takes a second
  auto s = listen();
  run(10);
  events.clear();
  net.dropTunnel(mine->connection(), netError("dropped"));
  net.setStatus(mine->connection(), VpnStatus::Connecting);
  net.setStatus(mine->connection(), VpnStatus::Connected);
  run(500);
  // After 500 ms the fetch has not completed, so nothing is sent. The two later changes are not
  // allowed to overtake the disconnect.
  EXPECT_TRUE(events.isEmpty()) << "later changes wait behind the held-back one";
  run(1000);
  EXPECT_EQ(events, (QStringList{"disconnected|dropped", "connecting", "connected"}));
}

TEST_F(StatusStream, OnlyOurConnectionIsForwardedAndRepeatsAreSent) {
  // This adds a tunnel provider with the legacy bundle id and an IKEv2 manager. Neither is ours,
  // so their changes must be ignored.
  auto legacyOther = net.addSaved(ManagerSnapshot::tunnelProvider(kLegacyBundleId));
  ManagerSnapshot ike;
  ike.protocol =
      netext::ProtocolSnapshot{netext::ProtocolSnapshot::Kind::IkeV2, {}, "vpn.example.net", {}, false};
  auto ikeManager = net.addSaved(ike);
  auto s = listen();
  run(10);
  events.clear();
  net.setStatus(legacyOther->connection(), VpnStatus::Connected);
  net.setStatus(ikeManager->connection(), VpnStatus::Connected);
  // A notification with no object and one with an unrelated object must also be ignored.
  netext::NotificationCenter::defaultCenter().post({netext::kVpnStatusDidChangeNotification, nullptr});
  netext::NotificationCenter::defaultCenter().post(
      {netext::kVpnStatusDidChangeNotification, std::make_shared<netext::NotificationObject>()});
  run(10);
  EXPECT_TRUE(events.isEmpty());
  net.setStatus(mine->connection(), VpnStatus::Connecting);
  // Two identical statuses in a row are both sent, so repeats are not filtered out.
  net.setStatus(mine->connection(), VpnStatus::Connecting);
  run(10);
  EXPECT_EQ(events, (QStringList{"connecting", "connecting"}));
}

TEST_F(StatusStream, NotificationsFromWorkerThreadsArriveOnTheMainThread) {
  systemInfo.version = desktop::OsVersion{13, 0, 0};
  // Calls and notifications both complete on worker threads, yet every event must still reach the
  // listener on the main thread.
  net.setDelivery(Delivery::Worker);
  net.setDelivery(Op::Notify, Delivery::Worker);
  auto s = listen();
  run(10);
  net.setStatus(mine->connection(), VpnStatus::Connected);
  run(10);
  net.dropTunnel(mine->connection(), netError("lost"));
  run(10);
  // The first event is the status our connection holds when the listener subscribes.
  EXPECT_EQ(events, (QStringList{"disconnected", "connected", "disconnected|lost"}));
  EXPECT_EQ(hostSide.offMain, 0);
}

// The system posts each change from its own thread while that status holds; the main thread
// may look only after the status has moved on, so the word must be read at the notification.
TEST_F(StatusStream, EveryChangeNotifiedFromAWorkerKeepsItsOwnWord) {
  systemInfo.version = desktop::OsVersion{13, 0, 0};
  net.setDelivery(Op::Notify, Delivery::WorkerAtChange);
  auto conn = mine->connection();
  auto s = listen();
  run(10);

  events.clear();
  net.setStatus(conn, VpnStatus::Connecting);
  // Both changes happen before any main-thread work runs, so each word must already have been
  // captured when its notification arrived.
  net.setStatus(conn, VpnStatus::Connected);
  run(10);
  EXPECT_EQ(events, (QStringList{"connecting", "connected"}));

  // An on-demand restart straight after a drop: the drop still reaches the library, with its error.
  events.clear();
  net.dropTunnel(conn, netError("server refused"));
  net.setStatus(conn, VpnStatus::Connecting);
  run(10);
  // The disconnect keeps its error even though the status has already moved on to connecting.
  EXPECT_EQ(events, (QStringList{"disconnected|server refused", "connecting"}));
  EXPECT_EQ(hostSide.offMain, 0);
}

TEST_F(StatusStream, CancelledListenerGetsNothingFromCompletionsInFlight) {
  systemInfo.version = desktop::OsVersion{13, 0, 0};
  net.setDelivery(Op::FetchError, Delivery::Late);
  auto s = listen();
  run(10);
  events.clear();
  // The error fetch for this drop is held back while the listener cancels.
  net.dropTunnel(mine->connection(), netError("x"));
  run(10);
  s->cancel();
  // 2000 ms is longer than the held-back fetch, so its completion arrives after the cancel and
  // must be dropped.
  run(2000);
  EXPECT_TRUE(events.isEmpty());
  auto t = listen();
  run(10);
  // The new listener gets only the current status, not the old disconnect with its error.
  EXPECT_EQ(events, QStringList{"disconnected"});
}

// Every raw value maps to a word. The values 0 to 5 get their own words, while 6, negative values,
// unknown values and a missing status all read as "disconnected".
TEST(StatusWords, EveryRawValueHasAWord) {
  const std::pair<int, const char*> table[] = {
      {0, "invalid"},      {1, "disconnected"},  {2, "connecting"},
      {3, "connected"},    {4, "reasserting"},   {5, "disconnecting"},
      {6, "disconnected"}, {-1, "disconnected"}, {99, "disconnected"}};
  for (const auto& [raw, word] : table) EXPECT_EQ(statusString(netext::vpnStatusFromRaw(raw)), word) << raw;
  EXPECT_EQ(statusString(std::nullopt), "disconnected");
}

}  // namespace
}  // namespace zorv::host::test
