#pragma once

// Addresses of the service's web pages and Telegram links, and opening them.

#include <QString>

#include <qcoro/qcorotask.h>

namespace zorv {

// The web site's origin, followed by "/" and `lang` for the languages with pages of their own.
QString _base(const QString& lang);
QString privacyPolicyUrl(const QString& lang);
// The channel of `lang`, or the English channel for a language without one.
QString telegramChannelUrl(const QString& lang);

// Opens the channel of `lang` with the desktop's URL opener. Never raises.
QCoro::Task<void> openTelegram(QString lang);
// Opens the support bot with this device attached, through a one-time link from the backend;
// the fixed bot link when the backend gives none or a link that is neither https: nor tg:.
// The personal link is never logged. Never raises.
QCoro::Task<void> connectTelegramSupport();

// Whether a link from the backend may be handed to the desktop: https with a host, or tg:.
bool isOpenableSupportLink(const QString& link);

}  // namespace zorv
