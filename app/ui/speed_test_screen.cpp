/*
 * Builds the Speed Test page from the shared SpeedTestController. Free functions decide which dial
 * area shows, the button's label and state, the result card texts, the node line and which test
 * service to use. DialSwitcher moves between the no-data panel, the two result dials and the live
 * dial by scaling and fading snapshots of them. The page listens to the controller, the
 * VpnController found above it and the catalogue. Each change asks _rebuild for refresh(), which
 * rewrites every text and value.
 */
#include "app/ui/speed_test_screen.h"

#include "app/config/builtin_tables.h"
#include "app/config/remote_config_service.h"
#include "app/connection/vpn_controller.h"
#include "app/ui/l10n_text.h"
#include "app/ui/screen_text.h"
#include "app/ui/speed_test_service.h"
#include "app/ui/widgets/app_style.h"
#include "app/ui/widgets/icons.h"
#include "platform/core/async.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QStyleOptionButton>
#include <QVBoxLayout>
#include <algorithm>

namespace zorv {

namespace {

const QColor kCardLabel(0, 0, 0, 115);
const QColor kCardBackground(0xF5, 0xF5, 0xF5);
// The live dial is 220 px; the result dials are 150 px each with a 16 px gap, so the full result
// row is 316 px wide.
constexpr double kLiveDialSide = 220;
constexpr double kResultDialSide = 150;
constexpr int kResultDialGap = 16;

// Labels wrap words, and their colour is set through a stylesheet.
QLabel* makeLabel(QWidget* parent, int pixelSize, int weight, const QColor& color, Qt::Alignment align) {
  auto* l = new QLabel(parent);
  QFont f = l->font();
  f.setPixelSize(pixelSize);
  f.setWeight(static_cast<QFont::Weight>(weight));
  l->setFont(f);
  l->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(color)));
  l->setAlignment(align);
  l->setWordWrap(true);
  return l;
}

// The two result dials side by side, made smaller when the row is too narrow for both.
class ResultDials : public QWidget {
 public:
  // Both dials are reparented here, so this row owns them.
  ResultDials(SpeedGauge* down, SpeedGauge* up, QWidget* parent) : QWidget(parent), _down(down), _up(up) {
    _down->setParent(this);
    _up->setParent(this);
  }
  QSize sizeHint() const override {
    const int side = static_cast<int>(kResultDialSide);
    return {2 * side + kResultDialGap, side};
  }
  // The zero minimum width lets the row shrink; resizeEvent then shrinks the dials.
  QSize minimumSizeHint() const override { return {0, static_cast<int>(kResultDialSide)}; }

 protected:
  void resizeEvent(QResizeEvent*) override {
    // Each dial gets half of what is left after the gap, kept within 1..150: a 250-wide row gives
    // sides of 117.
    const double side = std::clamp((width() - kResultDialGap) / 2.0, 1.0, kResultDialSide);
    _down->setSide(side);
    _up->setSide(side);
    const int s = static_cast<int>(side);
    // The integer side keeps the pair centred horizontally and vertically.
    const int left = (width() - (2 * s + kResultDialGap)) / 2;
    const int top = (height() - s) / 2;
    // In right-to-left layouts upload sits on the left, so download comes first in reading order.
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    (rtl ? _up : _down)->move(left, top);
    (rtl ? _down : _up)->move(left + s + kResultDialGap, top);
  }

 private:
  SpeedGauge* _down;
  SpeedGauge* _up;
};

}  // namespace

// ---- page description ------------------------------------------------------------------------

QString dialAreaKey(DialArea area) {
  switch (area) {
    case DialArea::noDataPanel:
      return QStringLiteral("nodata-panel");
    case DialArea::resultDials:
      return QStringLiteral("result-dials");
    case DialArea::liveDial:
      return QStringLiteral("live-dial");
  }
  return {};
}

DialArea chooseDialArea(SpeedPhase phase, bool noData, bool error) {
  // Error takes priority: a finished run with an error shows the live dial, not the result or
  // no-data panel.
  if (phase == SpeedPhase::done && noData && !error) return DialArea::noDataPanel;
  if (phase == SpeedPhase::done && !noData && !error) return DialArea::resultDials;
  return DialArea::liveDial;
}

QString _phaseLabel(SpeedPhase phase, const AppLocalizations* l10n) {
  switch (phase) {
    case SpeedPhase::idle:
      return l10nText(l10n, L10nKey::speedReady, "Ready");
    case SpeedPhase::ping:
      return l10nText(l10n, L10nKey::speedPinging, "Pinging…");
    case SpeedPhase::download:
      return l10nText(l10n, L10nKey::statDownload, "Download");
    case SpeedPhase::upload:
      return l10nText(l10n, L10nKey::statUpload, "Upload");
    case SpeedPhase::done:
      return l10nText(l10n, L10nKey::speedDone, "Done");
  }
  return {};
}

SpeedButtonState speedButtonState(bool connected, SpeedPhase phase, bool finished,
                                  const AppLocalizations* l10n) {
  // The running phases are the same three that SpeedTestController::running() checks.
  const bool running =
      phase == SpeedPhase::ping || phase == SpeedPhase::download || phase == SpeedPhase::upload;
  SpeedButtonState s;
  // Label priority: not connected, then running, then finished (Restart), else Start. The button
  // is enabled only when connected and idle or done.
  s.enabled = connected && !running;
  if (!connected)
    s.label = l10nText(l10n, L10nKey::speedConnectFirst, "Connect first");
  else if (running)
    s.label = l10nText(l10n, L10nKey::speedTesting, "Testing…");
  else if (finished)
    s.label = l10nText(l10n, L10nKey::btnRestart, "Restart");
  else
    s.label = l10nText(l10n, L10nKey::btnStart, "Start");
  return s;
}

SpeedCardTexts speedCardTexts(const SpeedResult& r) {
  const QString none = QStringLiteral("—");
  // Zero and the -1 of a timeout both show a dash; 42.37 shows "42.4 Mbps".
  auto rate = [&](double v) { return v > 0 ? QString::number(v, 'f', 1) + QStringLiteral(" Mbps") : none; };
  return {r.pingMs >= 0 ? QString::number(r.pingMs) + QStringLiteral(" ms") : none, rate(r.downloadMbps),
          rate(r.uploadMbps)};
}

QString speedNodeLine(const std::optional<ServerNode>& node, const AppLocalizations* l10n) {
  const QString head = l10nText(l10n, L10nKey::speedTestNodeLabel, "Test node") + QStringLiteral(":  ");
  if (!node) return head + l10nText(l10n, L10nKey::nodeAuto, "🌐 Auto (Best)");
  // Without localizations, city names use "en".
  const QString lang = l10n ? l10n->localeName() : QStringLiteral("en");
  return head + node->flag + QLatin1Char(' ') + localizedCity(node->city, lang, node->names);
}

std::shared_ptr<SpeedTestService> _resolveService(const std::optional<ServerNode>& node) {
  std::optional<QUrl> first;
  if (node) {
    // A probe address is passed only when the remote config has one for the chosen node; otherwise
    // the service gets none.
    if (const auto probe = RemoteConfigService::instance().probeUriFor(node->id)) first = QUrl(*probe);
  }
  return std::make_shared<HttpSpeedTestService>(first);
}

// ---- dial switcher ----------------------------------------------------------------------------

DialSwitcher::DialSwitcher(QWidget* parent) : QWidget(parent) {
  // The transition runs 0→1 over kSwitchMs, and each step repaints the switcher.
  _transition.setDuration(kSwitchMs);
  _transition.setStartValue(0.0);
  _transition.setEndValue(1.0);
  connect(&_transition, &QVariantAnimation::valueChanged, this, [this] { update(); });
  // When the transition ends, the outgoing child is forgotten and the current one shows as a real
  // widget again; during the transition both exist only as painted snapshots.
  connect(&_transition, &QVariantAnimation::finished, this, [this] {
    _outgoing = nullptr;
    if (_current) _current->show();
    update();
  });
}

QEasingCurve DialSwitcher::incomingCurve() {
  QEasingCurve curve(QEasingCurve::BezierSpline);
  // The second control point's y of 1.275 makes the incoming child overshoot full size before
  // settling at 1.
  curve.addCubicBezierSegment(QPointF(0.175, 0.885), QPointF(0.32, 1.275), QPointF(1, 1));
  return curve;
}

void DialSwitcher::addChild(QWidget* child) {
  child->setParent(this);
  // Children stay hidden until setCurrent picks one.
  child->hide();
  _children << child;
  updateGeometry();
}

void DialSwitcher::setCurrent(QWidget* child) {
  if (child == _current) return;
  // The very first child appears without a transition.
  if (!_current) {  // the first child shows at once
    _current = child;
    place(child);
    child->show();
    return;
  }
  // Stopping cuts short any transition under way; its outgoing child is replaced by the one
  // leaving now.
  _transition.stop();
  _outgoing = _current;
  _current = child;
  for (QWidget* c : _children) c->hide();
  place(child);
  place(_outgoing);
  // The transition restarts from zero, so incomingLevel and outgoingLevel restart too.
  _transition.setCurrentTime(0);
  _transition.start();
  update();
}

double DialSwitcher::incomingLevel() const {
  if (!_outgoing) return 1.0;
  // Progress is read from the animation's clock. Through the overshoot curve the level can exceed
  // 1, which scales the snapshot up; opacity is clamped.
  const double t = static_cast<double>(_transition.currentTime()) / kSwitchMs;
  return incomingCurve().valueForProgress(std::clamp(t, 0.0, 1.0));
}

double DialSwitcher::outgoingLevel() const {
  if (!_outgoing) return 0.0;
  const double t = static_cast<double>(_transition.currentTime()) / kSwitchMs;
  // The outgoing child fades and shrinks linearly.
  return 1.0 - std::clamp(t, 0.0, 1.0);
}

QSize DialSwitcher::sizeHint() const {
  QSize s(0, 0);
  // The hint is large enough for the biggest child in each direction.
  for (QWidget* c : _children) s = s.expandedTo(c->sizeHint());
  return s;
}

void DialSwitcher::place(QWidget* child) {
  if (!child) return;
  // Full width where the child allows it (the result row shrinks its dials to fit), centred.
  const int w = std::min(width(), child->maximumWidth());
  const int h = std::min(height(), std::max(child->sizeHint().height(), child->minimumHeight()));
  child->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
}

void DialSwitcher::resizeEvent(QResizeEvent*) {
  for (QWidget* c : _children) place(c);
}

void DialSwitcher::paintEvent(QPaintEvent*) {
  // Painting happens only during a transition; otherwise the current child draws itself.
  if (!_outgoing || !_current) return;
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  auto draw = [&](QWidget* w, double level) {
    if (level <= 0) return;
    // Each snapshot is drawn scaled by its level about the child's centre.
    const QPixmap pm = w->grab();
    const QPointF centre = QRectF(w->geometry()).center();
    p.save();
    p.setOpacity(std::clamp(level, 0.0, 1.0));
    p.translate(centre);
    p.scale(level, level);
    p.drawPixmap(QPointF(-w->width() / 2.0, -w->height() / 2.0), pm);
    p.restore();
  };
  draw(_outgoing, outgoingLevel());
  draw(_current, incomingLevel());
}

// ---- Start button ---------------------------------------------------------------------------

FitTextButton::FitTextButton(QWidget* parent) : QPushButton(parent) {
  QFont f = font();
  f.setPixelSize(16);
  f.setWeight(QFont::DemiBold);
  setFont(f);
  setCursor(Qt::PointingHandCursor);
}

double FitTextButton::fittedPixelSize() const {
  // A 16 px margin on each side is kept free of text.
  const double room = std::max(1, width() - 32);
  const double natural = QFontMetricsF(font()).horizontalAdvance(text());
  const double px = font().pixelSize();
  // Too-wide text shrinks in proportion: 16 px text 260 px wide in 200 px of room becomes about
  // 12.3 px.
  return natural <= room ? px : std::max(1.0, px * room / natural);
}

QSize FitTextButton::sizeHint() const {
  return {200, QFontMetrics(font()).height() + 32};
}

void FitTextButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor bg = primaryColor();
  // A disabled button uses a faint grey fill and grey text.
  if (!isEnabled()) bg = QColor(0, 0, 0, 31);
  p.setPen(Qt::NoPen);
  p.setBrush(bg);
  p.drawRoundedRect(rect(), 12, 12);
  QFont f = font();
  f.setPixelSize(std::max(1, static_cast<int>(fittedPixelSize())));
  p.setFont(f);
  p.setPen(isEnabled() ? QColor(Qt::white) : QColor(0, 0, 0, 97));
  p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine | textDirectionFlag(this), text());
}

// ---- page -----------------------------------------------------------------------------------

SpeedTestScreen::SpeedTestScreen(QWidget* parent)
    : QWidget(parent), _c(&SpeedTestController::instance()), _rebuild(this, [this] { refresh(); }) {
  // Controller changes ask _rebuild for a refresh, and runNow refreshes at once.
  setObjectName(QStringLiteral("speedtest_screen"));
  const PageFrame frame = framePage(this, QStringLiteral("speedtest_title"));
  _title = frame.title;
  _title->setAlignment(Qt::AlignCenter);
  QVBoxLayout* outer = frame.column;

  auto* body = new QVBoxLayout();
  body->setContentsMargins(20, 20, 20, 20);
  body->setSpacing(0);
  outer->addLayout(body, 1);

  body->addSpacing(8);
  _note = makeLabel(this, 13, QFont::Normal, mutedTextColor(), Qt::AlignCenter);
  _note->setObjectName(QStringLiteral("speedtest_note"));
  body->addWidget(_note);
  body->addSpacing(6);
  _node = makeLabel(this, 14, QFont::DemiBold, Qt::black, Qt::AlignCenter);
  _node->setObjectName(QStringLiteral("speedtest_node"));
  body->addWidget(_node);
  body->addSpacing(16);

  _dials = new DialSwitcher(this);
  _dials->setObjectName(QStringLiteral("speedtest_dials"));
  // These dial areas start without a parent; addChild reparents them to the switcher.
  _noData = new QWidget();
  _noData->setObjectName(dialAreaKey(DialArea::noDataPanel));
  {
    auto* col = new QVBoxLayout(_noData);
    col->setContentsMargins(0, 40, 0, 40);
    col->setSpacing(0);
    auto* icon = new QLabel(_noData);
    icon->setObjectName(QStringLiteral("nodata-icon"));
    icon->setAlignment(Qt::AlignCenter);
    icon->setPixmap(iconPixmap(Icon::speed, 56, primaryColor(), Qt::LeftToRight));
    col->addWidget(icon);
    col->addSpacing(12);
    _noDataText = makeLabel(_noData, 14, QFont::Normal, mutedTextColor(), Qt::AlignCenter);
    col->addWidget(_noDataText);
  }
  _downDial = new SpeedGauge(kResultDialSide);
  _downDial->setObjectName(QStringLiteral("speedtest_download_dial"));
  _upDial = new SpeedGauge(kResultDialSide);
  _upDial->setObjectName(QStringLiteral("speedtest_upload_dial"));
  _results = new ResultDials(_downDial, _upDial, nullptr);
  _results->setObjectName(dialAreaKey(DialArea::resultDials));
  _live = new SpeedGauge(kLiveDialSide);
  _live->setObjectName(dialAreaKey(DialArea::liveDial));
  _dials->addChild(_noData);
  _dials->addChild(_results);
  _dials->addChild(_live);
  body->addWidget(_dials);
  body->addSpacing(24);

  auto* cards = new QHBoxLayout();
  cards->setSpacing(12);
  // Each key names a card (with a "_card" suffix) and its value label.
  const char* keys[] = {"speedtest_ping", "speedtest_download", "speedtest_upload"};
  for (int i = 0; i < 3; ++i) {
    auto* card = new QWidget(this);
    card->setObjectName(QStringLiteral("%1_card").arg(QLatin1String(keys[i])));
    card->setAttribute(Qt::WA_StyledBackground);
    // The selector by object name keeps the card's background and rounding off the labels inside
    // it.
    card->setStyleSheet(QStringLiteral("#%1 { background: %2; border-radius: 12px; border: none; }")
                            .arg(card->objectName(), cssColor(kCardBackground)));
    auto* col = new QVBoxLayout(card);
    col->setContentsMargins(4, 14, 4, 14);
    col->setSpacing(0);
    _cardLabels[i] = makeLabel(card, 12, QFont::Normal, kCardLabel, Qt::AlignCenter);
    _cardValues[i] = makeLabel(card, 15, QFont::Bold, Qt::black, Qt::AlignCenter);
    _cardValues[i]->setObjectName(QLatin1String(keys[i]));
    col->addWidget(_cardLabels[i]);
    col->addSpacing(6);
    col->addWidget(_cardValues[i]);
    cards->addWidget(card, 1);
  }
  body->addLayout(cards);

  // The gap's visibility follows the message, so no space is left when there is no message.
  _messageGap = new QWidget(this);
  _messageGap->setFixedHeight(12);
  body->addWidget(_messageGap);
  _message = makeLabel(this, 12, QFont::Normal, primaryColor(), Qt::AlignCenter);
  body->addWidget(_message);

  body->addStretch(1);
  _start = new FitTextButton(this);
  _start->setObjectName(QStringLiteral("speedtest_start"));
  _start->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(_start, &QPushButton::clicked, this, [this] { _run(); });
  body->addWidget(_start);
  body->addSpacing(8);

  connect(_c, &SpeedTestController::changed, this, [this] { _rebuild.request(); });
  // Following first lets the immediate refresh read the right connection and node.
  follow();
  _rebuild.runNow();
}

// Where the page sits decides which connection and catalogue it follows, so this runs when it
// moves or shows, not on every notification.
void SpeedTestScreen::follow() {
  // The controller is looked up from where the page sits. When it changes, the old connection's
  // signals are dropped before the new one is bound.
  VpnController* vpn = VpnScope::maybeOf(this);
  if (vpn != _vpn) {
    if (_vpn) disconnect(_vpn, nullptr, this, nullptr);
    _vpn = vpn;
    if (vpn) connect(vpn, &VpnController::changed, this, [this] { _rebuild.request(); });
  }
  // The catalogue is followed through _l10nScope, and its changes also ask for a refresh.
  followCatalogue(this, _l10nScope, [this] { _rebuild.request(); });
}

bool SpeedTestScreen::connected() const {
  return _vpn && _vpn->state() == VpnState::Connected;
}

std::optional<ServerNode> SpeedTestScreen::selectedNode() const {
  return _vpn ? _vpn->selectedNode() : std::nullopt;
}

void SpeedTestScreen::_run() {
  // A click during a run does nothing.
  if (_c->running()) return;
  // The task is started without being awaited.
  detach(_c->run(_resolveService(selectedNode())), QStringLiteral("speed test"));
}

void SpeedTestScreen::changeEvent(QEvent* event) {
  // A new parent can put the page under another connection, so following and refreshing are
  // redone.
  if (event->type() == QEvent::ParentChange) {
    follow();
    _rebuild.runNow();
  }
  QWidget::changeEvent(event);
}

void SpeedTestScreen::showEvent(QShowEvent* event) {
  follow();
  _rebuild.runNow();
  QWidget::showEvent(event);
}

void SpeedTestScreen::refresh() {
  const AppLocalizations* l = AppLocalizations::of(this);
  const SpeedPhase phase = _c->phase();
  const SpeedResult& r = _c->result();

  _title->setText(l10nText(l, L10nKey::screenSpeedTestTitle, "Speed Test"));
  _note->setText(l10nText(l, L10nKey::speedTunnelNote, "Measured through the active VPN tunnel"));
  _node->setText(speedNodeLine(selectedNode(), l));

  const DialArea area = chooseDialArea(phase, _c->noData(), _c->error());
  // The dials that come in are new: they start at their readings.
  if (area != _area) {
    if (area == DialArea::resultDials) {
      _downDial->rebuild();
      _upDial->rebuild();
    } else if (area == DialArea::liveDial) {
      _live->rebuild();
    }
    _area = area;
  }
  _noDataText->setText(l10nText(l, L10nKey::speedDone, "Done"));
  // A result that is not positive is dimmed and shows "—".
  _downDial->setValues(r.downloadMbps, !(r.downloadMbps > 0), _c->peak(), primaryColor(),
                       QStringLiteral("↓ ") + l10nText(l, L10nKey::statDownload, "Download"));
  _upDial->setValues(r.uploadMbps, !(r.uploadMbps > 0), _c->peak(), primaryColor(),
                     QStringLiteral("↑ ") + l10nText(l, L10nKey::statUpload, "Upload"));
  // The live dial shows the gauge only while a test runs; otherwise it reads 0, as after an error.
  _live->setValues(_c->running() ? _c->gauge() : 0.0, false, _c->peak(), primaryColor(),
                   _phaseLabel(phase, l));
  _dials->setCurrent(area == DialArea::noDataPanel   ? _noData
                     : area == DialArea::resultDials ? _results
                                                     : _live);

  const SpeedCardTexts cards = speedCardTexts(r);
  _cardLabels[0]->setText(l10nText(l, L10nKey::btnPing, "Ping"));
  _cardLabels[1]->setText(l10nText(l, L10nKey::statDownload, "Download"));
  _cardLabels[2]->setText(l10nText(l, L10nKey::statUpload, "Upload"));
  _cardValues[0]->setText(cards.ping);
  _cardValues[1]->setText(cards.download);
  _cardValues[2]->setText(cards.upload);

  // The message shows for an error or no data. When no data is set, its text and object name are
  // used over the error ones.
  const bool message = _c->error() || _c->noData();
  _messageGap->setVisible(message);
  _message->setVisible(message);
  if (_c->noData()) {
    _message->setObjectName(QStringLiteral("speedtest_nodata"));
    _message->setText(
        l10nText(l, L10nKey::speedTestNoData,
                 "Nothing came back through the tunnel, so there was nothing to measure. Wait a few "
                 "seconds and run it again."));
  } else {
    _message->setObjectName(QStringLiteral("speedtest_error"));
    _message->setText(l10nText(l, L10nKey::speedTestFailed, "Speed test failed — check your connection"));
  }

  // The Start button's label and enabled state come from the connection, the phase and whether a
  // run has finished.
  const SpeedButtonState button = speedButtonState(connected(), phase, _c->finished(), l);
  _start->setText(button.label);
  _start->setEnabled(button.enabled);
}

}  // namespace zorv
