#pragma once

// The first tab: the connection state in words, the connect button, the node the next dial
// uses, the last error, live statistics and the links to the ping and diagnostics pages.

#include "app/config/server_node.h"
#include "app/engine/vpn_bridge.h"

#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <array>
#include <optional>

class QLabel;
class QPushButton;
class QFrame;
class QVBoxLayout;

namespace zorv {

class AppLocalizations;
class VpnController;
class FitLabel;

// What the home screen reads from the controller.
struct HomeInputs {
  VpnState state = VpnState::Disconnected;
  std::optional<ServerNode> selectedNode;
  bool reconnecting = false;
  bool silentReconnecting = false;
  bool failingOver = false;
  bool attemptFailed = false;
  std::optional<QString> errorCode;
  std::optional<VpnStats> lastStats;

  static HomeInputs of(const VpnController& controller);
};

// Everything the home screen shows, derived from the inputs and the catalogue (null: English).
struct HomeView {
  QString title;
  QString status;
  QString buttonLabel;
  QColor buttonColor;
  QString currentNode;  // "Current Node:  🌐 Auto (Best)"
  std::optional<QString> errorLine;
  bool showStats = false;
  std::array<QString, 4> statLabels;  // upload, download, usage, time
  std::array<QString, 4> statValues;
};

inline const QColor kBusyButtonColor{0xBD, 0xBD, 0xBD};

HomeView deriveHomeView(const HomeInputs& in, const AppLocalizations* l10n);
QString homeStatusText(const HomeInputs& in, const AppLocalizations* l10n);
QString homeNodeLine(const std::optional<ServerNode>& node, const AppLocalizations* l10n);

// One labelled value of the statistics card.
class Stat : public QWidget {
  Q_OBJECT
 public:
  explicit Stat(QWidget* parent = nullptr);
  // The object name of the value, which tests find it by.
  void setValueKey(const QString& key);
  void set(const QString& label, const QString& value);
  QString label() const;
  QString value() const;

 private:
  FitLabel* _label;
  FitLabel* _value;
};

// The two buttons that open the multi-node ping and the diagnostics pages.
class PingTestButtons : public QWidget {
  Q_OBJECT
 public:
  explicit PingTestButtons(QWidget* parent = nullptr);
  void retranslate(const AppLocalizations* l10n);
  QPushButton* pingButton() const { return _ping; }
  QPushButton* testButton() const { return _test; }

 private:
  QPushButton* _ping;
  QPushButton* _test;
  FitLabel* _pingLabel;
  FitLabel* _testLabel;
};

class HomeScreen : public QWidget {
  Q_OBJECT
 public:
  explicit HomeScreen(QWidget* parent = nullptr);

  // The view last shown, for tests.
  const HomeView& view() const { return _view; }
  // What a tap on the connect button does.
  void onConnectTapped();

 protected:
  bool event(QEvent* event) override;

 private:
  void bindController();
  void rebuild();
  void statsCard(const HomeView& view);

  QPointer<VpnController> _controller;
  HomeView _view;
  std::optional<QColor> _buttonColor;  // of the style sheet the button has
  QLabel* _title;
  QLabel* _status;
  QPushButton* _button;
  QLabel* _node;
  QWidget* _errorBox;
  QLabel* _error;
  QFrame* _card;
  std::array<Stat*, 4> _stats{};
  PingTestButtons* _pingTest;
};

}  // namespace zorv
