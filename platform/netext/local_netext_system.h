#pragma once

#include "platform/core/private_file.h"
#include "platform/netext/netext_system.h"
#include "platform/netext/standin_link.h"

#include <QHash>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace zorv::netext {

// The VPN system of the running program on this machine. Saved configurations live in one
// user-only JSON file (they hold the engine text, so credentials); a tunnel is the
// zorv-tunnel-standin process, reached over a local socket in a user-only folder. The engine
// text goes only into that file and over that socket, never on a command line. The stand-in
// outlives the program, as the real extension does, and the next program finds it.
class LocalNetextSystem : public QObject, public NetextSystem {
  Q_OBJECT
 public:
  struct Options {
    QString configurationsFile;  // default: "vpn-configurations.json" in the app's data folder
    QString socketPath;          // default: standinSocketPath()
    QString standinProgram;      // default: defaultStandinProgram()
  };
  explicit LocalNetextSystem(Options options = {});
  ~LocalNetextSystem() override;

  // ZORV_TUNNEL_STANDIN, else zorv-tunnel-standin beside the running program.
  static QString defaultStandinProgram();

  const Options& options() const { return _options; }
  // True while a stand-in answers on the socket.
  bool linked() const { return _socket && _socket->state() == QLocalSocket::ConnectedState; }

  void loadAll(TunnelProviderManager::LoadAllDone done) override;
  void save(const std::shared_ptr<TunnelProviderManager>& m, TunnelProviderManager::Done done) override;
  void reload(const std::shared_ptr<TunnelProviderManager>& m, TunnelProviderManager::Done done) override;
  void remove(const std::shared_ptr<TunnelProviderManager>& m, TunnelProviderManager::Done done) override;
  std::shared_ptr<VpnConnection> makeConnection(const std::shared_ptr<TunnelProviderManager>& m) override;
  VpnStatus status(const VpnConnection& c) override;
  std::optional<NetError> startTunnel(VpnConnection& c, const StartOptions& options) override;
  void stopTunnel(VpnConnection& c) override;
  void fetchLastDisconnectError(const std::shared_ptr<VpnConnection>& c,
                                std::function<void(std::optional<NetError>)> done) override;
  std::optional<NetError> sendProviderMessage(TunnelProviderSession& s, const QByteArray& message,
                                              TunnelProviderSession::ReplyHandler reply) override;

  // How long a freshly launched stand-in may take to answer on its socket.
  static constexpr std::int64_t kLaunchWaitMs = 5000;
  static constexpr std::int64_t kConnectRetryMs = 50;

 private:
  struct Saved {
    ManagerSnapshot snapshot;
    std::shared_ptr<TunnelProviderManager> object;
  };
  void readFile();
  bool writeFile();
  Saved* findSaved(const QString& id);
  std::shared_ptr<TunnelProviderManager> objectFor(Saved& s);

  // Connects to a running stand-in, launching one when `launch` and none answers; then runs
  // `then` with true once linked, false when no stand-in could be reached in time.
  void link(bool launch, std::function<void(bool)> then);
  void tryConnect(std::int64_t deadline, bool mayLaunch, std::function<void(bool)> then);
  void onFrames();
  // False when the message cannot be taken (a field missing or of another type).
  bool onMessage(const Json& m);
  // Writes a start or stop to the linked stand-in.
  void writeCommand(const QByteArray& frame);
  void onLost();
  void setActiveStatus(VpnStatus s, std::optional<NetError> error);
  void startWith(const QString& configText);
  std::shared_ptr<VpnConnection> activeConnection();

  Options _options;
  PrivateJsonFile _file;
  int _nextId = 1;
  std::vector<Saved> _saved;
  QPointer<QLocalSocket> _socket;
  StandinFrameDecoder _decoder;
  std::weak_ptr<VpnConnection> _active;  // the connection whose tunnel the stand-in runs
  bool _stopRequested = false;
  std::map<std::weak_ptr<VpnConnection>, std::optional<NetError>, std::owner_less<>> _lastErrors;
  std::int64_t _nextMessageId = 1;
  std::map<std::int64_t, TunnelProviderSession::ReplyHandler> _pendingReplies;
  std::vector<QByteArray> _queued;  // frames waiting for the link
  // The status query sent on linking has no answer yet; a start or stop went out after it.
  bool _queryUnanswered = false;
  bool _queryStale = false;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace zorv::netext
