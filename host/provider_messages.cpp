#include "host/status_words.h"
#include "host/tunnel_channel.h"
#include "platform/desktop/main_queue.h"

namespace zorv::host {

using netext::TunnelProviderManager;
using netext::VpnStatus;

namespace {

bool stateAllows(const QString& word, VpnStatus s) {
  if (word == QLatin1String("stats")) return s == VpnStatus::Connected;
  return s == VpnStatus::Connecting || s == VpnStatus::Connected || s == VpnStatus::Reasserting;
}

// Sends a one-word message to the running extension; every failure answers null.
void sendProviderCommand(const std::shared_ptr<TunnelProviderManager>& manager, const QString& word,
                         MethodResult result) {
  if (!manager) {
    result.success();
    return;
  }
  auto connection = manager->connection();
  if (!stateAllows(word, connection->status())) {
    result.success();
    return;
  }
  auto session = std::dynamic_pointer_cast<netext::TunnelProviderSession>(connection);
  if (!session) {
    result.success();
    return;
  }
  const QByteArray message = word.toUtf8();
  const bool stats = word == QLatin1String("stats");
  auto error = session->sendProviderMessage(message, [stats, result](std::optional<QByteArray> reply) {
    if (stats)
      parseStatsReply(std::move(reply), result);
    else
      deliverTextReply(std::move(reply), result);
  });
  if (error) result.success();
}

}  // namespace

void TunnelChannel::resolveManager(const TunnelProviderManager::List& list,
                                   std::function<void(std::shared_ptr<TunnelProviderManager>)> next) {
  auto found = findOurConfiguration(list);
  if (found) {
    cachedManager = found;
    next(found);
    return;
  }
  next(cachedManager);
}

void TunnelChannel::handleStatus(MethodResult result) {
  auto weak = _guard.weak();
  TunnelProviderManager::loadAllFromPreferences(
      [this, weak, result](TunnelProviderManager::List list, std::optional<netext::NetError>) {
        // A failed load counts as an empty list.
        desktop::postToMain([this, weak, result, list = std::move(list)]() mutable {
          auto answer = [result](std::shared_ptr<TunnelProviderManager> m) mutable {
            std::optional<VpnStatus> status;
            if (m) status = m->connection()->status();
            result.success(statusString(status));
          };
          if (!weak.alive()) {
            answer(findOurConfiguration(list));
            return;
          }
          resolveManager(list, answer);
        });
      });
}

void TunnelChannel::handleProviderCommand(const QString& word, MethodResult result) {
  if (cachedManager) {
    sendProviderCommand(cachedManager, word, result);
    return;
  }
  auto weak = _guard.weak();
  TunnelProviderManager::loadAllFromPreferences(
      [this, weak, word, result](TunnelProviderManager::List list, std::optional<netext::NetError>) {
        desktop::postToMain([this, weak, word, result, list = std::move(list)] {
          auto send = [word, result](std::shared_ptr<TunnelProviderManager> m) {
            sendProviderCommand(m, word, result);
          };
          if (!weak.alive()) {
            send(findOurConfiguration(list));
            return;
          }
          resolveManager(list, send);
        });
      });
}

}  // namespace zorv::host
