#pragma once

#include "app/config/server_node.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/ping_service.h"
#include "platform/core/async.h"
#include "platform/core/preference_store.h"

#include <QColor>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <optional>

class QVBoxLayout;
class QPushButton;
class QLabel;

namespace zorv {

struct RemoteServer;

// One row of the multi-node ping page. `name` is also the key of its results.
struct PingTarget {
  QString name;
  QUrl uri;
  bool tls = false;  // timed by a TCP-plus-TLS handshake instead of an HTTP round trip

  friend bool operator==(const PingTarget&, const PingTarget&) = default;
};

// What the page reads from the rest of the app. Empty members take the production ones.
struct PingScreenCollaborators {
  std::function<QList<RemoteServer>()> servers{};
  std::function<std::optional<QString>(const QString& nodeId)> probeUriFor{};
  std::function<QCoro::Task<bool>()> fetch{};
  // The city name to show for a language, from the node's own localised names or the table.
  std::function<QString(const QString& city, const QString& lang, const QMap<QString, QString>& names)>
      cityName{};
  std::function<QCoro::Task<int>(QUrl uri)> pingUrl{};
  std::function<QCoro::Task<int>(QString host, int port)> tlsHandshakeRtt{};
  PreferenceStore* preferences = nullptr;
};

// The page's logic: the targets, their last results and the measuring loop.
class PingMultiNodeScreenState : public QObject {
  Q_OBJECT

 public:
  using Collaborators = PingScreenCollaborators;
  static constexpr const char* kCustomTargetsKey = "ping_custom_targets";
  static constexpr int kNodePort = 8080;
  static constexpr int kPauseSteps = 12;
  static constexpr std::int64_t kPauseStepMs = 100;

  explicit PingMultiNodeScreenState(Collaborators collaborators = {}, QObject* parent = nullptr);

  // Creation: starts the node refresh, builds the list for `localeName` and loads the user's
  // targets.
  void start(const QString& localeName);

  const QList<PingTarget>& targets() const { return _targets; }
  const QMap<QString, int>& results() const { return _results; }
  bool running() const { return _running; }
  // Whether a measuring loop is still going (it may outlive a Stop until its next check).
  bool loopAlive() const { return _loopAlive; }
  const QString& localeName() const { return _localeName; }

  QList<ServerNode> _liveNodes() const;
  static QList<PingTarget> _referenceTargets(const QString& localeName);
  QList<PingTarget> _buildTargets(const QString& localeName) const;
  static bool _isNode(const PingTarget& target);
  // The fresh list for the locale, then the user's targets from the current list.
  void rebuild(const QString& localeName);

  QCoro::Task<void> _refreshNodes();
  void _loadCustomTargets();
  QCoro::Task<void> _saveCustomTargets();
  // The second half of Add Node, once the dialog answered. True when a target was added.
  bool addTarget(const QString& nameText, const QString& hostText);
  void _toggle();

  QString _resultText(const QString& name, const AppLocalizations* l10n) const;
  QColor _resultColor(const QString& name) const;

 signals:
  void changed();

 private:
  QList<PingTarget> keptTargets(const QList<PingTarget>& fresh) const;
  QCoro::Task<void> loop();
  QCoro::Task<void> measureCycle();

  Collaborators _collaborators;
  QList<PingTarget> _targets;
  QMap<QString, int> _results;
  bool _running = false;
  bool _loopAlive = false;
  QString _localeName = QStringLiteral("en");
  const PingService& _svc = pingService();
  LifeGuard _life;
};

// The multi-node ping page.
class PingMultiNodeScreen : public QWidget {
  Q_OBJECT

 public:
  explicit PingMultiNodeScreen(PingScreenCollaborators collaborators = {}, QWidget* parent = nullptr);

  PingMultiNodeScreenState& state() { return *_state; }
  // Opens the Add Node dialog; the target is added when it closes with Add.
  void _addNode();
  void redraw();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QString currentLocaleName() const;
  void dependenciesChanged();

  PingMultiNodeScreenState* _state;
  QLabel* _title = nullptr;
  QPushButton* _startStop = nullptr;
  QPushButton* _add = nullptr;
  QVBoxLayout* _rows = nullptr;
  QPointer<LocalizationScope> _scope;
  bool _started = false;
  LifeGuard _life;
};

}  // namespace zorv
