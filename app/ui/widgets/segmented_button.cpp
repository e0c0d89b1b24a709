/*
 * Keeps a row of checkable tool buttons in one exclusive button group, using each button's group
 * id as its index into the value list, so ids, values and buttons stay in step as segments are
 * added.
 */
#include "app/ui/widgets/segmented_button.h"

#include "app/ui/screen_text.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QToolButton>

namespace zorv {

SegmentedButton::SegmentedButton(QWidget* parent)
    : QWidget(parent), _group(new QButtonGroup(this)), _row(new QHBoxLayout(this)) {
  _group->setExclusive(true);
  _row->setContentsMargins(0, 0, 0, 0);
  _row->setSpacing(0);
  // idClicked fires on clicks, including click(), but not on setChecked, so setSelected stays
  // silent and choose emits.
  connect(_group, &QButtonGroup::idClicked, this,
          [this](int id) { emit selectionChanged(_values.value(id)); });
}

void SegmentedButton::addSegment(const QString& value, const QString& label) {
  auto* button = new QToolButton(this);
  button->setObjectName(QStringLiteral("segment_") + value);
  button->setText(label);
  button->setCheckable(true);
  button->setToolButtonStyle(Qt::ToolButtonTextOnly);
  QColor tint = primaryColor();
  tint.setAlpha(48);
  const QString selected = cssColor(tint);
  button->setStyleSheet(QStringLiteral("QToolButton { border: 1px solid #9E9E9E; padding: 4px 10px; "
                                       "background: transparent; }"
                                       "QToolButton:checked { background: %1; }")
                            .arg(selected));
  // The id is the value's index, taken before the value is appended.
  _group->addButton(button, static_cast<int>(_values.size()));
  _values.append(value);
  _row->addWidget(button);
}

void SegmentedButton::setSelected(const QString& value) {
  // An unknown value gives index -1, which matches no button, so nothing changes; with duplicate
  // values the first segment wins.
  if (QAbstractButton* button = _group->button(static_cast<int>(_values.indexOf(value))))
    button->setChecked(true);
}

QString SegmentedButton::selected() const {
  // With nothing checked the id is -1 and the result is an empty string.
  return _values.value(_group->checkedId());
}

void SegmentedButton::choose(const QString& value) {
  if (QAbstractButton* button = _group->button(static_cast<int>(_values.indexOf(value)))) button->click();
}

}  // namespace zorv
