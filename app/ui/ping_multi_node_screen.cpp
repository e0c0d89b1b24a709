/*
 * Runs the ping page: server probes, fixed reference sites and user-added hosts, measured in
 * repeated rounds while running. PingMultiNodeScreenState owns the target list, the results keyed
 * by name and the run loop. Its collaborators default to the app's services when not supplied, so
 * each can be replaced. The state emits changed after each rebuild, result, start or stop, and
 * PingMultiNodeScreen then redraws the whole list. User-added targets are stored in preferences as
 * name, tab, address lines and reloaded on start.
 */
#include "app/ui/ping_multi_node_screen.h"

#include "app/config/builtin_tables.h"
#include "app/config/remote_config_fetch.h"
#include "app/config/remote_config_service.h"
#include "app/config/server_list.h"
#include "app/config/service_constants.h"
#include "app/ui/screen_text.h"
#include "app/ui/widgets/app_dialog.h"
#include "app/ui/widgets/divider.h"
#include "app/ui/widgets/scroll_bars.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QVBoxLayout>

namespace zorv {

namespace {

QUrl https(const QString& host, const QString& path) {
  return QUrl(QStringLiteral("https://%1%2").arg(host, path));
}

// A name is stored in front of a tab, so it must not hold one itself.
QString cleanName(const QString& text) {
  // For example, " a\tb " becomes "a b".
  QString name = text;
  name.replace(QLatin1Char('\t'), QLatin1Char(' '));
  return name.trimmed();
}

}  // namespace

// Only the empty collaborators are filled, so a caller can supply just the ones it replaces.
PingMultiNodeScreenState::PingMultiNodeScreenState(Collaborators collaborators, QObject* parent)
    : QObject(parent), _collaborators(std::move(collaborators)) {
  auto& c = _collaborators;
  if (!c.servers) c.servers = [] { return RemoteConfigService::instance().servers; };
  if (!c.probeUriFor)
    c.probeUriFor = [](const QString& id) { return RemoteConfigService::instance().probeUriFor(id); };
  if (!c.fetch) c.fetch = [] { return RemoteConfigFetch::instance().fetch(); };
  if (!c.cityName)
    c.cityName = [](const QString& city, const QString& lang, const QMap<QString, QString>& names) {
      return localizedCity(city, lang, names);
    };
  if (!c.pingUrl) c.pingUrl = [](QUrl uri) { return pingService().pingUrl(std::move(uri)); };
  if (!c.tlsHandshakeRtt)
    c.tlsHandshakeRtt = [](QString host, int port) {
      return pingService().tlsHandshakeRtt(std::move(host), port);
    };
  if (!c.preferences) c.preferences = &preferences();
}

// The fetch is detached, the list is built at once from cached data, and then the stored targets
// are appended. When the fetch ends, rebuild keeps them, because they are neither fresh names nor
// node targets.
void PingMultiNodeScreenState::start(const QString& localeName) {
  detach(_refreshNodes(), QStringLiteral("ping: node refresh"));
  rebuild(localeName);
  _loadCustomTargets();
}

QList<ServerNode> PingMultiNodeScreenState::_liveNodes() const {
  const QList<RemoteServer> servers = _collaborators.servers();
  if (servers.isEmpty()) return fallbackNodes();
  QList<ServerNode> nodes;
  for (const RemoteServer& s : servers)
    nodes.append({s.id, s.flag, s.city, s.cityI18n, static_cast<int>(s.ping), false});
  return nodes;
}

// Only the "ru" locale gets the extra first entry, and only that entry is measured by TLS
// handshake instead of a URL ping.
QList<PingTarget> PingMultiNodeScreenState::_referenceTargets(const QString& localeName) {
  QList<PingTarget> targets;
  if (localeName == QLatin1String("ru"))
    targets.append({QStringLiteral("Yandex"), https(service::webPortalHost(), QStringLiteral("/")), true});
  targets.append({QStringLiteral("Apple"),
                  https(service::captivePortalHost(), QStringLiteral("/library/test/success.html")), false});
  targets.append({QStringLiteral("Google"),
                  https(service::connectivityCheckHost(), QStringLiteral("/generate_204")), false});
  targets.append({QStringLiteral("OpenAI"), https(service::aiApiHost(), QStringLiteral("/")), false});
  targets.append(
      {QStringLiteral("Wikipedia"), https(service::encyclopediaHost(), QStringLiteral("/")), false});
  return targets;
}

// A server without a probe address is left out.
QList<PingTarget> PingMultiNodeScreenState::_buildTargets(const QString& localeName) const {
  QList<PingTarget> targets;
  for (const ServerNode& node : _liveNodes()) {
    const std::optional<QString> probe = _collaborators.probeUriFor(node.id);
    if (!probe) continue;
    targets.append({node.flag + QLatin1Char(' ') + _collaborators.cityName(node.city, localeName, node.names),
                    QUrl(*probe), false});
  }
  targets += _referenceTargets(localeName);
  return targets;
}

// A target is recognised as a node by its port alone.
bool PingMultiNodeScreenState::_isNode(const PingTarget& target) {
  return target.uri.port() == kNodePort;
}

// Keeps earlier targets whose name is not reused by the fresh list and that are not node targets.
// A kept target named like a fresh one is dropped in favour of the fresh one.
QList<PingTarget> PingMultiNodeScreenState::keptTargets(const QList<PingTarget>& fresh) const {
  QSet<QString> names;
  for (const auto& t : fresh) names.insert(t.name);
  QList<PingTarget> kept;
  for (const auto& t : _targets)
    if (!names.contains(t.name) && !_isNode(t)) kept.append(t);
  return kept;
}

// An empty locale falls back to "en". _results is keyed by name and never cleared here, so a
// rebuilt target keeps its last result.
void PingMultiNodeScreenState::rebuild(const QString& localeName) {
  _localeName = localeName.isEmpty() ? QStringLiteral("en") : localeName;
  QList<PingTarget> fresh = _buildTargets(_localeName);
  const QList<PingTarget> kept = keptTargets(fresh);
  _targets = fresh + kept;
  emit changed();
}

// A failed fetch is swallowed; the rebuild uses the locale last set, unless the state object is
// gone by then.
QCoro::Task<void> PingMultiNodeScreenState::_refreshNodes() {
  const auto alive = _life.weak();
  try {
    co_await _collaborators.fetch();
  } catch (const std::exception&) {
    // The cached configuration stays; the list is rebuilt from it all the same.
  }
  if (!alive.alive()) co_return;
  rebuild(_localeName);
}

// Each line is split at its first tab into a name and an address. Addresses rejected in strict
// mode and names already listed are skipped, and changed is emitted only when something was added.
void PingMultiNodeScreenState::_loadCustomTargets() {
  const QStringList stored =
      _collaborators.preferences->getStringList(kCustomTargetsKey).value_or(QStringList());
  if (stored.isEmpty()) return;
  QSet<QString> names;
  for (const auto& t : _targets) names.insert(t.name);
  QList<PingTarget> collected;
  for (const QString& entry : stored) {
    const qsizetype tab = entry.indexOf(QLatin1Char('\t'));
    // A missing tab gives -1 and an empty name gives 0; both are skipped.
    if (tab <= 0) continue;
    const QString name = entry.left(tab);
    const QUrl uri(entry.mid(tab + 1), QUrl::StrictMode);
    if (!uri.isValid() || names.contains(name)) continue;
    collected.append({name, uri, false});
  }
  if (collected.isEmpty()) return;
  _targets += collected;
  emit changed();
}

// Writes what keptTargets keeps against a freshly built list rather than _targets itself, so node
// targets and fresh-named targets are never stored.
QCoro::Task<void> PingMultiNodeScreenState::_saveCustomTargets() {
  QStringList entries;
  for (const auto& t : keptTargets(_buildTargets(_localeName)))
    entries.append(t.name + QLatin1Char('\t') + t.uri.toString());
  try {
    co_await _collaborators.preferences->setStringList(kCustomTargetsKey, entries);
  } catch (const std::exception&) {
    // A failed save keeps the targets on screen; the next save tries again.
  }
}

// Returns false for an empty host or an authority that does not parse to a host. The name defaults
// to the host, and an authority such as "example.com:8443" keeps its port. The target shows at
// once, and the save runs detached.
bool PingMultiNodeScreenState::addTarget(const QString& nameText, const QString& hostText) {
  const QString host = hostText.trimmed();
  if (host.isEmpty()) return false;
  QString name = cleanName(nameText);
  if (name.isEmpty()) name = host;
  QUrl uri;
  uri.setScheme(QStringLiteral("https"));
  uri.setAuthority(host, QUrl::StrictMode);
  if (!uri.isValid() || uri.host().isEmpty()) return false;
  _targets.append({name, uri, false});
  emit changed();
  detach(_saveCustomTargets(), QStringLiteral("ping: save targets"));
  return true;
}

void PingMultiNodeScreenState::_toggle() {
  if (_running) {
    _running = false;
    emit changed();
    return;
  }
  _running = true;
  emit changed();
  // A loop that has not seen the Stop yet simply goes on; two must never run side by side.
  if (!_loopAlive) detach(loop(), QStringLiteral("ping: loop"));
}

// The pause is split into kPauseSteps sleeps of kPauseStepMs, so a Stop ends it after one step
// rather than after the whole pause. _loopAlive marks a running loop for _toggle.
QCoro::Task<void> PingMultiNodeScreenState::loop() {
  const auto alive = _life.weak();
  _loopAlive = true;
  while (_running) {
    co_await measureCycle();
    if (!alive.alive()) co_return;
    for (int step = 0; step < kPauseSteps && _running; ++step) {
      co_await clock().sleep(kPauseStepMs);
      if (!alive.alive()) co_return;
    }
  }
  _loopAlive = false;
}

// A copy of the list is measured, so targets added mid-cycle wait for the next cycle. All targets
// start at once; a shared counter set to the batch size counts down, and the last to finish
// resolves all, so a cycle lasts as long as its slowest target.
QCoro::Task<void> PingMultiNodeScreenState::measureCycle() {
  const QList<PingTarget> batch = _targets;
  if (batch.isEmpty()) co_return;
  Deferred<void> all;
  auto remaining = std::make_shared<qsizetype>(batch.size());
  for (const PingTarget& target : batch) {
    // TLS targets use the URL's port, or 443 when it has none.
    QCoro::Task<int> measuring = target.tls
                                     ? _collaborators.tlsHandshakeRtt(target.uri.host(), target.uri.port(443))
                                     : _collaborators.pingUrl(target.uri);
    detach(
        [](QCoro::Task<int> measuring, QString name, LifeGuard::Weak alive, PingMultiNodeScreenState* self,
           std::shared_ptr<qsizetype> remaining, Deferred<void> all) -> QCoro::Task<void> {
          int ms = -1;
          try {
            ms = co_await std::move(measuring);
          } catch (const std::exception&) {
          }
          if (alive.alive()) {
            self->_results[name] = ms;
            emit self->changed();
          }
          if (--*remaining == 0) all.resolve();
        }(std::move(measuring), target.name, _life.weak(), this, remaining, all),
        QStringLiteral("ping: target"));
  }
  co_await all;
}

// For example, 57 gives "57 ms"; a negative value shows the timeout text.
QString PingMultiNodeScreenState::_resultText(const QString& name, const AppLocalizations* l10n) const {
  const auto it = _results.constFind(name);
  if (it == _results.constEnd()) return QStringLiteral("—");
  if (*it < 0) return l10n ? l10n->pingTimeout() : QStringLiteral("Timeout/Failure");
  return QString::number(*it) + QStringLiteral(" ms");
}

// Times split at 180 and 320 ms: 120 gets the first colour, 250 the second, and 400 the same
// colour as a failure.
QColor PingMultiNodeScreenState::_resultColor(const QString& name) const {
  const auto it = _results.constFind(name);
  if (it == _results.constEnd()) return QColor(0, 0, 0, 97);
  if (*it < 0) return QColor(0xEF, 0x53, 0x50);
  if (*it < 180) return QColor(0x43, 0xA0, 0x47);
  if (*it < 320) return QColor(0xF5, 0x7C, 0x00);
  return QColor(0xEF, 0x53, 0x50);
}

// ---------------------------------------------------------------------------------------------

PingMultiNodeScreen::PingMultiNodeScreen(PingScreenCollaborators collaborators, QWidget* parent)
    : QWidget(parent), _state(new PingMultiNodeScreenState(std::move(collaborators), this)) {
  setObjectName(QStringLiteral("ping_screen"));
  const PageFrame frame = framePage(this, QStringLiteral("ping_title"));
  auto* outer = frame.column;
  _title = frame.title;

  auto* toolbar = new QHBoxLayout;
  toolbar->setContentsMargins(16, 8, 16, 8);
  toolbar->setSpacing(8);
  _startStop = new QPushButton(this);
  _startStop->setObjectName(QStringLiteral("ping_start_stop"));
  _startStop->setFlat(true);
  _startStop->setStyleSheet(QStringLiteral("color: %1; font-size: 16px; font-weight: 700; border: none;")
                                .arg(primaryColor().name()));
  _add = new QPushButton(this);
  _add->setObjectName(QStringLiteral("ping_add_node"));
  _add->setFlat(true);
  _add->setStyleSheet(QStringLiteral("color: %1; font-size: 16px; border: none;").arg(primaryColor().name()));
  toolbar->addWidget(_startStop);
  toolbar->addWidget(_add);
  toolbar->addStretch(1);
  outer->addLayout(toolbar);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  useThinScrollBars(scroll);
  auto* list = new QWidget;
  list->setAutoFillBackground(false);
  _rows = new QVBoxLayout(list);
  _rows->setContentsMargins(16, 0, 16, 0);
  _rows->setSpacing(0);
  scroll->setWidget(list);
  outer->addWidget(scroll, 1);

  connect(_startStop, &QPushButton::clicked, _state, &PingMultiNodeScreenState::_toggle);
  connect(_add, &QPushButton::clicked, this, &PingMultiNodeScreen::_addNode);
  connect(_state, &PingMultiNodeScreenState::changed, this, &PingMultiNodeScreen::redraw);

  // The first build happens at once, so node and reference targets show straight away.
  _state->start(currentLocaleName());
  _started = true;
}

QString PingMultiNodeScreen::currentLocaleName() const {
  const AppLocalizations* l10n = AppLocalizations::of(this);
  return l10n ? l10n->localeName() : QStringLiteral("en");
}

void PingMultiNodeScreen::dependenciesChanged() {
  _state->rebuild(currentLocaleName());
}

// A language that differs from the one the list was built with triggers a rebuild, which redraws
// through changed; otherwise only a redraw runs.
void PingMultiNodeScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  followCatalogue(this, _scope, [this] { dependenciesChanged(); });
  if (currentLocaleName() != _state->localeName())
    dependenciesChanged();
  else
    redraw();
}

// Every row is rebuilt on each change. takeAt also removes the trailing stretch, which is added
// again after the rows, and old widgets are deleted later rather than at once.
void PingMultiNodeScreen::redraw() {
  const AppLocalizations* l10n = AppLocalizations::of(this);
  _title->setText(screenText(this, L10nKey::pingTitle, "Ping Multi-Node"));
  _startStop->setText(_state->running() ? screenText(this, L10nKey::btnStop, "Stop")
                                        : screenText(this, L10nKey::btnStart, "Start"));
  _add->setText(screenText(this, L10nKey::pingAddNode, "Add Node"));

  while (QLayoutItem* item = _rows->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  const auto& targets = _state->targets();
  for (qsizetype i = 0; i < targets.size(); ++i) {
    const PingTarget& t = targets[i];
    if (i > 0) {
      _rows->addWidget(new Divider(1));
    }
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("ping_row"));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 10, 0, 10);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = new QLabel(t.name);
    title->setStyleSheet(QStringLiteral("font-size: 16px;"));
    auto* subtitle = new QLabel(t.uri.host());
    subtitle->setStyleSheet(QStringLiteral("font-size: 11px; color: rgba(0, 0, 0, 115);"));
    texts->addWidget(title);
    texts->addWidget(subtitle);
    auto* result = new QLabel(_state->_resultText(t.name, l10n));
    result->setObjectName(QStringLiteral("ping_result"));
    result->setStyleSheet(
        QStringLiteral("font-weight: 600; color: %1;").arg(cssColor(_state->_resultColor(t.name))));
    h->addLayout(texts, 1);
    h->addWidget(result);
    _rows->addWidget(row);
  }
  _rows->addStretch(1);
}

// The dialog opens without blocking. On Accepted, name and host go to addTarget, and an invalid
// host is dropped silently. The QPointer makes a late answer do nothing once the state is gone.
void PingMultiNodeScreen::_addNode() {
  auto* dialog = new AppDialog(this, screenText(this, L10nKey::pingAddNode, "Add Node"),
                               screenText(this, L10nKey::btnAdd, "Add"));
  dialog->setObjectName(QStringLiteral("ping_add_dialog"));
  dialog->confirmButton()->setObjectName(QStringLiteral("ping_add_confirm"));
  auto* name = new QLineEdit;
  name->setObjectName(QStringLiteral("ping_add_name"));
  name->setPlaceholderText(screenText(this, L10nKey::pingNodeName, "Name"));
  auto* host = new QLineEdit;
  host->setObjectName(QStringLiteral("ping_add_host"));
  host->setPlaceholderText(screenText(this, L10nKey::pingNodeHost, "Host (example.com)"));
  for (QLineEdit* field : {name, host}) {
    auto* caption = new QLabel(field->placeholderText());
    caption->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(cssColor(mutedTextColor())));
    caption->setBuddy(field);
    dialog->content()->addWidget(caption);
    dialog->content()->addWidget(field);
  }
  QPointer<PingMultiNodeScreenState> state = _state;
  connect(dialog, &QDialog::finished, dialog, [name, host, state](int answer) {
    if (answer != QDialog::Accepted || !state) return;
    state->addTarget(name->text(), host->text());
  });
  dialog->open();  // modal without a nested event loop
}

}  // namespace zorv
