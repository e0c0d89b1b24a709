#pragma once

#include "app/l10n/app_localizations.h"
#include "app/ui/ping_service.h"
#include "platform/core/async.h"

#include <QList>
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

// What the diagnostics page reads from the rest of the app. Empty members take the
// production ones.
struct DiagnosticsCollaborators {
  // The id of the controller's selected node: nullopt for the automatic choice, or when the
  // page has no controller above it (by default the controller of the nearest VpnScope).
  std::function<std::optional<QString>()> selectedNodeId{};
  // The node's own probe URL (the configuration service's by default).
  std::function<std::optional<QString>(const QString& nodeId)> probeUriFor{};
  // The quality run (the shared PingService's by default).
  std::function<QCoro::Task<Diagnostics>(QUrl primary, QList<QUrl> fallbacks)> diagnose{};
};

// The page's logic: one measurement at a time, its result, the labels.
class DiagnosticsScreenState : public QObject {
  Q_OBJECT

 public:
  using Collaborators = DiagnosticsCollaborators;
  static constexpr std::int64_t kLimitMs = 20000;

  explicit DiagnosticsScreenState(Collaborators collaborators = {}, QObject* parent = nullptr);

  bool running() const { return _running; }
  // The last record; none before the first result and during a run.
  const std::optional<Diagnostics>& result() const { return _result; }

  // Starts a measurement unless one is under way.
  void _run();

  // The node's probe URL first when there is one, then the public 204 endpoint and the CDN's
  // zero-byte endpoint.
  static QList<QUrl> targetsFor(const std::optional<QString>& probeUrl);
  static QUrl connectivityCheckUrl();
  static QUrl zeroByteUrl();

  // Connectivity of a record: Good from 70, Fair from 40, else Poor.
  static L10nKey _connLabel(const Diagnostics& d);
  // Rating of a score: Excellent from 90, Good from 70, Fair from 50, else Poor.
  static L10nKey _ratingLabel(int score);

 signals:
  void changed();

 private:
  QCoro::Task<void> measure();

  Collaborators _collaborators;
  bool _running = false;
  std::optional<Diagnostics> _result;
  const PingService& _svc = pingService();
  LifeGuard _life;
};

// The diagnostics page: runs once after it is first shown, then on Run Again.
class DiagnosticsScreen : public QWidget {
  Q_OBJECT

 public:
  explicit DiagnosticsScreen(DiagnosticsCollaborators collaborators = {}, QWidget* parent = nullptr);

  DiagnosticsScreenState& state() { return *_state; }
  // Re-reads every text, e.g. after the catalogue in scope changed.
  void rebuild();

  // The English text of a label key, for when no catalogue is in scope.
  static const char* englishOf(L10nKey key);

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QWidget* _row(const QString& label, const QString& value, const char* valueKey, bool emphasised = false);

  DiagnosticsScreenState* _state;
  QVBoxLayout* _body = nullptr;
  QPointer<QWidget> _content;
  QPushButton* _runAgain = nullptr;
  QLabel* _title = nullptr;
  QPointer<LocalizationScope> _scope;
  bool _shown = false;
};

}  // namespace zorv
