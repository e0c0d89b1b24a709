#pragma once

#include <QString>
#include <QWidget>

class QButtonGroup;
class QHBoxLayout;

namespace zorv {

// A single-choice row of segments, each a value with a label. selectionChanged() fires when the
// user picks a segment, never on setSelected.
class SegmentedButton : public QWidget {
  Q_OBJECT

 public:
  explicit SegmentedButton(QWidget* parent = nullptr);

  void addSegment(const QString& value, const QString& label);
  void setSelected(const QString& value);
  QString selected() const;
  // Acts as a tap on the segment of `value`.
  void choose(const QString& value);

 signals:
  void selectionChanged(const QString& value);

 private:
  QButtonGroup* _group;
  QHBoxLayout* _row;
  QStringList _values;
};

}  // namespace zorv
