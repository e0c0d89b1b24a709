/*
 * Turns a snapshot of the VPN controller into the home tab's texts, colours and visibility, and
 * keeps the widgets in step with it. HomeInputs::of copies the controller's readings.
 * deriveHomeView maps them, using the catalogue or English when none is in scope, to a HomeView,
 * and HomeScreen::rebuild writes that view into the labels, the connect button, the error box and
 * the Stat cells of the statistics card. HomeScreen finds its controller through the widget tree
 * and rebuilds on each controller change and on language, locale or direction events. A connect
 * tap toggles the controller and, when starting from idle, also starts a configuration fetch.
 */
#include "app/ui/home_screen.h"

#include "app/config/builtin_tables.h"
#include "app/config/remote_config_fetch.h"
#include "app/connection/vpn_controller.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/diagnostics_screen.h"
#include "app/ui/format.h"
#include "app/ui/l10n_text.h"
#include "app/ui/ping_multi_node_screen.h"
#include "app/ui/start_gate.h"
#include "app/ui/theme.h"
#include "app/ui/widgets/adaptive_page_width.h"
#include "app/ui/widgets/fit_label.h"
#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/scroll_bars.h"
#include "app/ui/widgets/telegram_links.h"
#include "platform/core/async.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace zorv {

namespace {

// Width cap for the home column, handed to AdaptivePageWidth in the constructor.
constexpr double kHomeMaxWidth = 480;

// Disconnected leaves the switch, so a value outside the three cases also reads as disconnected.
QString stateText(VpnState state, const AppLocalizations* l) {
  switch (state) {
    case VpnState::Connected:
      return l10nText(l, L10nKey::statusConnected, "Connected");
    case VpnState::Connecting:
      return l10nText(l, L10nKey::statusConnecting, "Connecting…");
    case VpnState::Disconnected:
      break;
  }
  return l10nText(l, L10nKey::statusDisconnected, "Disconnected");
}

QString connectionFailed(const AppLocalizations* l) {
  return l10nText(l, L10nKey::errConnectionFailed, "Couldn't connect. Please try again.");
}

// Weight is taken as int so that the default and QFont::Weight constants both fit; the base font
// is copied, not changed.
QFont sized(const QFont& base, int pixelSize, int weight = QFont::Normal) {
  QFont f = base;
  f.setPixelSize(pixelSize);
  f.setWeight(static_cast<QFont::Weight>(weight));
  return f;
}

QColor blackAt(int alpha) {
  return QColor(0, 0, 0, alpha);
}

// Both roles are set so that the colour holds whether the widget paints as a label or as a button.
void setTextColor(QWidget* w, const QColor& color) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, color);
  p.setColor(QPalette::ButtonText, color);
  w->setPalette(p);
}

// %1 is the fill, %2 the corner radius and %3 the vertical padding, with fixed 12px sides. The
// disabled fill is the same colour at alpha 150, written as #AARRGGBB, so a disabled button is a
// faded copy of the enabled one.
QString filledButtonStyle(const QColor& color, int radius, int verticalPadding) {
  return QStringLiteral(
             "QPushButton { background-color: %1; color: white; border: none; border-radius: %2px;"
             " padding: %3px 12px; }"
             "QPushButton:disabled { background-color: %4; }")
      .arg(color.name(), QString::number(radius), QString::number(verticalPadding),
           QColor(color.red(), color.green(), color.blue(), 150).name(QColor::HexArgb));
}

}  // namespace

// Aggregate initialization follows the field order of HomeInputs, so adding or reordering a field
// means changing this list too.
HomeInputs HomeInputs::of(const VpnController& c) {
  return HomeInputs{c.state(),       c.selectedNode(),  c.reconnecting(), c.silentReconnecting(),
                    c.failingOver(), c.attemptFailed(), c.errorCode(),    c.lastStats()};
}

// Picks the status by priority: a failed attempt while still Connected shows the failure; a
// failover during a dial or any reconnect shows the bypass text; a plain reconnect shows
// Connecting; otherwise the state's own text. For example, Connecting with failingOver set gives
// the bypass text, while Connected with failingOver but neither reconnect flag falls through to
// Connected.
QString homeStatusText(const HomeInputs& in, const AppLocalizations* l) {
  if (in.attemptFailed && in.state == VpnState::Connected) return connectionFailed(l);
  if (in.failingOver && (in.state == VpnState::Connecting || in.silentReconnecting || in.reconnecting))
    return l10nText(l, L10nKey::statusBypassingBlock, "Bypassing censorship…");
  if (in.reconnecting) return l10nText(l, L10nKey::statusConnecting, "Connecting…");
  return stateText(in.state, l);
}

// With no catalogue, the city is looked up for "en". For example, a node with ping 42 ends in "·
// 42ms"; this is the configured ping, not a measured one.
QString homeNodeLine(const std::optional<ServerNode>& node, const AppLocalizations* l) {
  if (!node) return l10nText(l, L10nKey::nodeAuto, "🌐 Auto (Best)");
  const QString lang = l ? l->localeName() : QStringLiteral("en");
  return node->flag + QLatin1Char(' ') + localizedCity(node->city, lang, node->names) +
         QStringLiteral(" · ") + QString::number(node->ping) + QStringLiteral("ms");
}

HomeView deriveHomeView(const HomeInputs& in, const AppLocalizations* l) {
  HomeView v;
  v.title = l10nText(l, L10nKey::appTitle, "Zorv VPN");
  v.status = homeStatusText(in, l);
  // Connected and Connecting share the busy colour; only Disconnected gets the brand colour.
  const bool busy = in.state == VpnState::Connected || in.state == VpnState::Connecting;
  v.buttonColor = busy ? kBusyButtonColor : kBrandColor;
  switch (in.state) {
    case VpnState::Connected:
      v.buttonLabel = l10nText(l, L10nKey::btnDisconnect, "Disconnect");
      break;
    case VpnState::Connecting:
      v.buttonLabel = l10nText(l, L10nKey::btnStop, "Stop");
      break;
    case VpnState::Disconnected:
      v.buttonLabel = l10nText(l, L10nKey::btnConnect, "Connect");
      break;
  }
  v.currentNode = l10nText(l, L10nKey::homeCurrentNode, "Current Node") + QStringLiteral(":  ") +
                  homeNodeLine(in.selectedNode, l);
  // The error line needs both a failed attempt or a down tunnel and a non-empty code, so a code
  // left over while connecting or healthily connected stays hidden. Only "reinstall_required" has
  // its own text; any other code shows the generic failure.
  if ((in.attemptFailed || in.state == VpnState::Disconnected) && in.errorCode && !in.errorCode->isEmpty()) {
    const QString reason =
        *in.errorCode == QLatin1String("reinstall_required")
            ? l10nText(l, L10nKey::errReinstallRequired,
                       "Zorv VPN's tunnel service isn't installed correctly. Please reinstall the app.")
            : connectionFailed(l);
    v.errorLine = QStringLiteral("⚠️ ") + reason;
  }
  // A failed attempt hides the card even though the state still reads Connected.
  v.showStats = in.state == VpnState::Connected && !in.attemptFailed;
  v.statLabels = {l10nText(l, L10nKey::statUpload, "Upload"), l10nText(l, L10nKey::statDownload, "Download"),
                  l10nText(l, L10nKey::statUsage, "Usage"), l10nText(l, L10nKey::statTime, "Time")};
  // Without a reading, the cells show dash placeholders and a zero duration. Both arrays always
  // hold four entries in the order upload, download, usage, time, matching the card's Stat
  // widgets.
  if (in.lastStats) {
    v.statValues = {formatSpeed(in.lastStats->txRate), formatSpeed(in.lastStats->rxRate),
                    formatBytes(in.lastStats->totalBytes), in.lastStats->duration};
  } else {
    v.statValues = {QStringLiteral("— KB/s"), QStringLiteral("— KB/s"), QStringLiteral("— MB"),
                    QStringLiteral("00:00:00")};
  }
  return v;
}

// ---- Stat -------------------------------------------------------------------------------------

Stat::Stat(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  _label = new FitLabel({}, this);
  _label->setFont(sized(font(), 12));
  setTextColor(_label, blackAt(110));
  _value = new FitLabel({}, this);
  QFont valueFont = font();
  valueFont.setWeight(QFont::DemiBold);
  _value->setFont(valueFont);
  column->addWidget(_label);
  column->addWidget(_value);
}

void Stat::setValueKey(const QString& key) {
  _value->setObjectName(key);
}

void Stat::set(const QString& label, const QString& value) {
  _label->setText(label);
  _value->setText(value);
}

QString Stat::label() const {
  return _label->text();
}

QString Stat::value() const {
  return _value->text();
}

// ---- PingTestButtons --------------------------------------------------------------------------

namespace {

// The button's face is a layout of icon and FitLabel instead of the button's own text. The label
// is handed back through labelOut so that retranslate can set it later. The minimum height is the
// 20px icon plus 16px padding above and below, 52px. Both children let mouse events through, so a
// click anywhere reaches the button.
QPushButton* iconButton(QWidget* parent, const QString& key, Icon icon, FitLabel** labelOut) {
  auto* button = new QPushButton(parent);
  button->setObjectName(key);
  button->setStyleSheet(filledButtonStyle(kBrandColor, 14, 16));
  button->setMinimumHeight(20 + 2 * 16);
  auto* row = new QHBoxLayout(button);
  row->setContentsMargins(12, 16, 12, 16);
  row->setSpacing(8);
  auto* glyph = new QLabel(button);
  glyph->setObjectName(key + QStringLiteral("_icon"));
  glyph->setPixmap(iconPixmap(icon, 20, Qt::white, parent->layoutDirection()));
  glyph->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* label = new FitLabel({}, button);
  label->setFont(sized(button->font(), 16));
  setTextColor(label, Qt::white);
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addStretch();
  row->addWidget(glyph);
  row->addWidget(label, 1);
  row->addStretch();
  *labelOut = label;
  return button;
}

}  // namespace

// Two equal-width buttons. Each click pushes a new page onto the MacGuard found above this widget,
// and does nothing when there is none.
PingTestButtons::PingTestButtons(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  _ping = iconButton(this, QStringLiteral("home_ping_btn"), Icon::networkPing, &_pingLabel);
  _test = iconButton(this, QStringLiteral("home_test_btn"), Icon::troubleshoot, &_testLabel);
  connect(_ping, &QPushButton::clicked, this, [this] {
    if (MacGuard* navigator = MacGuard::of(this)) navigator->push(new PingMultiNodeScreen);
  });
  connect(_test, &QPushButton::clicked, this, [this] {
    if (MacGuard* navigator = MacGuard::of(this)) navigator->push(new DiagnosticsScreen);
  });
  row->addWidget(_ping, 1);
  row->addWidget(_test, 1);
}

void PingTestButtons::retranslate(const AppLocalizations* l) {
  _pingLabel->setText(l10nText(l, L10nKey::btnPing, "Ping"));
  _testLabel->setText(l10nText(l, L10nKey::diagTitle, "Diagnostics"));
}

// ---- HomeScreen -------------------------------------------------------------------------------

HomeScreen::HomeScreen(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("home_screen"));
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("home_content"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(20, 0, 20, 0);
  column->setSpacing(0);

  _title = new QLabel(content);
  _title->setObjectName(QStringLiteral("home_title"));
  _title->setAlignment(Qt::AlignCenter);
  _title->setFont(sized(font(), 17, QFont::DemiBold));
  _status = new QLabel(content);
  _status->setObjectName(QStringLiteral("home_status"));
  _status->setAlignment(Qt::AlignCenter);
  _status->setWordWrap(true);
  _status->setFont(sized(font(), 16, QFont::DemiBold));
  _button = new QPushButton(content);
  _button->setObjectName(QStringLiteral("home_connect_btn"));
  _button->setFixedHeight(56);
  _button->setFont(sized(font(), 18));
  _button->setCursor(Qt::PointingHandCursor);
  connect(_button, &QPushButton::clicked, this, &HomeScreen::onConnectTapped);
  _node = new QLabel(content);
  _node->setObjectName(QStringLiteral("home_current_node"));
  _node->setAlignment(Qt::AlignCenter);
  _node->setWordWrap(true);
  setTextColor(_node, blackAt(138));

  // The label sits in its own box so that the box's top margin disappears along with the text when
  // rebuild hides the box.
  _errorBox = new QWidget(content);
  auto* errorColumn = new QVBoxLayout(_errorBox);
  errorColumn->setContentsMargins(8, 12, 8, 0);
  _error = new QLabel(_errorBox);
  _error->setObjectName(QStringLiteral("vpn_last_error"));
  _error->setAlignment(Qt::AlignCenter);
  _error->setWordWrap(true);
  _error->setFont(sized(font(), 12));
  setTextColor(_error, kBrandColor);
  errorColumn->addWidget(_error);

  _card = new QFrame(content);
  _card->setObjectName(QStringLiteral("home_stats_card"));
  _card->setStyleSheet(QStringLiteral("#home_stats_card { background: white; border-radius: 16px; }"));
  auto* cardRow = new QHBoxLayout(_card);
  cardRow->setContentsMargins(12, 18, 12, 18);
  cardRow->setSpacing(0);
  // Object names for the value labels. Their order must match HomeView's statLabels and
  // statValues, and their count must match _stats.
  const char* statKeys[] = {"home_stat_upload", "home_stat_download", "home_stat_usage", "home_stat_time"};
  for (std::size_t i = 0; i < _stats.size(); ++i) {
    _stats[i] = new Stat(_card);
    _stats[i]->setValueKey(QLatin1String(statKeys[i]));
    cardRow->addWidget(_stats[i], 1);
  }
  _pingTest = new PingTestButtons(content);

  // Fixed gaps between items. The stretch before the link pushes the link to the bottom when the
  // page is taller than the content.
  column->addSpacing(8);
  column->addWidget(_title);
  column->addSpacing(48);
  column->addWidget(_status);
  column->addSpacing(20);
  column->addWidget(_button);
  column->addSpacing(12);
  column->addWidget(_node);
  column->addWidget(_errorBox);
  column->addSpacing(24);
  column->addWidget(_card);
  column->addSpacing(16);
  column->addWidget(_pingTest);
  column->addStretch(1);
  column->addWidget(new TelegramHomeLink(content), 0, Qt::AlignHCenter);
  column->addSpacing(8);

  // The content resizes with the viewport and never scrolls sideways. Viewport and content skip
  // background fill, so the page background shows through.
  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("home_scroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  useThinScrollBars(scroll);
  scroll->viewport()->setAutoFillBackground(false);
  content->setAutoFillBackground(false);
  scroll->setWidget(content);

  auto* limiter = new AdaptivePageWidth(scroll, kHomeMaxWidth, this);
  limiter->setObjectName(QStringLiteral("home_page_width"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(limiter);
  // rebuild first tries to find a controller; if none is above the widget yet, it shows the
  // defaults of HomeInputs.
  rebuild();
}

// QWidget handles the event first. A parent change can place the screen under a different
// controller, so it rebinds before rebuilding; language, locale and direction changes only need
// the texts and layout redone.
bool HomeScreen::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  switch (event->type()) {
    case QEvent::ParentChange:
      bindController();
      rebuild();
      break;
    case QEvent::LanguageChange:
    case QEvent::LocaleChange:
    case QEvent::LayoutDirectionChange:
      rebuild();
      break;
    default:
      break;
  }
  return handled;
}

// An unchanged lookup returns early, so changed is never connected twice. All old connections to
// this screen are dropped before the new one is wired, and a null lookup leaves the screen
// unbound.
void HomeScreen::bindController() {
  VpnController* controller = VpnScope::maybeOf(this);
  if (controller == _controller) return;
  if (_controller) disconnect(_controller, nullptr, this, nullptr);
  _controller = controller;
  if (_controller) connect(_controller, &VpnController::changed, this, &HomeScreen::rebuild);
}

void HomeScreen::rebuild() {
  // _controller is a QPointer, so it becomes null when the controller is destroyed; each rebuild
  // then tries the lookup again, and without a controller it shows disconnected with no node.
  if (!_controller) bindController();
  const HomeInputs in = _controller ? HomeInputs::of(*_controller) : HomeInputs{};
  const AppLocalizations* l = AppLocalizations::of(this);
  _view = deriveHomeView(in, l);
  // The controller notifies on every statistics tick. Texts and visibility that stay the same
  // cost nothing; a style sheet, even an equal one, restyles the button and relays out the page.
  _title->setText(_view.title);
  _status->setText(_view.status);
  _button->setText(_view.buttonLabel);
  // _buttonColor starts empty, so the first rebuild always sets the sheet; after that, only a
  // switch between the busy and brand colours restyles. Radius 28 is half the fixed 56px height,
  // which gives the button fully rounded ends.
  if (_buttonColor != _view.buttonColor) {
    _buttonColor = _view.buttonColor;
    _button->setStyleSheet(filledButtonStyle(_view.buttonColor, 28, 0));
  }
  _node->setText(_view.currentNode);
  _errorBox->setVisible(_view.errorLine.has_value());
  _error->setText(_view.errorLine.value_or(QString()));
  statsCard(_view);
  _pingTest->retranslate(l);
}

// Values are written even while the card is hidden, so they are already current when it appears.
void HomeScreen::statsCard(const HomeView& view) {
  _card->setVisible(view.showStats);
  for (std::size_t i = 0; i < _stats.size(); ++i) _stats[i]->set(view.statLabels[i], view.statValues[i]);
}

// The state is read before toggling. From Disconnected, a configuration fetch is detached first,
// and then the toggle; neither is awaited here.
void HomeScreen::onConnectTapped() {
  if (!_controller) bindController();
  if (!_controller) return;
  const VpnState state = _controller->state();
  if (state != VpnState::Connected && state != VpnState::Connecting)
    detach(RemoteConfigFetch::instance().fetch(), QStringLiteral("home: background configuration fetch"));
  detach(_controller->toggle(), QStringLiteral("home: toggle"));
}

}  // namespace zorv
