#pragma once

#include "app/ui/widgets/icons.h"

#include <QAbstractButton>
#include <QWidget>

class QLabel;

namespace zorv {

// A Material switch: a track with a sliding thumb, in the brand colour when on.
class Switch : public QAbstractButton {
  Q_OBJECT

 public:
  explicit Switch(QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A list row with a leading icon, a title, a subtitle and a trailing switch. toggled() fires
// only when the user moves the switch, never on setChecked.
class SwitchTile : public QWidget {
  Q_OBJECT

 public:
  explicit SwitchTile(Icon icon, QWidget* parent = nullptr);

  void setTitle(const QString& text);
  void setSubtitle(const QString& text);
  QString title() const;
  QString subtitle() const;
  void setChecked(bool on);
  bool isChecked() const;
  // A locked switch shows its value and cannot be moved.
  void setLocked(bool locked);
  bool isLocked() const;
  Switch* switchButton() const { return _switch; }

 signals:
  void toggled(bool on);

 protected:
  void changeEvent(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void renderIcon();

  Icon _icon;
  QLabel* _leading;
  QLabel* _title;
  QLabel* _subtitle;
  Switch* _switch;
};

}  // namespace zorv
