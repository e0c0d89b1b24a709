#pragma once

#include <QProxyStyle>

namespace zorv {

// The platform's own style with one change: in a right-to-left widget every text reads right to
// left and starts at the right edge, whatever script its first word is in. Left alone, Qt takes
// both from the text's first strong letter, so a Persian line that opens with "DNS" or an Arabic
// row title that opens with a flag would be laid out left to right and stick to the left edge.
class AppStyle : public QProxyStyle {
  Q_OBJECT

 public:
  explicit AppStyle(QStyle* base = nullptr);

  void drawItemText(QPainter* painter, const QRect& rect, int flags, const QPalette& palette, bool enabled,
                    const QString& text, QPalette::ColorRole textRole = QPalette::NoRole) const override;

  // The flags to draw a text of `widget` with: its base direction and, for a label, the edge its
  // alignment names, both taken from the widget's layout direction.
  static int directionalFlags(const QWidget* widget, int flags);
};

// For text a widget paints itself: the flag that gives it the widget's layout direction as its
// base direction (0 in a left-to-right widget). Alignments passed along with it are taken as
// they stand only with Qt::AlignAbsolute.
int textDirectionFlag(const QWidget* widget);

// Makes AppStyle the application's style; does nothing once it is.
void installAppStyle();

}  // namespace zorv
