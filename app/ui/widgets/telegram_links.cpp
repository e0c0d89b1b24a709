#include "app/ui/widgets/telegram_links.h"

#include "app/config/service_links.h"
#include "app/l10n/app_localizations.h"
#include "platform/core/async.h"

#include <QEvent>
#include <QLocale>

namespace zorv {

namespace {

const QColor kTelegramBlue = QColor::fromRgba(0xFF229ED9);
const QColor kMutedBlack = QColor::fromRgba(0x8A000000);

// Texts and icons are made again when the widget moves under another scope, or the language
// or the layout direction changes.
bool needsRefresh(const QEvent* event) {
  switch (event->type()) {
    case QEvent::ParentChange:
    case QEvent::LanguageChange:
    case QEvent::LocaleChange:
    case QEvent::LayoutDirectionChange:
      return true;
    default:
      return false;
  }
}

}  // namespace

QString _ctxLang(const QWidget* widget) {
  if (const AppLocalizations* catalogue = AppLocalizations::of(widget)) return catalogue->localeName();
  const QLocale locale = widget ? widget->locale() : QLocale();
  if (locale.language() == QLocale::C || locale.language() == QLocale::AnyLanguage)
    return QStringLiteral("en");
  return QLocale::languageToCode(locale.language());
}

TelegramHomeLink::TelegramHomeLink(QWidget* parent) : QToolButton(parent) {
  setObjectName(QStringLiteral("home_telegram_link"));
  setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  setAutoRaise(true);
  setCursor(Qt::PointingHandCursor);
  setIconSize(QSize(18, 18));
  QPalette palette = this->palette();
  palette.setColor(QPalette::ButtonText, kMutedBlack);
  setPalette(palette);
  connect(this, &QToolButton::clicked, this,
          [this] { detach(openTelegram(_ctxLang(this)), QStringLiteral("telegram: open channel")); });
  refresh();
}

void TelegramHomeLink::refresh() {
  const AppLocalizations* l10n = AppLocalizations::of(this);
  setText(l10n ? l10n->telegramChannelTitle() : QStringLiteral("Our Telegram"));
  setIcon(makeIcon(Icon::send, 18, kTelegramBlue, layoutDirection()));
}

bool TelegramHomeLink::event(QEvent* event) {
  const bool handled = QToolButton::event(event);
  if (needsRefresh(event)) refresh();
  return handled;
}

TelegramTile::TelegramTile(QWidget* parent, const QString& key, Icon leading, Text title,
                           const QString& fallback, Text subtitle)
    : ListTile(parent), _title(title), _subtitle(subtitle), _fallback(fallback) {
  setObjectName(key);
  setLeadingIcon(leading, kTelegramBlue);
  setTrailingIcon(Icon::openInNew, kMutedBlack, 18);
  refresh();
}

void TelegramTile::refresh() {
  const AppLocalizations* l10n = AppLocalizations::of(this);
  setTitle(l10n ? (l10n->*_title)() : _fallback);
  setSubtitle(l10n ? (l10n->*_subtitle)() : QString());
}

bool TelegramTile::event(QEvent* event) {
  const bool handled = ListTile::event(event);
  if (needsRefresh(event)) refresh();
  return handled;
}

TelegramSettingsTile::TelegramSettingsTile(QWidget* parent)
    : TelegramTile(parent, QStringLiteral("settings_telegram_tile"), Icon::send,
                   &AppLocalizations::telegramChannelTitle, QStringLiteral("Our Telegram"),
                   &AppLocalizations::telegramChannelSubtitle) {
  connect(this, &ListTile::clicked, this,
          [this] { detach(openTelegram(_ctxLang(this)), QStringLiteral("telegram: open channel")); });
}

TelegramSupportTile::TelegramSupportTile(QWidget* parent)
    : TelegramTile(parent, QStringLiteral("settings_telegram_support_tile"), Icon::supportAgent,
                   &AppLocalizations::telegramSupportTitle, QStringLiteral("Telegram support"),
                   &AppLocalizations::telegramSupportSubtitle) {
  connect(this, &ListTile::clicked, this,
          [] { detach(connectTelegramSupport(), QStringLiteral("telegram: open support")); });
}

}  // namespace zorv
