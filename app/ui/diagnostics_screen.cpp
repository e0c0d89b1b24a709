/*
 * Runs a network quality measurement and shows its outcome as a page. DiagnosticsScreenState fills
 * in default collaborators, orders the targets as the selected node's probe URL then two public
 * endpoints, and runs one diagnose call at a time under a 20 s limit. It emits changed() when a
 * run starts and when its result lands. DiagnosticsScreen owns the state, wires Run Again to _run
 * and changed() to rebuild(), and rebuild() recreates the whole content column from running() and
 * result() each time. The first run is queued after the page is first shown.
 */
#include "app/ui/diagnostics_screen.h"

#include "app/config/remote_config_service.h"
#include "app/config/service_constants.h"
#include "app/connection/vpn_controller.h"
#include "app/ui/screen_text.h"
#include "app/ui/widgets/circular_progress.h"
#include "app/ui/widgets/icons.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace zorv {

DiagnosticsScreenState::DiagnosticsScreenState(Collaborators collaborators, QObject* parent)
    : QObject(parent), _collaborators(std::move(collaborators)) {
  // Empty collaborators are replaced here so measure() can call probeUriFor and diagnose without
  // checks; selectedNodeId is left as given and measure() tests it before use.
  if (!_collaborators.probeUriFor)
    _collaborators.probeUriFor = [](const QString& id) {
      return RemoteConfigService::instance().probeUriFor(id);
    };
  if (!_collaborators.diagnose)
    _collaborators.diagnose = [](QUrl primary, QList<QUrl> fallbacks) {
      return pingService().diagnose(std::move(primary), std::move(fallbacks));
    };
}

QUrl DiagnosticsScreenState::connectivityCheckUrl() {
  return service::connectivityCheckUrl();
}

QUrl DiagnosticsScreenState::zeroByteUrl() {
  return QUrl(QStringLiteral("https://%1/__down?bytes=0").arg(service::publicCdnHost()));
}

// Order matters: measure() takes the first entry as the primary and passes the rest as fallbacks.
// With a probe URL there are three targets; with nullopt there are two and the connectivity check
// becomes the primary.
QList<QUrl> DiagnosticsScreenState::targetsFor(const std::optional<QString>& probeUrl) {
  QList<QUrl> targets;
  if (probeUrl) targets << QUrl(*probeUrl);
  targets << connectivityCheckUrl() << zeroByteUrl();
  return targets;
}

L10nKey DiagnosticsScreenState::_connLabel(const Diagnostics& d) {
  // Thresholds are inclusive: 70 is Good, 69 is Fair, 40 is Fair, 39 is Poor.
  if (d.score >= 70) return L10nKey::connGood;
  if (d.score >= 40) return L10nKey::connFair;
  return L10nKey::connPoor;
}

L10nKey DiagnosticsScreenState::_ratingLabel(int score) {
  // The cut-offs differ from _connLabel's, so a score of 45 reads Fair connectivity but a Poor
  // rating, and 85 reads Good for both.
  if (score >= 90) return L10nKey::rateExcellent;
  if (score >= 70) return L10nKey::rateGood;
  if (score >= 50) return L10nKey::rateFair;
  return L10nKey::ratePoor;
}

void DiagnosticsScreenState::_run() {
  // A click or the queued first run during a measurement does nothing; only measure() clears
  // _running, once its result arrives.
  if (_running) return;
  _running = true;
  // Dropping the old result and emitting changed() lets rebuild() show the spinner and disable Run
  // Again before the measurement starts.
  _result.reset();
  emit changed();
  detach(measure(), QStringLiteral("diagnostics"));
}

QCoro::Task<void> DiagnosticsScreenState::measure() {
  // Taken before any await, so the check after co_await can tell whether this state object was
  // destroyed while diagnose was pending.
  const auto alive = _life.weak();
  // With no selectedNodeId collaborator or no selected node, no probe URL is looked up and the
  // targets start at the connectivity check.
  const std::optional<QString> nodeId =
      _collaborators.selectedNodeId ? _collaborators.selectedNodeId() : std::nullopt;
  const std::optional<QString> probe = nodeId ? _collaborators.probeUriFor(*nodeId) : std::nullopt;
  QList<QUrl> targets = targetsFor(probe);
  // targetsFor always adds at least two URLs, so takeFirst never runs on an empty list and at
  // least one fallback remains.
  const QUrl primary = targets.takeFirst();
  // diagnose() stops only between requests; the page wants an answer within its own limit.
  const Diagnostics d =
      co_await withTimeout(_collaborators.diagnose(primary, targets), kLimitMs, Diagnostics::failure());
  if (!alive.alive()) co_return;  // the page is gone: its result is dropped
  // A run that hits kLimitMs stores Diagnostics::failure() here and is shown like any other
  // record; _running is reset only on this path, after the liveness check.
  _result = d;
  _running = false;
  emit changed();
}

// ---------------------------------------------------------------------------------------------

const char* DiagnosticsScreen::englishOf(L10nKey key) {
  // Connectivity and rating keys with the same word share one text; any other key yields an empty
  // string.
  switch (key) {
    case L10nKey::connGood:
    case L10nKey::rateGood:
      return "Good";
    case L10nKey::connFair:
    case L10nKey::rateFair:
      return "Fair";
    case L10nKey::connPoor:
    case L10nKey::ratePoor:
      return "Poor";
    case L10nKey::rateExcellent:
      return "Excellent";
    default:
      return "";
  }
}

namespace {
// The page reads the controller of the nearest scope above it, and only its node's id.
DiagnosticsCollaborators withControllerLookup(DiagnosticsCollaborators c, QWidget* page) {
  // Filled only when the caller gave none. The lambda looks the controller up at each run rather
  // than at construction, so a VpnScope placed above the page later is still found; it returns
  // nullopt both without a scope and without a selected node.
  if (!c.selectedNodeId)
    c.selectedNodeId = [page]() -> std::optional<QString> {
      const VpnController* controller = VpnScope::maybeOf(page);
      if (!controller || !controller->selectedNode()) return std::nullopt;
      return controller->selectedNode()->id;
    };
  return c;
}
}  // namespace

DiagnosticsScreen::DiagnosticsScreen(DiagnosticsCollaborators collaborators, QWidget* parent)
    : QWidget(parent),
      _state(new DiagnosticsScreenState(withControllerLookup(std::move(collaborators), this), this)) {
  setObjectName(QStringLiteral("diagnostics_screen"));
  const PageFrame frame = framePage(this, QStringLiteral("diag_title"));
  auto* outer = frame.column;
  _title = frame.title;

  auto* page = new QWidget(this);
  _body = new QVBoxLayout(page);
  _body->setContentsMargins(20, 20, 20, 20);
  _body->setSpacing(0);
  outer->addWidget(page, 1);

  // The button sits in the body layout but each rebuild() removes and re-adds it, so it always
  // stays below the newest content.
  _runAgain = new QPushButton(page);
  _runAgain->setObjectName(QStringLiteral("diag_run_again"));
  _runAgain->setStyleSheet(QStringLiteral("QPushButton { color: white; font-weight: 600; padding: 16px 0;"
                                          " border: none; border-radius: 8px; background: %1; }"
                                          "QPushButton:disabled { background: %2; }")
                               .arg(primaryColor().name(), cssColor(QColor(0xF0, 0x55, 0x6B, 0x61))));
  _runAgain->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Wired to the state directly, so _run's guard also covers clicks, besides the button being
  // disabled while running.
  connect(_runAgain, &QPushButton::clicked, _state, &DiagnosticsScreenState::_run);
  connect(_state, &DiagnosticsScreenState::changed, this, &DiagnosticsScreen::rebuild);
  rebuild();
}

void DiagnosticsScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  followCatalogue(this, _scope, [this] { rebuild(); });
  rebuild();
  // Only the first show starts a run; later shows only refresh the texts.
  if (_shown) return;
  _shown = true;
  // After the first frame, as the page's first run.
  QPointer<DiagnosticsScreenState> state = _state;
  QMetaObject::invokeMethod(
      this,
      [state] {
        if (state) state->_run();
      },
      Qt::QueuedConnection);
}

void DiagnosticsScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // A LanguageChange event also rebuilds, so the texts follow a translator change as well as a
  // catalogue change.
  if (event->type() == QEvent::LanguageChange) rebuild();
}

QWidget* DiagnosticsScreen::_row(const QString& label, const QString& value, const char* valueKey,
                                 bool emphasised) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 8, 0, 8);
  auto* name = new QLabel(label);
  name->setStyleSheet(QStringLiteral("color: %1; font-size: 14px;").arg(cssColor(mutedTextColor())));
  auto* text = new QLabel(value);
  // The value label carries valueKey as its object name, so each figure can be found by a name
  // such as diag_latency.
  text->setObjectName(QString::fromLatin1(valueKey));
  text->setStyleSheet(emphasised ? QStringLiteral("font-size: 16px; font-weight: 700;")
                                 : QStringLiteral("font-size: 14px; font-weight: 600;"));
  layout->addWidget(name);
  layout->addStretch(1);
  layout->addWidget(text);
  return row;
}

void DiagnosticsScreen::rebuild() {
  _title->setText(screenText(this, L10nKey::diagTitle, "Diagnostics"));
  if (_content) {
    // The old content leaves the layout at once but is deleted only when control returns to the
    // event loop.
    _body->removeWidget(_content);
    _content->deleteLater();
  }
  // Removing the button and adding it again after the new content keeps it last in the body.
  _body->removeWidget(_runAgain);
  auto* content = new QWidget;
  _content = content;
  auto* col = new QVBoxLayout(content);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  col->setAlignment(Qt::AlignHCenter);
  const bool running = _state->running();
  const auto& result = _state->result();
  // While running, the spinner is centred vertically between two stretches; otherwise the content
  // starts 16 px from the top and the trailing stretch pushes it up.
  if (running)
    col->addStretch(1);
  else
    col->addSpacing(16);

  auto centred = [col](QWidget* w) { col->addWidget(w, 0, Qt::AlignHCenter); };
  if (running) {
    auto* spinner = new CircularProgress(primaryColor());
    spinner->setObjectName(QStringLiteral("diag_progress"));
    centred(spinner);
    col->addSpacing(16);
    auto* note = new QLabel(screenText(this, L10nKey::diagRunning, "Running diagnostics…"));
    note->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(mutedTextColor())));
    centred(note);
  } else if (result && result->lossPct >= 100) {
    auto* icon = new QLabel;
    icon->setObjectName(QStringLiteral("diag_no_connection_icon"));
    icon->setPixmap(iconPixmap(Icon::signalOff, 56, primaryColor(), layoutDirection(), devicePixelRatioF()));
    centred(icon);
    col->addSpacing(16);
    auto* none = new QLabel(screenText(this, L10nKey::connNone, "No connection"));
    none->setObjectName(QStringLiteral("diag_no_connection"));
    none->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 700;"));
    centred(none);
    col->addSpacing(8);
    auto* hint =
        new QLabel(screenText(this, L10nKey::diagNoNetworkHint, "Check your internet and try again."));
    hint->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(mutedTextColor())));
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    col->addWidget(hint);
  } else if (result) {
    auto* done = new QLabel(screenText(this, L10nKey::diagComplete, "Diagnostics Complete"));
    done->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 700;"));
    centred(done);
    col->addSpacing(24);
    const Diagnostics& d = *result;
    // For example, a score of 95 shows Good connectivity and "95 (Excellent)", while 55 shows Fair
    // and "55 (Fair)".
    const L10nKey conn = DiagnosticsScreenState::_connLabel(d);
    const L10nKey rating = DiagnosticsScreenState::_ratingLabel(d.score);
    col->addWidget(_row(screenText(this, L10nKey::diagConnectivity, "Connectivity"),
                        screenText(this, conn, englishOf(conn)), "diag_connectivity"));
    col->addWidget(_row(screenText(this, L10nKey::diagLatency, "Latency"),
                        QString::number(d.rttMs) + QStringLiteral(" ms"), "diag_latency"));
    col->addWidget(_row(screenText(this, L10nKey::diagPacketLoss, "Packet Loss"),
                        QString::number(d.lossPct) + QStringLiteral("%"), "diag_loss"));
    col->addWidget(_row(screenText(this, L10nKey::diagJitter, "Jitter"),
                        QString::number(d.jitterMs) + QStringLiteral(" ms"), "diag_jitter"));
    col->addWidget(
        _row(screenText(this, L10nKey::diagScore, "Overall Score"),
             QStringLiteral("%1 (%2)").arg(d.score).arg(screenText(this, rating, englishOf(rating))),
             "diag_score", true));
  }
  col->addStretch(1);
  _body->addWidget(content, 1);
  _runAgain->setText(screenText(this, L10nKey::btnRunAgain, "Run Again"));
  // Disabled during a run and enabled again once measure() stores a result and emits changed().
  _runAgain->setEnabled(!running);
  _body->addWidget(_runAgain);
}

}  // namespace zorv
