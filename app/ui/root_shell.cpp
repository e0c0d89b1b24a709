/*
 * Builds the app's top-level shell: a stack of the four root pages, a side navigation rail with a
 * divider for wide windows and a bottom bar for narrow ones, all kept in step with the shared root
 * tab. Picking a destination in either control only writes the root tab, and its changed signal
 * reaches onRootTab, which calls rebuild to move the stack and both controls together. After the
 * first show, a queued call starts a detached task that restores the VPN connect intent and may
 * auto-connect.
 */
#include "app/ui/root_shell.h"

#include "app/config/settings_store.h"
#include "app/ui/app_root.h"
#include "app/connection/vpn_controller.h"
#include "app/ui/home_screen.h"
#include "app/ui/l10n_text.h"
#include "app/ui/nodes_screen.h"
#include "app/ui/root_tab.h"
#include "app/ui/settings_screen.h"
#include "app/ui/speed_test_screen.h"
#include "app/ui/theme.h"
#include "app/ui/widgets/globe.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/navigation_bar.h"
#include "platform/core/async.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QPointer>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace zorv {

namespace {

// Adapts a plain icon to the page icon signature and passes the layout direction through to
// iconPixmap.
auto glyph(Icon icon) {
  return [icon](int size, const QColor& color, Qt::LayoutDirection direction) {
    return iconPixmap(icon, size, color, direction);
  };
}

// Resumes on a later turn of the event loop, after everything already posted, such as the
// states a status sync just put on the bridge's stream.
QCoro::Task<void> afterPostedEvents() {
  // The queued lambda runs only after events already posted, and resolving the deferred resumes
  // the coroutine then.
  Deferred<void> turn;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [turn]() mutable { turn.resolve(); }, Qt::QueuedConnection);
  co_await turn;
}

// Each await may outlive the shell or the controller, so both guarded pointers are checked again
// after every suspension before use.
QCoro::Task<void> connectIntentStep(QPointer<RootShell> shell) {
  if (!shell) co_return;
  QPointer<VpnController> vpn = VpnScope::maybeOf(shell);
  if (!vpn) co_return;
  co_await vpn->restoreConnectIntent();
  if (!shell || !vpn) co_return;
  SettingsStore* settings = SettingsStore::maybeInstance();
  if (!settings || !settings->autoConnect()) co_return;
  // Syncing and then waiting out posted events makes state() reflect what the sync delivered
  // rather than an earlier value.
  co_await vpn->syncStatus();
  co_await afterPostedEvents();
  if (!shell || !vpn) co_return;
  // Connects only from Disconnected; any other state leaves the connection as it is.
  if (vpn->state() == VpnState::Disconnected) detach(vpn->connectBySetting(), QStringLiteral("auto-connect"));
}

}  // namespace

// Entry order is the tab index shared by the stack, rail, bar and rootTab. The table is built
// once, but each shell calls build for fresh widgets.
const std::array<RootPage, 4>& rootPages() {
  static const std::array<RootPage, 4> pages{{
      {L10nKey::navVpn, "VPN",
       [](int size, const QColor& color, Qt::LayoutDirection) { return GlobeIcon::pixmap(size, color); },
       [] { return static_cast<QWidget*>(new HomeScreen); }},
      {L10nKey::navNodes, "Nodes", glyph(Icon::list), [] { return static_cast<QWidget*>(new NodesScreen); }},
      {L10nKey::navTest, "Test", glyph(Icon::speed),
       [] { return static_cast<QWidget*>(new SpeedTestScreen); }},
      {L10nKey::navSettings, "Settings", glyph(Icon::settings),
       [] { return static_cast<QWidget*>(new SettingsScreen(appSettingsCollaborators())); }},
  }};
  return pages;
}

// Starting from the shared root tab makes a new shell open on the current tab.
RootShell::RootShell(QWidget* parent) : QWidget(parent), _index(rootTab().value()) {
  setObjectName(QStringLiteral("root_shell"));
  _stack = new QStackedWidget(this);
  _stack->setObjectName(QStringLiteral("root_pages"));
  // Pages are added in rootPages order, so a stack index equals a tab index.
  for (const RootPage& page : rootPages()) _stack->addWidget(page.build());
  _rail = new NavigationRail(this);
  _rail->setObjectName(QStringLiteral("root_rail"));
  _divider = new QFrame(this);
  _divider->setFixedWidth(1);
  _divider->setAutoFillBackground(true);
  QPalette dividerPalette = _divider->palette();
  dividerPalette.setColor(QPalette::Window, appTheme().outlineVariant);
  _divider->setPalette(dividerPalette);
  _bar = new BottomNavigationBar(this);
  _bar->setObjectName(QStringLiteral("root_bottom_bar"));

  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addWidget(_rail);
  row->addWidget(_divider);
  row->addWidget(_stack, 1);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addLayout(row, 1);
  column->addWidget(_bar);

  connect(&rootTab(), &RootTab::changed, this, &RootShell::onRootTab);
  // Both controls only write rootTab, so any other setter of the tab moves the shell the same way.
  connect(_rail, &NavigationBase::destinationSelected, this, [](int i) { rootTab().setValue(i); });
  connect(_bar, &NavigationBase::destinationSelected, this, [](int i) { rootTab().setValue(i); });
  retranslate();
  _wide = isTablet(this);
  rebuild();
  // Reset after the constructor's own rebuild, so the count covers only later rebuilds.
  _rebuilds = 0;
}

RootShell::~RootShell() = default;

void RootShell::onRootTab(int index) {
  // Setting the current tab again returns here without a rebuild.
  if (index == _index) return;
  _index = index;
  rebuild();
}

void RootShell::rebuild() {
  ++_rebuilds;
  _stack->setCurrentIndex(_index);
  _rail->setSelectedIndex(_index);
  _bar->setSelectedIndex(_index);
  _rail->setVisible(_wide);
  _divider->setVisible(_wide);
  _bar->setVisible(!_wide);
  // The rail extends by the window's width, not this widget's.
  _rail->setExtended(window()->width() >= kExtendedRailMinWidth);
}

void RootShell::retranslate() {
  const AppLocalizations* l = AppLocalizations::of(this);
  QVector<NavDestination> destinations;
  for (const RootPage& page : rootPages())
    destinations.append(NavDestination{l10nText(l, page.label, page.fallback), page.icon});
  _rail->setDestinations(destinations);
  _bar->setDestinations(destinations);
}

void RootShell::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const bool wide = isTablet(this);
  const bool extended = window()->width() >= kExtendedRailMinWidth;
  // Rebuilds only when the layout mode or the rail's extension would change, not on every resize.
  if (wide != _wide || extended != _rail->extended()) {
    _wide = wide;
    rebuild();
  }
}

bool RootShell::event(QEvent* event) {
  // The base class handles the event first; ParentChange is included because the localizations are
  // looked up from this widget, whose ancestors just changed.
  const bool handled = QWidget::event(event);
  switch (event->type()) {
    case QEvent::ParentChange:
    case QEvent::LanguageChange:
    case QEvent::LocaleChange:
    case QEvent::LayoutDirectionChange:
      retranslate();
      break;
    default:
      break;
  }
  return handled;
}

void RootShell::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only the first show asks, and the queued call lets the intent step start after this show event
  // has finished.
  if (_firstFrameAsked) return;
  _firstFrameAsked = true;
  QMetaObject::invokeMethod(this, &RootShell::afterFirstFrame, Qt::QueuedConnection);
}

void RootShell::afterFirstFrame() {
  detach(connectIntentStep(QPointer<RootShell>(this)), QStringLiteral("shell: connect intent"));
}

}  // namespace zorv
