#include "host/host_ids.h"
#include "host/approval_prompt.h"
#include "host/host_log.h"
#include "host/status_words.h"
#include "host/tunnel_channel.h"
#include "host/tunnel_finish.h"
#include "platform/desktop/main_queue.h"

#include <QStringList>

namespace zorv::host {

using netext::TunnelProviderManager;
using netext::VpnConnection;
using netext::VpnStatus;

namespace {

using FinishPtr = std::shared_ptr<TunnelChannel::Finish>;
using StatusTest = std::function<bool(VpnStatus)>;

bool isDown(VpnStatus s) {
  return s == VpnStatus::Invalid || s == VpnStatus::Disconnected;
}
bool isUp(VpnStatus s) {
  return s == VpnStatus::Connecting || s == VpnStatus::Connected || s == VpnStatus::Reasserting;
}

bool isStale(const TunnelProviderManager& m) {
  auto p = m.tunnelProtocol();
  return p && p->providerBundleIdentifier && *p->providerBundleIdentifier != kProviderBundleId;
}

// Our configuration, or a new one; an error when the load failed.
void findOrCreateManager(const TunnelProviderManager::List& list, std::optional<netext::NetError> error,
                         const std::function<void(std::shared_ptr<TunnelProviderManager>,
                                                  std::optional<netext::NetError>)>& next) {
  if (error) {
    next(nullptr, error);
    return;
  }
  auto ours = findOurConfiguration(list);
  next(ours ? ours : TunnelProviderManager::create(), std::nullopt);
}

// Reads the status now and then every 100 ms until `test` holds or the budget is spent.
void waitForStatus(StatusTest test, std::shared_ptr<VpnConnection> connection,
                   std::shared_ptr<std::int64_t> budget, std::function<void(bool)> next) {
  if (test(connection->status())) {
    next(true);
    return;
  }
  if (*budget > 0) {
    *budget -= kPollStepMs;
    zorv::clock().schedule(kPollStepMs, [test = std::move(test), connection = std::move(connection), budget,
                                         next = std::move(next)]() mutable {
      waitForStatus(std::move(test), std::move(connection), budget, std::move(next));
    });
    return;
  }
  next(false);
}

void scheduleWait(StatusTest test, std::shared_ptr<VpnConnection> connection, std::int64_t budgetMs,
                  std::function<void(bool)> next) {
  auto budget = std::make_shared<std::int64_t>(budgetMs);
  desktop::postToMain(
      [test = std::move(test), connection = std::move(connection), budget, next = std::move(next)]() mutable {
        waitForStatus(std::move(test), std::move(connection), budget, std::move(next));
      });
}

void startTunnel(int attempt, std::shared_ptr<VpnConnection> connection, QString text, FinishPtr finish) {
  if (finish->replied) return;
  netext::StartOptions options;
  options.set(QStringLiteral("configContent"), text);
  if (auto error = connection->startVpnTunnel(options)) {
    finish->fail(QStringLiteral("start_failed"), error->localizedDescription());
    return;
  }
  scheduleWait([](VpnStatus s) { return !isDown(s); }, connection, kStartWaitBudgetMs,
               [attempt, connection, text, finish](bool met) {
                 if (met) {
                   finish->succeed();
                 } else if (attempt == 0) {
                   startTunnel(1, connection, text, finish);
                 } else {
                   finish->fail(QStringLiteral("start_no_transition"),
                                QStringLiteral("session stayed disconnected after start"));
                 }
               });
}

void startWhenIdle(const std::shared_ptr<TunnelProviderManager>& manager, const QString& text,
                   FinishPtr finish) {
  auto connection = manager->connection();
  if (isDown(connection->status())) {
    startTunnel(0, connection, text, finish);
    return;
  }
  connection->stopVpnTunnel();
  scheduleWait(isDown, connection, kStopWaitBudgetMs, [connection, text, finish](bool met) {
    if (!met && isUp(connection->status())) {
      // Still running after 6 s: keep it; the saved configuration applies at its next start.
      finish->succeed();
      return;
    }
    startTunnel(0, connection, text, finish);
  });
}

std::vector<std::shared_ptr<netext::OnDemandRule>> onDemandRulesFor(bool onDemand) {
  if (!onDemand) return {};
  auto rule = std::make_shared<netext::OnDemandRuleConnect>();
  rule->interfaceTypeMatch = netext::InterfaceTypeMatch::Any;
  return {rule};
}

}  // namespace

void TunnelChannel::removeStaleConfigs(const TunnelProviderManager::List& list, Continuation next) {
  TunnelProviderManager::List stale;
  for (const auto& m : list)
    if (m && isStale(*m)) stale.push_back(m);
  if (stale.empty()) {
    if (next) desktop::postToMain(std::move(next));
    return;
  }
  auto remaining = std::make_shared<std::size_t>(stale.size());
  auto leave = [remaining, next](std::optional<netext::NetError> error) {
    if (error)
      trace(QStringLiteral("[zorvtrace] stale config removal failed: %1").arg(error->localizedDescription()));
    if (--*remaining == 0 && next) desktop::postToMain(next);
  };
  for (const auto& m : stale) {
    trace(QStringLiteral("[zorvtrace] removing stale VPN config from the other channel: %1")
              .arg(*m->tunnelProtocol()->providerBundleIdentifier));
    m->connection()->stopVpnTunnel();
    m->removeFromPreferences([leave](std::optional<netext::NetError> error) {
      desktop::postToMain([leave, error] { leave(error); });
    });
  }
}

void TunnelChannel::start(const StartRequest& request, MethodResult result) {
  trace(QStringLiteral("[zorvtrace] TunnelChannel.start() called"));
  if (startInFlight) {
    trace(QStringLiteral("[zorvtrace] start() ignored — an activation/start is already in flight"));
    result.error(QStringLiteral("start_in_flight"),
                 QStringLiteral("A connection attempt is already in progress"));
    return;
  }
  startInFlight = true;
  const std::uint64_t generation = ++_startGeneration;
  auto finish = std::make_shared<Finish>(std::move(result), this, generation);
  std::erase_if(_openStarts, [](const std::weak_ptr<Finish>& w) { return w.expired(); });
  _openStarts.push_back(finish);

  trace(QStringLiteral("[zorvtrace] DIRECT_DISTRIBUTION path — activating system extension"));
  deactivateLegacy();

  std::weak_ptr<Finish> weakFinish = finish;
  finish->watchdog.start(kActivationTimeoutMs, [weakFinish] {
    if (auto f = weakFinish.lock())
      f->fail(QStringLiteral("sysext_failed"),
              QStringLiteral(
                  "System extension not approved: the activation request did not finish within 120 s"));
  });

  auto activator = SysExtActivator::create();
  sysExtActivator = activator;
  auto weak = _guard.weak();
  activator->activate(
      [finish] {
        desktop::postToMain([finish] {
          // The system has answered; however long the user reads the alert, this start is
          // answered when it closes, not by the hung-request bound.
          finish->watchdog.cancel();
          showApprovalAlert([finish] {
            finish->fail(
                QStringLiteral("sysext_needs_approval"),
                QStringLiteral("Zorv VPN needs approval in System Settings › General › Login Items & "
                               "Extensions › Network Extensions."));
          });
        });
      },
      [this, weak, finish, request, generation](std::optional<sysext::SysExtError> error) {
        if (error) {
          trace(
              QStringLiteral("[zorvtrace] sysext activation FAILED: %1").arg(error->localizedDescription()));
          desktop::postToMain([finish, description = error->localizedDescription()] {
            finish->fail(QStringLiteral("sysext_failed"),
                         QStringLiteral("System extension not approved: ") + description);
          });
          return;
        }
        trace(QStringLiteral("[zorvtrace] sysext activated OK — starting tunnel"));
        desktop::postToMain([this, weak, finish, request, generation] {
          if (finish->replied) {
            if (weak.alive() && _startGeneration == generation) startInFlight = false;
            trace(QStringLiteral("[zorvtrace] sysext approved after the fact — awaiting a fresh Connect"));
            return;
          }
          finish->watchdog.cancel();
          if (!weak.alive()) return;
          TunnelProviderManager::loadAllFromPreferences(
              [this, weak, finish, request](TunnelProviderManager::List list,
                                            std::optional<netext::NetError> error) {
                desktop::postToMain([this, weak, finish, request, list = std::move(list), error] {
                  if (!weak.alive() || finish->replied) return;
                  findOrCreateManager(
                      list, error,
                      [&](std::shared_ptr<TunnelProviderManager> m, std::optional<netext::NetError> e) {
                        configureAndSave(std::move(m), std::move(e), finish, request);
                      });
                });
              });
        });
      });
}

void TunnelChannel::configureAndSave(std::shared_ptr<TunnelProviderManager> manager,
                                     std::optional<netext::NetError> error, std::shared_ptr<Finish> finish,
                                     const StartRequest& request) {
  if (error) {
    finish->fail(QStringLiteral("load_failed"), error->localizedDescription());
    return;
  }
  if (!manager) {
    finish->fail(QStringLiteral("load_failed"), QStringLiteral("no tunnel manager"));
    return;
  }
  const bool onDemand = request.reconnectOnDrop || request.killSwitch;
  auto protocol = std::make_shared<netext::TunnelProviderProtocol>();
  protocol->providerBundleIdentifier = kProviderBundleId;
  protocol->serverAddress = kProtocolServerAddress;
  protocol->providerConfiguration.set(QStringLiteral("configContent"), request.config);
  protocol->providerConfiguration.set(QStringLiteral("selfHeal"), request.selfHeal ? "on" : "off");
  protocol->providerConfiguration.set(QStringLiteral("onDemand"), onDemand ? "on" : "off");
  protocol->providerConfiguration.set(QStringLiteral("keepEngineAwake"),
                                      request.keepEngineAwake ? "on" : "off");
  protocol->excludeLocalNetworks = true;
  manager->protocolConfiguration = protocol;
  manager->localizedDescription = kConfigurationName;
  manager->enabled = true;
  manager->onDemandRules = onDemandRulesFor(onDemand);
  manager->onDemandEnabled = onDemand;

  auto weak = _guard.weak();
  const QString text = request.config;
  manager->saveToPreferences([this, weak, manager, finish, text](std::optional<netext::NetError> error) {
    desktop::postToMain([this, weak, manager, finish, text, error] {
      if (error) {
        finish->fail(QStringLiteral("save_failed"), error->localizedDescription());
        return;
      }
      if (finish->replied) return;
      manager->loadFromPreferences(
          [this, weak, manager, finish, text](std::optional<netext::NetError> error) {
            desktop::postToMain([this, weak, manager, finish, text, error] {
              if (error) {
                finish->fail(QStringLiteral("reload_failed"), error->localizedDescription());
                return;
              }
              if (finish->replied) return;
              desktop::postToMain([this, weak, manager] {
                if (weak.alive()) cachedManager = manager;
              });
              startWhenIdle(manager, text, finish);
            });
          });
    });
  });
}

void TunnelChannel::stop(bool keepOnDemand, MethodResult result) {
  TunnelProviderManager::loadAllFromPreferences([keepOnDemand, result](
                                                    TunnelProviderManager::List list,
                                                    std::optional<netext::NetError> error) {
    desktop::postToMain([keepOnDemand, result, list = std::move(list), error]() mutable {
      if (error) {
        result.error(QStringLiteral("load_failed"), error->localizedDescription());
        return;
      }
      auto ours = findOurConfiguration(list);
      if (!ours) {
        result.success();
        return;
      }
      if (keepOnDemand) {
        ours->connection()->stopVpnTunnel();
        result.success();
        return;
      }
      ours->onDemandRules.clear();
      ours->onDemandEnabled = false;
      ours->saveToPreferences([ours, result](std::optional<netext::NetError> first) {
        desktop::postToMain([ours, result, first]() mutable {
          if (!first) {
            ours->connection()->stopVpnTunnel();
            result.success();
            return;
          }
          ours->onDemandRules.clear();
          ours->onDemandEnabled = false;
          ours->saveToPreferences([ours, result, first](std::optional<netext::NetError> second) {
            desktop::postToMain([ours, result, first, second]() mutable {
              if (second) {
                // The tunnel stops either way, but the saved on-demand rule may bring it back.
                trace(QStringLiteral("[zorvtrace] stop: could not clear on-demand (%1; %2) — the system may "
                                     "restart the tunnel")
                          .arg(first->localizedDescription(), second->localizedDescription()));
              }
              ours->connection()->stopVpnTunnel();
              result.success();
            });
          });
        });
      });
    });
  });
}

}  // namespace zorv::host
