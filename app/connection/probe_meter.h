#pragma once

// Tells the app's own probe traffic apart from the user's: the bytes our probes expect to
// receive, and the tunnel's latest byte counters.

#include <cstdint>
#include <optional>

#include <QString>

namespace zorv {

// Cumulative bytes the app's own probes expect to receive through the tunnel. Only grows;
// readers keep their own last-seen value.
class ProbeRxMeter {
 public:
  // What each probe adds before it is sent.
  static constexpr std::int64_t kHttp204Check = 350;
  static constexpr std::int64_t kDownload64KiB = 66'560;
  static constexpr std::int64_t kUploadCheck = 512;
  static constexpr std::int64_t kUdpPathCheck = 1'400;

  static ProbeRxMeter& instance();
  static void resetForTesting();

  std::int64_t bytes() const { return _bytes; }
  // Adds `n` when positive.
  void charge(std::int64_t n);

 private:
  ProbeRxMeter() = default;
  std::int64_t _bytes = 0;
};

// The tunnel's byte counters from the latest statistics sample.
class TunnelCounters {
 public:
  static TunnelCounters& instance();
  static void resetForTesting();

  std::int64_t total() const { return _total; }  // received plus sent
  std::int64_t rx() const { return _rx; }
  // Wall time of the latest sample.
  std::optional<std::int64_t> lastTick() const { return _lastTick; }
  // A sample of the current dial showed sent bytes.
  bool sawLiveUplink() const { return _sawLiveUplink; }
  // Sent bytes of the latest sample, 0 when the counters disagree.
  std::int64_t uplink() const { return _total > _rx ? _total - _rx : 0; }

  void note(std::int64_t rx, std::int64_t total);
  void forgetLiveUplink() { _sawLiveUplink = false; }

 private:
  TunnelCounters() = default;
  std::int64_t _total = 0;
  std::int64_t _rx = 0;
  std::optional<std::int64_t> _lastTick;
  bool _sawLiveUplink = false;
};

// Why a failed probe's requests may never have entered the tunnel, judged from the counters
// read before and after it; nothing when they did.
std::optional<QString> probeNeverEnteredTunnel(std::optional<std::int64_t> tickAfter,
                                               std::optional<std::int64_t> tickBefore,
                                               std::int64_t uplinkAfter, std::int64_t uplinkBefore,
                                               bool sawLiveUplink);

}  // namespace zorv
