#pragma once

// The Telegram links of the home and settings screens.

#include "app/l10n/app_localizations.h"
#include "app/ui/widgets/list_tile.h"

#include <QToolButton>

namespace zorv {

// The language code of the locale in force at `widget`: its catalogue's language, else the
// widget's own locale.
QString _ctxLang(const QWidget* widget);

// A text button with the Telegram glyph, opening the channel of the widget's language.
class TelegramHomeLink : public QToolButton {
  Q_OBJECT

 public:
  explicit TelegramHomeLink(QWidget* parent = nullptr);

 protected:
  bool event(QEvent* event) override;

 private:
  void refresh();
};

// A settings row with the Telegram colours whose texts come from the catalogue.
class TelegramTile : public ListTile {
  Q_OBJECT

 protected:
  using Text = const QString& (AppLocalizations::*)() const;
  // `fallback` is the title without a catalogue; the subtitle shows only with one.
  TelegramTile(QWidget* parent, const QString& key, Icon leading, Text title, const QString& fallback,
               Text subtitle);
  bool event(QEvent* event) override;

 private:
  void refresh();

  Text _title;
  Text _subtitle;
  QString _fallback;
};

// The settings row that opens the channel of the tile's language.
class TelegramSettingsTile : public TelegramTile {
  Q_OBJECT

 public:
  explicit TelegramSettingsTile(QWidget* parent = nullptr);
};

// The settings row that opens the support bot with this device attached.
class TelegramSupportTile : public TelegramTile {
  Q_OBJECT

 public:
  explicit TelegramSupportTile(QWidget* parent = nullptr);
};

}  // namespace zorv
