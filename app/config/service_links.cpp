#include "app/config/service_links.h"

#include "app/config/service_constants.h"
#include "app/config/user_api.h"
#include "platform/desktop/desktop_services.h"

#include <QStringList>
#include <QUrl>

namespace zorv {

namespace {

void openQuietly(const QString& link) {
  try {
    desktop::services().urls->open(QUrl(link));
  } catch (...) {
    // Nothing to tell the user: the desktop could not open it.
  }
}

}  // namespace

QString _base(const QString& lang) {
  static const QStringList ownPages = {"ru", "tr", "ar", "id", "hi", "th", "ms"};
  const QString origin = service::siteOrigin();
  return ownPages.contains(lang) ? origin + u'/' + lang : origin;
}

QString privacyPolicyUrl(const QString& lang) {
  return _base(lang) + QStringLiteral("/privacy/");
}

QString telegramChannelUrl(const QString& lang) {
  const auto& links = service::telegramChannelLinks();
  return links.value(lang, links.value(QStringLiteral("en")));
}

QCoro::Task<void> openTelegram(QString lang) {
  openQuietly(telegramChannelUrl(lang));
  co_return;
}

bool isOpenableSupportLink(const QString& link) {
  const QUrl url(link, QUrl::StrictMode);
  if (link.isEmpty() || !url.isValid()) return false;
  // Another scheme would open a local file or hand the link to some other program.
  if (url.scheme() == u"https") return !url.host().isEmpty();
  return url.scheme() == u"tg";
}

QCoro::Task<void> connectTelegramSupport() {
  QString link;
  try {
    const QString deviceId = co_await ensureDeviceId();
    const std::optional<QString> personal =
        co_await UserApi(UserApi::gatewayBase()).telegramLinkUrl(deviceId);
    if (personal && isOpenableSupportLink(*personal)) link = *personal;
  } catch (...) {
    // The fixed bot link below still gets the user to support.
  }
  if (link.isEmpty()) link = service::telegramSupportBotLink();
  openQuietly(link);
}

}  // namespace zorv
