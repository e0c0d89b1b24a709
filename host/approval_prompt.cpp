#include "host/approval_prompt.h"

#include "platform/desktop/desktop_services.h"

#include <QUrl>

namespace zorv::host {

desktop::Alert approvalAlertFor(const QStringList& preferredLanguages) {
  const QString language = preferredLanguages.isEmpty() ? QStringLiteral("en") : preferredLanguages.first();
  const bool russian = language.startsWith(QStringLiteral("ru"));
  desktop::Alert a;
  a.style = desktop::AlertStyle::Informational;
  if (russian) {
    a.messageText = QStringLiteral("Разрешите системное расширение Zorv VPN");
    a.informativeText =
        QStringLiteral("macOS требует разрешения, прежде чем Zorv VPN сможет создать VPN-туннель.") +
        QStringLiteral("\n\n") +
        QStringLiteral(
            "Откройте «Основные» → «Объекты входа и расширения» → «Сетевые расширения» и включите "
            "«Zorv VPN Tunnel». Затем нажмите «Подключить» ещё раз.");
    a.buttons = {QStringLiteral("Открыть Системные настройки"), QStringLiteral("Отмена")};
  } else {
    a.messageText = QStringLiteral("Allow the Zorv VPN system extension");
    a.informativeText = QStringLiteral("macOS needs your permission before Zorv VPN can create its tunnel.") +
                        QStringLiteral("\n\n") +
                        QStringLiteral(
                            "Open General → Login Items & Extensions → Network Extensions, turn on "
                            "“Zorv VPN Tunnel”, then press Connect again.");
    a.buttons = {QStringLiteral("Open System Settings"), QStringLiteral("Cancel")};
  }
  return a;
}

void showApprovalAlert(std::function<void()> dismissed) {
  auto& services = desktop::services();
  const desktop::Alert alert = approvalAlertFor(services.system->preferredLanguages());
  services.alerts->present(alert, [dismissed = std::move(dismissed)](int response) {
    if (response == desktop::kAlertFirstButtonReturn) openExtensionSettings();
    if (dismissed) dismissed();
  });
}

void openExtensionSettings() {
  static const char* const kAddresses[] = {
      "x-apple.systempreferences:com.apple.LoginItems-Settings.extension",
      "x-apple.systempreferences:com.apple.ExtensionsPreferences",
      "x-apple.systempreferences:com.apple.preference.security?Security",
  };
  for (const char* address : kAddresses) {
    const QUrl url(QString::fromLatin1(address), QUrl::StrictMode);
    if (!url.isValid()) continue;
    if (desktop::services().urls->open(url)) return;
  }
}

}  // namespace zorv::host
