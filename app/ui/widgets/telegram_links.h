#pragma once

// The Telegram links of the home and settings screens.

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

// The settings row that opens the channel of the tile's language.
class TelegramSettingsTile : public ListTile {
  Q_OBJECT

 public:
  explicit TelegramSettingsTile(QWidget* parent = nullptr);

 protected:
  bool event(QEvent* event) override;

 private:
  void refresh();
};

// The settings row that opens the support bot with this device attached.
class TelegramSupportTile : public ListTile {
  Q_OBJECT

 public:
  explicit TelegramSupportTile(QWidget* parent = nullptr);

 protected:
  bool event(QEvent* event) override;

 private:
  void refresh();
};

}  // namespace zorv
