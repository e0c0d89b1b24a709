#pragma once

#include "app/config/server_node.h"
#include "app/engine/vpn_bridge.h"
#include "platform/core/async.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace zorv {

class LocalizationScope;
class RegionGroups;
class VpnController;

// One row of the node list: the automatic choice (no node) or a node.
struct NodeRow {
  QString key;  // "node_open_" and the node id; empty for the automatic row
  QString flag;
  QString title;
  bool checked = false;
  std::optional<ServerNode> node;

  friend bool operator==(const NodeRow&, const NodeRow&) = default;
};

// The node list's logic: the rows, the user's choice and the latency passes that replace the
// configured pings with measured ones while the tunnel is down.
class NodesScreenState : public QObject {
  Q_OBJECT

 public:
  // Faster answers than this come from something in front of the node, not the node.
  static constexpr int kMinCredibleMs = 5;
  static constexpr std::int64_t kPingTimeoutMs = 4000;

  explicit NodesScreenState(QObject* parent = nullptr);

  // The controller above the page, or null; its notifications count as dependency changes.
  void setController(VpnController* controller);
  VpnController* controller() const { return _controller; }

  // Row 0 is the automatic choice, then one row per node of a fresh serverList, titled in `lang`.
  QList<NodeRow> rows(const QString& lang) const;
  // A tap on a row of rows(); does nothing without a controller.
  void tap(const NodeRow& row);

  // Reads the controller's state; a change to disconnected schedules a pass.
  void _dependenciesChanged();
  // Runs a pass once the event loop has drawn the next frame.
  void _schedulePass();
  QCoro::Task<void> _measureAll();
  // The faster of two connects to address:443, or none when neither connected.
  static QCoro::Task<std::optional<int>> _tcpPing(QString address);
  // The node's own entry addresses, a group's first member's, else the built-in ones. A pass
  // over many rows hands in the groups of the current server list.
  static std::optional<QStringList> _addressesFor(const QString& nodeId,
                                                  const RegionGroups* groups = nullptr);

  QMap<QString, int> _measuredPings;
  std::optional<VpnState> _lastState;

 signals:
  // The rows may differ: rebuild.
  void changed();

 private:
  QPointer<VpnController> _controller;
  LifeGuard _life;
};

// The Nodes tab: a title and the rows of NodesScreenState.
class NodesScreen : public QWidget {
  Q_OBJECT

 public:
  explicit NodesScreen(QWidget* parent = nullptr);

  NodesScreenState& state() { return *_state; }
  // Builds the rows anew.
  void redraw();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QString languageCode() const;
  QList<NodeRow> currentRows() const;
  // Redraws when the rows differ from the ones shown.
  void redrawIfChanged();

  NodesScreenState* _state;
  QList<NodeRow> _drawn;
  Qt::LayoutDirection _drawnDirection = Qt::LeftToRight;
  QLabel* _title;
  QVBoxLayout* _rows;
  QPointer<LocalizationScope> _scope;
  bool _shown = false;
};

}  // namespace zorv
