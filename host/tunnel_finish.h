#pragma once

#include "host/tunnel_channel.h"

namespace zorv::host {

// The one-shot answer of a start: the first answer wins and ends the start; later ones are
// dropped. Tied to its start's generation so a late answer never ends a newer start.
struct TunnelChannel::Finish {
  Finish(MethodResult r, TunnelChannel* c, std::uint64_t gen)
      : result(std::move(r)), channel(c), channelAlive(c->_guard.weak()), generation(gen) {}

  void succeed() { answer(std::nullopt); }
  void fail(const QString& code, const QString& message) { answer(ChannelError{code, message, {}}); }

  void answer(const std::optional<ChannelError>& error) {
    if (replied) return;
    replied = true;
    watchdog.cancel();
    if (channelAlive.alive() && channel->_startGeneration == generation) channel->startInFlight = false;
    if (error)
      result.error(error->code, error->message, error->details);
    else
      result.success();
  }

  MethodResult result;
  TunnelChannel* channel;
  LifeGuard::Weak channelAlive;
  std::uint64_t generation;
  bool replied = false;
  Timer watchdog;
};

}  // namespace zorv::host
