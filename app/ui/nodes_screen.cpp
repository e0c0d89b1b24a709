/*
 * Builds the Nodes tab: the automatic choice first, then one tappable row per server, with pings
 * that background passes can overwrite. NodesScreenState holds the controller link and the
 * measured pings, builds rows from them and turns taps into controller calls. NodesScreen draws
 * those rows as NodeRowWidgets and redraws only when its state's changed signal yields different
 * rows. Passes are scheduled on first show and on each transition to Disconnected.
 */
#include "app/ui/nodes_screen.h"

#include "app/config/builtin_entries.h"
#include "app/config/builtin_tables.h"
#include "app/config/region_groups.h"
#include "app/config/remote_config_service.h"
#include "app/config/server_list.h"
#include "app/connection/planner/node_choice.h"
#include "app/connection/vpn_controller.h"
#include "app/ui/screen_text.h"
#include "app/ui/widgets/icons.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPalette>

namespace zorv {

namespace {

// A tappable row of the list.
class NodeRowWidget : public QWidget {
 public:
  // The check label keeps its 24×24 size even when empty, so titles line up across rows. The
  // automatic row's empty key becomes "node_auto".
  NodeRowWidget(const NodeRow& row, QWidget* parent, std::function<void()> onTap)
      : QWidget(parent), _onTap(std::move(onTap)) {
    setObjectName(row.key.isEmpty() ? QStringLiteral("node_auto") : row.key);
    setCursor(Qt::PointingHandCursor);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(16);
    auto* leading = new QLabel(this);
    leading->setObjectName(QStringLiteral("leading"));
    if (row.node) {
      leading->setText(row.flag);
      leading->setStyleSheet(QStringLiteral("font-size: 24px;"));
    } else {
      leading->setPixmap(iconPixmap(Icon::autoChoice, 24, QColor(0x61, 0x61, 0x61), layoutDirection()));
    }
    auto* title = new QLabel(row.title, this);
    title->setObjectName(QStringLiteral("title"));
    title->setStyleSheet(QStringLiteral("font-size: 16px;"));
    auto* check = new QLabel(this);
    check->setObjectName(QStringLiteral("check"));
    check->setFixedSize(24, 24);
    if (row.checked) check->setPixmap(iconPixmap(Icon::check, 24, primaryColor(), layoutDirection()));
    layout->addWidget(leading);
    layout->addWidget(title, 1);
    layout->addWidget(check);
  }

 protected:
  // Fires on release, only for the left button and only inside the row, so pressing and dragging
  // off a row cancels the tap.
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) _onTap();
  }

 private:
  std::function<void()> _onTap;
};

}  // namespace

NodesScreenState::NodesScreenState(QObject* parent) : QObject(parent) {}

void NodesScreenState::setController(VpnController* controller) {
  if (controller == _controller) return;
  if (_controller) disconnect(_controller, nullptr, this, nullptr);
  _controller = controller;
  if (controller)
    connect(controller, &VpnController::changed, this, [this] {
      _dependenciesChanged();
      emit changed();
    });
}

// The selection is read at call time, and the automatic row is checked when nothing is selected. A
// measured ping replaces the configured one: configured 80 and measured 35 shows "35ms".
QList<NodeRow> NodesScreenState::rows(const QString& lang) const {
  const std::optional<ServerNode> selected =
      _controller ? _controller->selectedNode() : std::optional<ServerNode>();
  QList<NodeRow> rows;
  rows.append({QString(), QString(), QString(), !selected, std::nullopt});
  for (const ServerNode& node : serverList()) {
    const int ping = _measuredPings.value(node.id, node.ping);
    rows.append({QStringLiteral("node_open_") + node.id, node.flag,
                 localizedCity(node.city, lang, node.names) + QStringLiteral(" · ") + QString::number(ping) +
                     QStringLiteral("ms"),
                 selected && selected->id == node.id, node});
  }
  return rows;
}

void NodesScreenState::tap(const NodeRow& row) {
  if (!_controller) return;
  if (row.node)
    detach(_controller->switchNode(*row.node), QStringLiteral("nodes: switch node"));
  else
    detach(_controller->selectAuto(), QStringLiteral("nodes: select auto"));
}

// Acts only when the state differs from the last one seen. _lastState starts empty, so the first
// reading counts as a change. Ticks while connected therefore do nothing, and only entering
// Disconnected schedules a pass.
void NodesScreenState::_dependenciesChanged() {
  if (!_controller) return;
  const VpnState state = _controller->state();
  if (_lastState == state) return;
  _lastState = state;
  if (state == VpnState::Disconnected) _schedulePass();
}

// Queued, so the pass begins from the event loop rather than inside the caller, such as a
// controller notification.
void NodesScreenState::_schedulePass() {
  QMetaObject::invokeMethod(
      this, [this] { detach(_measureAll(), QStringLiteral("nodes: latency pass")); }, Qt::QueuedConnection);
}

// For a "grp:" id with no addresses of its own, the group's first member is used; its members come
// from the handed-in groups, or otherwise from the configuration. An empty final list yields none.
std::optional<QStringList> NodesScreenState::_addressesFor(const QString& nodeId,
                                                           const RegionGroups* groups) {
  const RemoteConfigService& config = RemoteConfigService::instance();
  std::optional<QStringList> addresses = config.entryIpsFor(nodeId);
  if ((!addresses || addresses->isEmpty()) && nodeId.startsWith(QLatin1String("grp:"))) {
    const QStringList members = groups ? groups->membersOf(nodeId) : config.groupMembers(nodeId);
    if (!members.isEmpty()) addresses = config.entryIpsFor(members.first());
  }
  if (!addresses) addresses = builtinEntryIpsFor(nodeId);
  if (!addresses || addresses->isEmpty()) return std::nullopt;
  return addresses;
}

QCoro::Task<std::optional<int>> NodesScreenState::_tcpPing(QString address) {
  const std::optional<std::int64_t> ms = co_await _tcpPingMs(std::move(address), kPingTimeoutMs);
  if (!ms) co_return std::nullopt;
  co_return static_cast<int>(*ms);
}

// Pings only the first address of each node, one node at a time. The pass stops when the state
// object is destroyed, when the controller is gone, or once the tunnel is Connected; Connecting
// alone does not stop it. Results under kMinCredibleMs are dropped, and each accepted result
// signals at once rather than at the end.
QCoro::Task<void> NodesScreenState::_measureAll() {
  const LifeGuard::Weak alive = _life.weak();
  if (!_controller || _controller->state() != VpnState::Disconnected) co_return;
  std::optional<RegionGroups> groups;
  for (const ServerNode& node : serverList()) {
    if (!alive.alive()) co_return;
    // Worked out again only when the server list changed during the pass.
    const QList<RemoteServer>& servers = RemoteConfigService::instance().servers;
    if (!groups || !groups->builtFrom(servers)) groups.emplace(servers);
    const std::optional<QStringList> addresses = _addressesFor(node.id, &*groups);
    if (!addresses) continue;
    if (!_controller || _controller->state() == VpnState::Connected) co_return;
    const std::optional<int> ms = co_await _tcpPing(addresses->first());
    if (!alive.alive()) co_return;
    if (!ms || *ms < kMinCredibleMs) continue;
    _measuredPings.insert(node.id, *ms);
    emit changed();
  }
}

NodesScreen::NodesScreen(QWidget* parent) : QWidget(parent), _state(new NodesScreenState(this)) {
  const PageFrame frame = framePage(this, QStringLiteral("nodes_title"));
  _title = frame.title;
  _rows = addScrollingBody(frame, QStringLiteral("nodes_list"));
  _rows->setSpacing(1);  // the dividers
  _rows->addStretch(1);
  connect(_state, &NodesScreenState::changed, this, &NodesScreen::redrawIfChanged);
  redraw();
}

QString NodesScreen::languageCode() const {
  const AppLocalizations* l10n = AppLocalizations::of(this);
  return l10n ? l10n->localeName() : QStringLiteral("en");
}

QList<NodeRow> NodesScreen::currentRows() const {
  QList<NodeRow> rows = _state->rows(languageCode());
  for (NodeRow& row : rows)
    if (!row.node) row.title = screenText(this, L10nKey::nodeAutoTile, "Auto (Best)");
  return rows;
}

void NodesScreen::redrawIfChanged() {
  // The controller notifies on every statistics tick while connected; the rows change only with
  // the choice, a measured ping or the configuration.
  if (layoutDirection() == _drawnDirection && currentRows() == _drawn) return;
  redraw();
}

void NodesScreen::redraw() {
  _title->setText(screenText(this, L10nKey::navNodes, "Nodes"));
  // Later, not now: a tapped row may still be inside its own event handler.
  while (_rows->count() > 1) {
    QLayoutItem* item = _rows->takeAt(0);
    if (QWidget* row = item->widget()) {
      row->hide();
      // A row awaiting deletion loses its name and is hidden, so it cannot be found by name beside
      // its replacement.
      row->setObjectName(QString());
      row->deleteLater();
    }
    delete item;
  }
  _drawn = currentRows();
  _drawnDirection = layoutDirection();
  for (int i = 0; i < _drawn.size(); ++i) {
    const NodeRow& row = _drawn.at(i);
    // Each row captures its own copy of the NodeRow, so a tap acts on the row as drawn.
    _rows->insertWidget(i, new NodeRowWidget(row, this, [this, row] { _state->tap(row); }));
  }
}

void NodesScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Rebinding on every show lets a page moved under another controller follow it.
  _state->setController(VpnScope::maybeOf(this));
  followCatalogue(this, _scope, [this] {
    _state->_dependenciesChanged();
    redraw();
  });
  if (!_shown) {
    _shown = true;
    // The first frame's pass and the first reading's pass both run, as on a phone.
    _state->_schedulePass();
    _state->_dependenciesChanged();
  }
  redraw();
}

}  // namespace zorv
