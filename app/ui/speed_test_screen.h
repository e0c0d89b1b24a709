#pragma once

#include "app/config/server_node.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/rebuild_scheduler.h"
#include "app/ui/speed_gauge.h"
#include "app/ui/speed_test_controller.h"

#include <QEasingCurve>
#include <QPointer>
#include <QPushButton>
#include <QUrl>
#include <QVariantAnimation>
#include <QWidget>
#include <memory>
#include <optional>

class QLabel;

namespace zorv {

class VpnController;

// ---- what the page shows, from the controller and the connection --------------------------

enum class DialArea { noDataPanel, resultDials, liveDial };
// "nodata-panel", "result-dials", "live-dial".
QString dialAreaKey(DialArea area);
DialArea chooseDialArea(SpeedPhase phase, bool noData, bool error);

QString _phaseLabel(SpeedPhase phase, const AppLocalizations* l10n);

struct SpeedButtonState {
  QString label;
  bool enabled = false;
};
SpeedButtonState speedButtonState(bool connected, SpeedPhase phase, bool finished,
                                  const AppLocalizations* l10n);

struct SpeedCardTexts {
  QString ping, download, upload;
};
SpeedCardTexts speedCardTexts(const SpeedResult& result);

// "Test node:  " and the node's flag and city, or the automatic choice (no node).
QString speedNodeLine(const std::optional<ServerNode>& node, const AppLocalizations* l10n);

// A new engine per run: the node's probe URL races first; the automatic choice adds none.
std::shared_ptr<SpeedTestService> _resolveService(const std::optional<ServerNode>& node);

// ---- widgets --------------------------------------------------------------------------------

// Shows one child at a time. A change scales and fades the new child in over 550 ms with an
// overshooting curve while the old one shrinks and fades out linearly, both centred.
class DialSwitcher : public QWidget {
  Q_OBJECT
 public:
  explicit DialSwitcher(QWidget* parent = nullptr);
  static QEasingCurve incomingCurve();
  static constexpr int kSwitchMs = 550;

  void addChild(QWidget* child);
  void setCurrent(QWidget* child);
  QWidget* current() const { return _current; }
  QWidget* outgoing() const { return _outgoing; }
  QVariantAnimation& transition() { return _transition; }
  // Scale and opacity of each side at the transition's current time.
  double incomingLevel() const;
  double outgoingLevel() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void place(QWidget* child);
  QList<QWidget*> _children;
  QPointer<QWidget> _current;
  QPointer<QWidget> _outgoing;
  QVariantAnimation _transition;
};

// The Start button: its label shrinks to fit on one line.
class FitTextButton : public QPushButton {
  Q_OBJECT
 public:
  explicit FitTextButton(QWidget* parent = nullptr);
  // The font size the label is drawn at for the current width.
  double fittedPixelSize() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
};

// The Test tab: which node the test goes through, a dial following the run, the results and
// the Start button. Everything shown comes from the single controller at each refresh; the
// controllers' notifications are folded into at most one refresh per display frame.
class SpeedTestScreen : public QWidget {
  Q_OBJECT
 public:
  explicit SpeedTestScreen(QWidget* parent = nullptr);

  // The Start button's action: a new run unless one is under way.
  void _run();
  // Re-reads the controller, the connection and the catalogue.
  void refresh();
  // Refreshes run so far, for tests.
  int rebuilds() const { return _rebuild.rebuilds(); }

  SpeedGauge* liveDial() const { return _live; }
  SpeedGauge* downloadDial() const { return _downDial; }
  SpeedGauge* uploadDial() const { return _upDial; }
  DialSwitcher* dialArea() const { return _dials; }
  FitTextButton* startButton() const { return _start; }

 protected:
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void follow();
  bool connected() const;
  std::optional<ServerNode> selectedNode() const;

  SpeedTestController* _c;
  RebuildScheduler _rebuild;
  std::optional<DialArea> _area;
  QPointer<VpnController> _vpn;
  QPointer<LocalizationScope> _l10nScope;
  QLabel* _title;
  QLabel* _note;
  QLabel* _node;
  DialSwitcher* _dials;
  QWidget* _noData;
  QLabel* _noDataText;
  QWidget* _results;
  SpeedGauge* _downDial;
  SpeedGauge* _upDial;
  SpeedGauge* _live;
  QLabel* _cardLabels[3];
  QLabel* _cardValues[3];
  QLabel* _message;
  QWidget* _messageGap;
  FitTextButton* _start;
};

}  // namespace zorv
