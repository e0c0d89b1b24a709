#pragma once

#include "app/ui/widgets/icons.h"
#include "app/ui/widgets/list_tile.h"

#include <QAbstractButton>
#include <QWidget>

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
// only when the user moves the switch (or taps the row), never on setChecked.
class SwitchTile : public ListTile {
  Q_OBJECT

 public:
  explicit SwitchTile(Icon icon, QWidget* parent = nullptr);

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

 private:
  Switch* _switch;
};

}  // namespace zorv
