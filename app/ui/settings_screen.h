#pragma once

#include "app/config/locale_tag.h"
#include "app/l10n/app_localizations.h"
#include "platform/core/async.h"
#include "platform/desktop/package_info.h"

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <optional>
#include <utility>

class QCheckBox;
class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace zorv {

class ListTile;
class LocalizationScope;
class SegmentedButton;
class SettingsStore;
class SwitchTile;

// What the page reads from outside the settings store. The composition root binds the
// extension's logs; an unbound fetch counts as "the extension gave nothing". An unbound
// device id takes ensureDeviceId.
struct SettingsCollaborators {
  std::function<QCoro::Task<std::optional<QString>>()> fetchTunnelLogs{};
  std::function<QCoro::Task<std::optional<QString>>()> fetchSelfHealTrail{};
  std::function<QCoro::Task<QString>()> deviceId{};
};

// The settings page's actions, apart from the widgets so tests can drive them.
class SettingsScreenState : public QObject {
  Q_OBJECT

 public:
  static constexpr std::int64_t kSnackBarMs = 4000;
  static const QString kShareSubject;
  static const QString kNoSelfHealEntries;

  explicit SettingsScreenState(SettingsCollaborators collaborators = {}, QObject* parent = nullptr);

  // The language picker's table: code and native name, in picker order.
  static const QList<std::pair<QString, QString>>& _languageNames();
  // The language tile's subtitle: `systemText` when following the system, else the native name
  // of the chosen language (or its bare code when the table lacks it).
  static QString languageSubtitle(const std::optional<LocaleTag>& override, const QString& systemText);
  // Stores the choice (none follows the system).
  static QCoro::Task<void> chooseLanguage(std::optional<QString> code);
  // The segment shown for the stored protocol: "udp" and "tcp" as they are, anything else "auto".
  static QString protocolSegment(const QString& stored);

  // The shared report: the connect trail when there is one, the self-heal section always, and
  // the engine's log when it gave one.
  static QString _logReport(const QString& trail, const std::optional<QString>& engine,
                            const std::optional<QString>& selfHeal);
  // Builds the report and opens the share sheet at `anchor`.
  QCoro::Task<void> shareLogs(QRect anchor);
  // Puts the subscription link of this device on the clipboard; false (and nothing copied) when
  // the device id is empty or cannot be read.
  QCoro::Task<bool> copySubscriptionLink();

  // Adds a website to the bypass list; false when the text is not a website.
  static bool addWebsite(const QString& text);
  // The custom-DNS dialog's answer: none when cancelled, else the text to store (empty clears).
  static void applyCustomDns(const std::optional<QString>& answer);

  static QUrl feedbackUrl();
  static QString versionText(const desktop::PackageInformation& info);
  // Hands the address to the desktop; a failure is not the user's concern here.
  static void openUrl(const QUrl& url);

 private:
  SettingsCollaborators _collaborators;
};

// The Settings tab.
class SettingsScreen : public QWidget {
  Q_OBJECT

 public:
  explicit SettingsScreen(SettingsCollaborators collaborators = {}, QWidget* parent = nullptr);

  SettingsScreenState& state() { return *_state; }
  // Reads every value and text again.
  void refresh();

  // The tiles' taps.
  void openLanguageSheet();
  void openCustomDnsDialog();
  void shareLogs();
  void copySubscriptionLink();
  void addWebsite();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QString text(L10nKey key, const char* english) const;
  void followStore();
  void refreshDomains(SettingsStore& store);

  SettingsScreenState* _state;
  QLabel* _title = nullptr;
  // Hidden without a settings store.
  QList<QWidget*> _storeBound;
  ListTile* _language = nullptr;
  QLabel* _connectionLabel = nullptr;
  SwitchTile* _autoConnect = nullptr;
  SwitchTile* _killSwitch = nullptr;
  SwitchTile* _reconnect = nullptr;
  ListTile* _protocolTile = nullptr;
  SegmentedButton* _protocol = nullptr;
  QLabel* _protocolNote = nullptr;
  ListTile* _shareLogs = nullptr;
  ListTile* _subscription = nullptr;
  QLabel* _privacyLabel = nullptr;
  SwitchTile* _adBlock = nullptr;
  ListTile* _customDns = nullptr;
  QLabel* _appsHeader = nullptr;
  QLabel* _iosNote = nullptr;
  QLabel* _websiteHeader = nullptr;
  QLabel* _websiteSubtitle = nullptr;
  QLabel* _websiteLabel = nullptr;
  QLineEdit* _websiteField = nullptr;
  QWidget* _addWebsite = nullptr;
  QVBoxLayout* _domains = nullptr;
  QLabel* _presetsNote = nullptr;
  QLabel* _aboutLabel = nullptr;
  ListTile* _version = nullptr;
  QLabel* _versionText = nullptr;
  ListTile* _privacyPolicy = nullptr;
  ListTile* _feedback = nullptr;
  QPointer<SettingsStore> _followedStore;
  QPointer<LocalizationScope> _scope;
  LifeGuard _life;
};

}  // namespace zorv
