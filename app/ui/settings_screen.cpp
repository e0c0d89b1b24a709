/*
 * Builds the Settings page and the state behind it. SettingsScreenState holds the parts that need
 * no widgets: language names, the protocol segment, the log report, the subscription link and the
 * feedback URL. SettingsScreen builds every tile once in its constructor and fills in texts,
 * checks and visibility in refresh(). refresh() runs at construction, on each show, on every
 * changed() of the settings store and on every changed() of the nearest localisation scope, so a
 * control writes to the store and the page redraws from what the store then holds. While no store
 * exists, the tiles that depend on it are hidden.
 */
#include "app/ui/settings_screen.h"

#include "app/config/connect_log.h"
#include "app/config/remote_config_service.h"
#include "app/config/service_constants.h"
#include "app/config/service_links.h"
#include "app/config/settings_store.h"
#include "app/config/user_api.h"
#include "app/ui/screen_text.h"
#include "app/ui/widgets/app_dialog.h"
#include "app/ui/widgets/bottom_sheet.h"
#include "app/ui/widgets/divider.h"
#include "app/ui/widgets/list_tile.h"
#include "app/ui/widgets/segmented_button.h"
#include "app/ui/widgets/snack_bar.h"
#include "app/ui/widgets/switch_tile.h"
#include "app/ui/widgets/telegram_links.h"
#include "platform/desktop/desktop_services.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <algorithm>

namespace zorv {

// Passed to the share service along with the report.
const QString SettingsScreenState::kShareSubject = QStringLiteral("Zorv VPN logs");
// Used for the self-heal section whenever the fetched trail is missing or only whitespace.
const QString SettingsScreenState::kNoSelfHealEntries = QStringLiteral(
    "(no entries recorded this session — note that an extension the OS reclaimed leaves none either, "
    "so this is not proof the tunnel was never rebuilt)");

namespace {

// True both for no value and for text that is empty once trimmed, so a trail of only spaces and
// newlines counts as blank.
bool isBlank(const std::optional<QString>& text) {
  return !text || text->trimmed().isEmpty();
}

// A collaborator that was never set yields nullopt without being called, so shareLogs() needs no
// branch of its own for an absent fetcher.
QCoro::Task<std::optional<QString>> fetchOrNothing(
    const std::function<QCoro::Task<std::optional<QString>>()>& fetch) {
  if (!fetch) co_return std::nullopt;
  co_return co_await fetch();
}

}  // namespace

SettingsScreenState::SettingsScreenState(SettingsCollaborators collaborators, QObject* parent)
    : QObject(parent), _collaborators(std::move(collaborators)) {
  // A caller may leave deviceId unset; it then falls back to ensureDeviceId(), so
  // copySubscriptionLink() always has something to call.
  if (!_collaborators.deviceId) _collaborators.deviceId = [] { return ensureDeviceId(); };
}

// The order here is the order of the options in the language sheet, after the system-default
// entry; the first item of each pair is the code compared with the stored override's language.
const QList<std::pair<QString, QString>>& SettingsScreenState::_languageNames() {
  static const QList<std::pair<QString, QString>> names = {
      {QStringLiteral("en"), QStringLiteral("English")},
      {QStringLiteral("ru"), QStringLiteral("Русский")},
      {QStringLiteral("tr"), QStringLiteral("Türkçe")},
      {QStringLiteral("ar"), QStringLiteral("العربية")},
      {QStringLiteral("id"), QStringLiteral("Bahasa Indonesia")},
      {QStringLiteral("hi"), QStringLiteral("हिन्दी")},
      {QStringLiteral("th"), QStringLiteral("ไทย")},
      {QStringLiteral("ms"), QStringLiteral("Bahasa Melayu")},
      {QStringLiteral("fa"), QStringLiteral("فارسی")},
  };
  return names;
}

QString SettingsScreenState::languageSubtitle(const std::optional<LocaleTag>& override,
                                              const QString& systemText) {
  // No override means the app follows the system, so the caller's localised system-default text is
  // shown instead of a language name.
  if (!override) return systemText;
  const QString& code = override->language;
  for (const auto& [known, name] : _languageNames())
    if (known == code) return name;
  // A stored code missing from the table is shown as the bare code; e.g. an override of "de" reads
  // "de".
  return code;
}

QCoro::Task<void> SettingsScreenState::chooseLanguage(std::optional<QString> code) {
  SettingsStore* store = SettingsStore::maybeInstance();
  // Without a store the choice is dropped without notice.
  if (!store) co_return;
  // Built before the await: g++ 12 mishandles a conditional inside a co_await expression.
  std::optional<LocaleTag> locale;
  // An empty code leaves locale empty; the system-default option sends this.
  if (code) locale = LocaleTag::parse(*code);
  co_await store->setLocaleOverride(locale);
}

QString SettingsScreenState::protocolSegment(const QString& stored) {
  // Any other stored value, including empty or unknown text, maps to the "auto" segment; e.g.
  // "quic" selects Auto and "tcp" selects TCP.
  if (stored == QLatin1String("udp") || stored == QLatin1String("tcp")) return stored;
  return QStringLiteral("auto");
}

// Sections in order: the connect trail (only when not blank), the self-heal section (always, with
// the placeholder when blank, else redacted), then the engine log (only when not blank), joined by
// one blank line.
QString SettingsScreenState::_logReport(const QString& trail, const std::optional<QString>& engine,
                                        const std::optional<QString>& selfHeal) {
  QStringList sections;
  if (!trail.trimmed().isEmpty()) sections.append(ConnectLog::trailSection(trail));
  sections.append(QStringLiteral("=== self-heal ===\n") +
                  (isBlank(selfHeal) ? kNoSelfHealEntries : ConnectLog::redact(*selfHeal)));
  if (!isBlank(engine)) sections.append(ConnectLog::engineSection(*engine));
  return sections.join(QStringLiteral("\n\n"));
}

QCoro::Task<void> SettingsScreenState::shareLogs(QRect anchor) {
  // The page may close while the extension answers; the report goes out all the same, so
  // nothing below touches the page after the first wait.
  const auto fetchTunnelLogs = _collaborators.fetchTunnelLogs;
  // Copies, not references, so the coroutine frame owns both fetchers across its waits.
  const auto fetchSelfHealTrail = _collaborators.fetchSelfHealTrail;
  // Read before any wait, so the trail reflects the moment of the click.
  const QString trail = ConnectLog::dump();
  const std::optional<QString> engine = co_await fetchOrNothing(fetchTunnelLogs);
  // The fetches run one after the other: the self-heal trail is asked for only once the tunnel log
  // has answered or come back empty.
  const std::optional<QString> selfHeal = co_await fetchOrNothing(fetchSelfHealTrail);
  // The anchor tells the share service where the request came from; SettingsScreen::shareLogs()
  // picks it.
  desktop::services().share->share(_logReport(trail, engine, selfHeal), kShareSubject, anchor);
}

QCoro::Task<bool> SettingsScreenState::copySubscriptionLink() {
  // Copied for the same reason as the fetchers in shareLogs().
  const auto deviceId = _collaborators.deviceId;
  QString id;
  try {
    id = co_await deviceId();
  } catch (const std::exception&) {
    id.clear();
  }
  // No id, no link: nothing reaches the clipboard and the caller is told so.
  if (id.isEmpty()) co_return false;
  // The link trades for the device's credential: it goes to the clipboard and nowhere else.
  co_await desktop::services().clipboard->setText(RemoteConfigService::subscriptionUrl(id));
  co_return true;
}

// True only when a store exists and accepts the text; setDomainExcluded() decides what is valid,
// and on false the page shows its invalid-domain snack bar and keeps the field as typed.
bool SettingsScreenState::addWebsite(const QString& text) {
  SettingsStore* store = SettingsStore::maybeInstance();
  return store && store->setDomainExcluded(text, true);
}

void SettingsScreenState::applyCustomDns(const std::optional<QString>& answer) {
  SettingsStore* store = SettingsStore::maybeInstance();
  // A cancelled dialog sends nullopt and leaves the stored DNS as it was; an accepted empty field
  // is stored as empty text, which refresh() then shows as the hint.
  if (store && answer) store->setCustomDns(*answer);
}

QUrl SettingsScreenState::feedbackUrl() {
  QUrl url;
  url.setScheme(QStringLiteral("mailto"));
  // In a mailto URL the address is the path; the query only adds the subject.
  url.setPath(service::supportEmail());
  url.setQuery(QStringLiteral("subject=Zorv VPN feedback"));
  return url;
}

QString SettingsScreenState::versionText(const desktop::PackageInformation& info) {
  // No version gives empty text rather than " ()"; otherwise version 1.2.0 with build 45 reads
  // "1.2.0 (45)".
  if (info.version.isEmpty()) return QString();
  return info.version + QStringLiteral(" (") + info.buildNumber + QLatin1Char(')');
}

void SettingsScreenState::openUrl(const QUrl& url) {
  desktop::services().urls->open(url);
}

// ---- The page ----------------------------------------------------------------------------

namespace {

// A bold grey caption above a group of tiles; refresh() supplies its text.
QLabel* sectionLabel(QWidget* parent, const QString& name) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setContentsMargins(16, 20, 16, 4);
  label->setStyleSheet(QStringLiteral("color: #757575; font-size: 13px; font-weight: 600;"));
  return label;
}

// Wrapped, muted text under a control; the padding fixes its place in the column and the pixel
// size is 12 or 13 at the call sites.
QLabel* noteLabel(QWidget* parent, const QString& name, int pixelSize, const QMargins& padding) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setWordWrap(true);
  label->setContentsMargins(padding);
  label->setStyleSheet(
      QStringLiteral("color: %1; font-size: %2px;").arg(cssColor(mutedTextColor())).arg(pixelSize));
  return label;
}

QWidget* divider(QWidget* parent) {
  auto* line = new Divider(24, parent);
  // Every divider gets this same name, so the name finds dividers as a kind, not one of them.
  line->setObjectName(QStringLiteral("settings_divider"));
  return line;
}

// An empty name leaves the object name unset; every trailing icon shares one grey.
ListTile* listTile(QWidget* parent, const QString& name, Icon leading, std::optional<Icon> trailing,
                   const QColor& leadingColor = QColor(0x61, 0x61, 0x61)) {
  auto* tile = new ListTile(parent);
  if (!name.isEmpty()) tile->setObjectName(name);
  tile->setLeadingIcon(leading, leadingColor);
  if (trailing) tile->setTrailingIcon(*trailing, QColor(0x75, 0x75, 0x75));
  return tile;
}

// An icon that follows the layout direction it is placed in.
class IconLabel : public QLabel {
 public:
  IconLabel(Icon icon, int pixelSize, QWidget* parent) : QLabel(parent), _icon(icon), _pixelSize(pixelSize) {
    render();
  }

 protected:
  // Re-renders on a direction change, so the icon follows a switch between left-to-right and
  // right-to-left.
  void changeEvent(QEvent* event) override {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::LayoutDirectionChange) render();
  }

 private:
  // The pixmap is drawn at the widget's device pixel ratio at the time of rendering.
  void render() {
    setPixmap(
        iconPixmap(_icon, _pixelSize, QColor(0x61, 0x61, 0x61), layoutDirection(), devicePixelRatioF()));
  }

  Icon _icon;
  int _pixelSize;
};

// A header of the split-tunnel section: the icon, a gap and the title.
QWidget* sectionHeader(QWidget* parent, Icon icon, QLabel*& title) {
  // The title label is handed back through the reference so refresh() can set its text later.
  auto* header = new QWidget(parent);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(16, 4, 16, 4);
  row->setSpacing(8);
  auto* glyph = new IconLabel(icon, 20, header);
  glyph->setObjectName(QStringLiteral("icon"));
  title = new QLabel(header);
  title->setStyleSheet(QStringLiteral("font-weight: 600;"));
  title->setWordWrap(true);
  row->addWidget(glyph);
  row->addWidget(title, 1);
  return header;
}

}  // namespace

// Tiles are built in display order; no value is read from the store here, since the refresh() at
// the end fills every text, check and visibility.
SettingsScreen::SettingsScreen(SettingsCollaborators collaborators, QWidget* parent)
    : QWidget(parent), _state(new SettingsScreenState(std::move(collaborators), this)) {
  const PageFrame frame = framePage(this, QStringLiteral("settings_title"));
  _title = frame.title;
  QVBoxLayout* list = addScrollingBody(frame, QStringLiteral("settings_list"));
  QWidget* body = list->parentWidget();
  // Builds a switch tile that writes through the given store setter; the store is looked up on
  // each toggle, not captured, so one created after the page is still reached.
  const auto storeSwitch = [body, this](const QString& name, Icon icon, void (SettingsStore::*set)(bool)) {
    auto* tile = new SwitchTile(icon, body);
    tile->setObjectName(name);
    connect(tile, &SwitchTile::toggled, this, [set](bool on) {
      if (SettingsStore* store = SettingsStore::maybeInstance()) (store->*set)(on);
    });
    return tile;
  };
  // Records a widget to be hidden while no store exists; see refresh().
  const auto bound = [this](QWidget* w) {
    _storeBound.append(w);
    return w;
  };

  list->addWidget(new TelegramSettingsTile(body));
  list->addWidget(new TelegramSupportTile(body));

  _language = listTile(body, QStringLiteral("settings_language_tile"), Icon::language, Icon::chevron);
  connect(_language, &ListTile::clicked, this, &SettingsScreen::openLanguageSheet);
  list->addWidget(bound(_language));

  _connectionLabel = sectionLabel(body, QStringLiteral("settings_connection_section"));
  list->addWidget(_connectionLabel);

  _autoConnect =
      storeSwitch(QStringLiteral("auto_connect_switch"), Icon::autoChoice, &SettingsStore::setAutoConnect);
  list->addWidget(bound(_autoConnect));

  _killSwitch = storeSwitch(QStringLiteral("kill_switch"), Icon::killSwitch, &SettingsStore::setKillSwitch);
  list->addWidget(bound(_killSwitch));

  // Not built with storeSwitch(), because its handler must skip the write while the kill switch is
  // on.
  _reconnect = new SwitchTile(Icon::reconnect, body);
  _reconnect->setObjectName(QStringLiteral("reconnect_on_drop_switch"));
  connect(_reconnect, &SwitchTile::toggled, this, [](bool on) {
    SettingsStore* store = SettingsStore::maybeInstance();
    // While the kill switch holds the switch on, the stored choice stays as the user left it.
    if (store && !store->killSwitch()) store->setReconnectOnDrop(on);
  });
  list->addWidget(bound(_reconnect));

  auto* protocol = new QWidget(body);
  protocol->setObjectName(QStringLiteral("settings_protocol"));
  auto* protocolColumn = new QVBoxLayout(protocol);
  protocolColumn->setContentsMargins(0, 0, 0, 0);
  protocolColumn->setSpacing(0);
  _protocolTile = listTile(protocol, QString(), Icon::protocol, std::nullopt);
  // The choice is added to the tile's own layout after its contents, so it sits on the same row as
  // the title.
  _protocol = new SegmentedButton(_protocolTile);
  _protocol->setObjectName(QStringLiteral("settings_protocol_choice"));
  _protocol->addSegment(QStringLiteral("auto"), QStringLiteral("Auto"));
  _protocol->addSegment(QStringLiteral("udp"), QStringLiteral("UDP"));
  _protocol->addSegment(QStringLiteral("tcp"), QStringLiteral("TCP"));
  static_cast<QBoxLayout*>(_protocolTile->layout())->addWidget(_protocol, 0, Qt::AlignVCenter);
  // Writes the segment key ("auto", "udp" or "tcp") as is; protocolSegment() maps the stored value
  // back when refresh() runs.
  connect(_protocol, &SegmentedButton::selectionChanged, this, [](const QString& value) {
    if (SettingsStore* store = SettingsStore::maybeInstance()) store->setProtocol(value);
  });
  _protocolNote = noteLabel(protocol, QStringLiteral("settings_protocol_note"), 12, QMargins(16, 0, 16, 8));
  protocolColumn->addWidget(_protocolTile);
  protocolColumn->addWidget(_protocolNote);
  list->addWidget(bound(protocol));

  // Not store-bound: sharing logs and copying the link work with or without a store, so these two
  // tiles stay visible.
  _shareLogs =
      listTile(body, QStringLiteral("settings_share_logs_tile"), Icon::logs, Icon::share, primaryColor());
  connect(_shareLogs, &ListTile::clicked, this, &SettingsScreen::shareLogs);
  list->addWidget(_shareLogs);

  _subscription = listTile(body, QStringLiteral("settings_subscription_tile"), Icon::link, std::nullopt);
  // Set here rather than through listTile() so the copy icon can be given size 20.
  _subscription->setTrailingIcon(Icon::copy, QColor(0x75, 0x75, 0x75), 20);
  connect(_subscription, &ListTile::clicked, this, &SettingsScreen::copySubscriptionLink);
  list->addWidget(_subscription);

  _privacyLabel = sectionLabel(body, QStringLiteral("settings_privacy_section"));
  list->addWidget(_privacyLabel);

  _adBlock = storeSwitch(QStringLiteral("ad_block_switch"), Icon::adBlock, &SettingsStore::setAdBlock);
  list->addWidget(bound(_adBlock));

  _customDns = listTile(body, QStringLiteral("custom_dns_tile"), Icon::dns, Icon::chevron);
  connect(_customDns, &ListTile::clicked, this, &SettingsScreen::openCustomDnsDialog);
  list->addWidget(bound(_customDns));

  list->addWidget(divider(body));

  auto* split = new QWidget(body);
  split->setObjectName(QStringLiteral("settings_split_tunnel"));
  auto* splitColumn = new QVBoxLayout(split);
  splitColumn->setContentsMargins(0, 0, 0, 0);
  splitColumn->setSpacing(0);
  splitColumn->addWidget(sectionHeader(split, Icon::split, _appsHeader));
  _iosNote = noteLabel(split, QStringLiteral("settings_split_tunnel_note"), 13, QMargins(16, 0, 16, 12));
  splitColumn->addWidget(_iosNote);
  splitColumn->addWidget(divider(split));
  splitColumn->addWidget(sectionHeader(split, Icon::website, _websiteHeader));
  _websiteSubtitle =
      noteLabel(split, QStringLiteral("settings_website_subtitle"), 13, QMargins(16, 0, 16, 4));
  splitColumn->addWidget(_websiteSubtitle);
  auto* addRow = new QWidget(split);
  auto* addLayout = new QHBoxLayout(addRow);
  addLayout->setContentsMargins(16, 4, 8, 4);
  auto* fieldColumn = new QVBoxLayout;
  fieldColumn->setSpacing(2);
  _websiteLabel = new QLabel(addRow);
  _websiteLabel->setObjectName(QStringLiteral("site_bypass_label"));
  _websiteLabel->setStyleSheet(QStringLiteral("font-size: 12px; color: %1;").arg(cssColor(mutedTextColor())));
  _websiteField = new QLineEdit(addRow);
  _websiteField->setObjectName(QStringLiteral("site_bypass_field"));
  _websiteField->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase);
  // Return in the field and the add button both lead to addWebsite().
  connect(_websiteField, &QLineEdit::returnPressed, this, &SettingsScreen::addWebsite);
  fieldColumn->addWidget(_websiteLabel);
  fieldColumn->addWidget(_websiteField);
  auto* add = new QPushButton(addRow);
  add->setObjectName(QStringLiteral("settings_add_website"));
  add->setFlat(true);
  add->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(primaryColor())));
  connect(add, &QPushButton::clicked, this, &SettingsScreen::addWebsite);
  _addWebsite = add;
  addLayout->addLayout(fieldColumn, 1);
  addLayout->addWidget(add, 0, Qt::AlignBottom);
  splitColumn->addWidget(addRow);
  // Holds one checkbox per excluded domain; refreshDomains() empties and refills it on every
  // refresh.
  _domains = new QVBoxLayout;
  _domains->setSpacing(0);
  splitColumn->addLayout(_domains);
  _presetsNote = noteLabel(split, QStringLiteral("settings_presets_note"), 12, QMargins(16, 4, 16, 12));
  splitColumn->addWidget(_presetsNote);
  list->addWidget(bound(split));

  _aboutLabel = sectionLabel(body, QStringLiteral("settings_about_section"));
  list->addWidget(_aboutLabel);

  auto* about = new QWidget(body);
  about->setObjectName(QStringLiteral("settings_about"));
  auto* aboutColumn = new QVBoxLayout(about);
  aboutColumn->setContentsMargins(0, 0, 0, 0);
  aboutColumn->setSpacing(0);
  _version = listTile(about, QStringLiteral("settings_version_tile"), Icon::info, std::nullopt);
  // The version text is set once here; refresh() never changes it.
  _versionText = new QLabel(SettingsScreenState::versionText(desktop::packageInformation()), _version);
  _versionText->setObjectName(QStringLiteral("settings_version_text"));
  static_cast<QBoxLayout*>(_version->layout())->addWidget(_versionText, 0, Qt::AlignVCenter);
  _privacyPolicy =
      listTile(about, QStringLiteral("settings_privacy_policy_tile"), Icon::privacy, Icon::chevron);
  // The URL is built at click time from _ctxLang(_privacyPolicy), so a later language change needs
  // no rewiring.
  connect(_privacyPolicy, &ListTile::clicked, this,
          [this] { SettingsScreenState::openUrl(QUrl(privacyPolicyUrl(_ctxLang(_privacyPolicy)))); });
  _feedback = listTile(about, QStringLiteral("settings_feedback_tile"), Icon::feedback, Icon::chevron);
  connect(_feedback, &ListTile::clicked, this,
          [] { SettingsScreenState::openUrl(SettingsScreenState::feedbackUrl()); });
  aboutColumn->addWidget(_version);
  aboutColumn->addWidget(_privacyPolicy);
  aboutColumn->addWidget(_feedback);
  list->addWidget(about);

  // An empty box at the end, so the last tile does not sit on the window's edge.
  auto* end = new QWidget(body);
  end->setObjectName(QStringLiteral("settings_end_space"));
  end->setFixedHeight(24);
  list->addWidget(end);
  // The stretch takes any spare height when the page is taller than its list, keeping the tiles
  // packed at the top.
  list->addStretch(1);

  refresh();
}

QString SettingsScreen::text(L10nKey key, const char* english) const {
  return screenText(this, key, english);
}

void SettingsScreen::followStore() {
  SettingsStore* store = SettingsStore::maybeInstance();
  // Rewires only when the instance differs from the one followed, so repeated refreshes never
  // stack connections to the same store.
  if (store == _followedStore) return;
  if (_followedStore) disconnect(_followedStore, nullptr, this, nullptr);
  _followedStore = store;
  if (store) connect(store, &SettingsStore::changed, this, &SettingsScreen::refresh);
}

void SettingsScreen::refresh() {
  // Called first so a store that appeared since the last refresh starts driving the page from now
  // on.
  followStore();
  _title->setText(text(L10nKey::navSettings, "Settings"));
  _connectionLabel->setText(text(L10nKey::settingsConnectionSection, "Connection"));
  _privacyLabel->setText(text(L10nKey::settingsPrivacySection, "Privacy"));
  _aboutLabel->setText(text(L10nKey::settingsAboutSection, "About"));

  // Fixed texts: support reads these in Russian whatever the app's language.
  _shareLogs->setTitle(QStringLiteral("Поделиться логами"));
  _shareLogs->setSubtitle(QStringLiteral("Отправить журнал подключения в поддержку"));
  _subscription->setTitle(text(L10nKey::subscriptionLinkTitle, "Subscription link"));
  _subscription->setSubtitle(text(L10nKey::subscriptionLinkSubtitle,
                                  "Copy — import your servers into a compatible VPN app (Happ, v2rayTun)"));
  _version->setTitle(text(L10nKey::settingsVersion, "Version"));
  _privacyPolicy->setTitle(text(L10nKey::linkPrivacyPolicy, "Privacy Policy"));
  _feedback->setTitle(text(L10nKey::settingsFeedback, "Feedback"));

  SettingsStore* store = SettingsStore::maybeInstance();
  // Without a store the store-bound tiles are hidden and the rest is skipped, so their texts stay
  // as last set; the tiles above stay visible and translated.
  for (QWidget* w : _storeBound) w->setVisible(store != nullptr);
  if (!store) return;

  _language->setTitle(text(L10nKey::settingsLanguage, "Language"));
  _language->setSubtitle(SettingsScreenState::languageSubtitle(
      store->localeOverride(), text(L10nKey::settingsLanguageSystem, "System default")));

  _autoConnect->setTitle(text(L10nKey::settingsAutoConnectTitle, "Auto-connect on launch"));
  _autoConnect->setSubtitle(text(L10nKey::settingsAutoConnectSubtitle,
                                 "Connect every time you open the app, even if you left the VPN off"));
  _autoConnect->setChecked(store->autoConnect());

  _killSwitch->setTitle(text(L10nKey::settingsKillSwitch, "Kill Switch"));
  _killSwitch->setSubtitle(text(L10nKey::settingsKillSwitchSubtitle,
                                "Block all traffic if the VPN drops. Applied on the next connection."));
  _killSwitch->setChecked(store->killSwitch());

  _reconnect->setTitle(text(L10nKey::settingsReconnectOnDropTitle, "Reconnect in the background"));
  // The kill switch forces the tile on and locked; the stored reconnect value is neither shown nor
  // written meanwhile, so turning the kill switch off brings back the user's own choice.
  if (store->killSwitch()) {
    _reconnect->setChecked(true);
    _reconnect->setLocked(true);
    _reconnect->setSubtitle(
        text(L10nKey::settingsReconnectOnDropLockedByKillSwitch, "Always on while the Kill Switch is on"));
  } else {
    _reconnect->setLocked(false);
    _reconnect->setChecked(store->reconnectOnDrop());
    _reconnect->setSubtitle(text(L10nKey::settingsReconnectOnDropSubtitle,
                                 "Let the system bring the VPN back if it drops while the app is closed. "
                                 "Applied on the next connection."));
  }

  _protocolTile->setTitle(text(L10nKey::settingsProtocol, "Protocol"));
  // The stored value goes through protocolSegment(), so an unknown value shows Auto.
  _protocol->setSelected(SettingsScreenState::protocolSegment(store->protocol()));
  _protocolNote->setText(
      text(L10nKey::settingsProtocolNote,
           "Auto picks the best transport. TCP is the most reliable on restricted networks."));

  _adBlock->setTitle(text(L10nKey::settingsAdBlock, "Ad Block"));
  _adBlock->setSubtitle(text(L10nKey::settingsAdBlockSubtitle, "Block ads and trackers via DNS"));
  _adBlock->setChecked(store->adBlock());

  const QString dns = store->customDns();
  _customDns->setTitle(text(L10nKey::settingsCustomDns, "Custom DNS"));
  _customDns->setSubtitle(dns.isEmpty() ? text(L10nKey::settingsCustomDnsHint, "e.g. 1.1.1.1") : dns);

  _appsHeader->setText(text(L10nKey::settingsTrustedAppsHeader, "Trusted apps (split tunnel)"));
  _iosNote->setText(
      text(L10nKey::settingsSplitTunnelIosNote,
           "On iOS, Apple does not allow excluding individual apps from the VPN. Website bypass "
           "below still works; for an app that blocks on VPN, turn the VPN off briefly or use a "
           "clean IP."));
  _websiteHeader->setText(text(L10nKey::settingsWebsiteBypassTitle, "Websites outside the VPN"));
  _websiteSubtitle->setText(text(L10nKey::settingsWebsiteBypassSubtitle,
                                 "These sites open directly, bypassing the VPN (Android and iOS)."));
  _websiteLabel->setText(text(L10nKey::settingsWebsiteBypassTitle, "website"));
  _websiteField->setPlaceholderText(text(L10nKey::settingsWebsiteHint, "e.g. example.com"));
  // Cast back to the QPushButton built in the constructor.
  static_cast<QPushButton*>(_addWebsite)->setText(text(L10nKey::settingsAddWebsite, "Add website"));
  // The domain rows are rebuilt on each refresh, so a change in the store shows up here.
  refreshDomains(*store);
  // The presets note shows only while the store reports ruContext().
  _presetsNote->setVisible(store->ruContext());
  _presetsNote->setText(text(L10nKey::settingsPresetsNote,
                             "Popular Russian apps and sites (banks, airlines, government) bypass the VPN "
                             "automatically."));
}

void SettingsScreen::refreshDomains(SettingsStore& store) {
  // Later, not now: the row being unticked is still inside its own signal.
  while (QLayoutItem* item = _domains->takeAt(0)) {
    if (QWidget* row = item->widget()) {
      // Hidden at once, because deleteLater() removes the row only on a later pass of the event
      // loop.
      row->hide();
      // Cleared so a search by object name no longer finds a row that is waiting to be deleted.
      row->setObjectName(QString());
      row->deleteLater();
    }
    delete item;
  }
  // Sorted so the rows read in alphabetical order whatever order the store keeps.
  QStringList domains = store.excludedDomains().values();
  std::sort(domains.begin(), domains.end());
  for (const QString& domain : domains) {
    auto* box = new QCheckBox(domain, this);
    box->setObjectName(QStringLiteral("site_bypass_domain_") + domain);
    // Every row starts ticked, since each one is an excluded domain.
    box->setChecked(true);
    box->setStyleSheet(QStringLiteral("QCheckBox { margin: 4px 16px; }"));
    connect(box, &QCheckBox::toggled, this, [domain](bool on) {
      // Only unticking writes: it removes the domain from the store, whose changed() then runs
      // refresh() and rebuilds the list without that row.
      if (SettingsStore* s = SettingsStore::maybeInstance(); s && !on) s->setDomainExcluded(domain, false);
    });
    _domains->addWidget(box);
  }
}

void SettingsScreen::openLanguageSheet() {
  SettingsStore* store = SettingsStore::maybeInstance();
  if (!store) return;
  // Parented to the page; the store check above means the sheet opens only while a store exists.
  auto* sheet = new BottomSheet(this);
  sheet->setObjectName(QStringLiteral("language_sheet"));
  auto* heading = new QLabel(text(L10nKey::settingsLanguage, "Language"), sheet);
  heading->setContentsMargins(20, 4, 20, 8);
  heading->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 500;"));
  sheet->column()->addWidget(heading);
  auto* group = new QButtonGroup(sheet);
  const std::optional<LocaleTag> override = store->localeOverride();
  // No override gives an empty current, which ticks the system-default option because its code is
  // empty too; an override of "ru" ticks language_option_ru.
  const QString current = override ? override->language : QString();
  const auto addOption = [&](const QString& name, const QString& label, std::optional<QString> code) {
    auto* option = new QRadioButton(label, sheet);
    option->setObjectName(name);
    option->setChecked(code.value_or(QString()) == current);
    option->setContentsMargins(16, 0, 16, 0);
    option->setStyleSheet(QStringLiteral("padding: 10px 16px;"));
    group->addButton(option);
    sheet->column()->addWidget(option);
    // The sheet is the connection's context, so the handler goes with it; the language change is
    // detached, so the sheet closes at once without waiting for the write to finish.
    connect(option, &QRadioButton::clicked, sheet, [sheet, code] {
      detach(SettingsScreenState::chooseLanguage(code), QStringLiteral("settings: language"));
      sheet->close();
    });
  };
  addOption(QStringLiteral("language_option_system"), text(L10nKey::settingsLanguageSystem, "System default"),
            std::nullopt);
  // Each code in the table becomes one option named after its code, labelled in its own language.
  for (const auto& [code, name] : SettingsScreenState::_languageNames())
    addOption(QStringLiteral("language_option_") + code, name, code);
  sheet->present();
}

void SettingsScreen::openCustomDnsDialog() {
  SettingsStore* store = SettingsStore::maybeInstance();
  if (!store) return;
  auto* dialog = new AppDialog(this, text(L10nKey::settingsCustomDns, "Custom DNS"));
  dialog->setObjectName(QStringLiteral("custom_dns_dialog"));
  dialog->confirmButton()->setObjectName(QStringLiteral("custom_dns_ok"));
  auto* field = new QLineEdit(store->customDns(), dialog);
  field->setObjectName(QStringLiteral("custom_dns_field"));
  field->setPlaceholderText(text(L10nKey::settingsCustomDnsHint, "e.g. 1.1.1.1"));
  field->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase);
  dialog->content()->addWidget(field);
  connect(dialog, &QDialog::finished, dialog, [field](int result) {
    SettingsScreenState::applyCustomDns(result == QDialog::Accepted ? std::optional(field->text().trimmed())
                                                                    : std::nullopt);
  });
  // open() returns at once; the outcome arrives through finished.
  dialog->open();
}

void SettingsScreen::shareLogs() {
  // Falls back to a 1×1 rectangle at the screen origin when the tile is hidden or has no size;
  // otherwise the anchor is the tile's rectangle in global coordinates.
  QRect anchor(0, 0, 1, 1);
  if (_shareLogs->isVisible() && !_shareLogs->size().isEmpty())
    anchor = QRect(_shareLogs->mapToGlobal(QPoint(0, 0)), _shareLogs->size());
  // Detached, so the click returns at once while the state object runs the fetches and the share.
  detach(_state->shareLogs(anchor), QStringLiteral("settings: share logs"));
}

void SettingsScreen::copySubscriptionLink() {
  detach(
      [](SettingsScreen* self, LifeGuard::Weak alive) -> QCoro::Task<void> {
        const bool copied = co_await self->_state->copySubscriptionLink();
        if (!copied || !alive.alive()) co_return;
        SnackBar::show(self, self->text(L10nKey::subscriptionUrlCopied, "Subscription URL copied"),
                       SettingsScreenState::kSnackBarMs);
      }(this, _life.weak()),
      QStringLiteral("settings: subscription link"));
}

void SettingsScreen::addWebsite() {
  // On success only the field is cleared.
  if (SettingsScreenState::addWebsite(_websiteField->text())) {
    _websiteField->clear();
    return;
  }
  // Any rejected text, empty text included, shows this message and leaves the field as typed so it
  // can be corrected.
  SnackBar::show(this, text(L10nKey::settingsInvalidDomain, "Enter a valid website, e.g. example.com"),
                 SettingsScreenState::kSnackBarMs);
}

void SettingsScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Re-followed on every show because the page may have moved in the tree; the refresh after it
  // picks up the catalogue of whatever scope is now the nearest.
  followCatalogue(this, _scope, [this] { refresh(); });
  refresh();
}

}  // namespace zorv
