#pragma once

#include "app/ui/widgets/icons.h"

#include <QWidget>
#include <optional>

class QLabel;

namespace zorv {

// A Material-style list row: an optional leading icon, a title, an optional subtitle and an
// optional trailing icon. Tapping it, or Enter/Space while it has focus, emits clicked().
// Its parts are children named "leading", "title", "subtitle" and "trailing".
class ListTile : public QWidget {
  Q_OBJECT

 public:
  explicit ListTile(QWidget* parent = nullptr);

  void setLeadingIcon(Icon icon, const QColor& color, int pixelSize = 24);
  void setTrailingIcon(Icon icon, const QColor& color, int pixelSize = 24);
  void setTitle(const QString& text);
  // Hidden while empty.
  void setSubtitle(const QString& text);

 signals:
  void clicked();

 protected:
  void changeEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  struct IconSpec {
    Icon icon;
    QColor color;
    int pixelSize;
  };
  void renderIcons();

  QLabel* _leading;
  QLabel* _title;
  QLabel* _subtitle;
  QLabel* _trailing;
  std::optional<IconSpec> _leadingIcon;
  std::optional<IconSpec> _trailingIcon;
  bool _pressed = false;
};

}  // namespace zorv
