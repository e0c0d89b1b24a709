/*
 * Turns an Icon into a painted glyph. The X-macro table gives each icon a code point and a
 * mirroring flag, the icon font is registered once and reused, and iconPixmap draws one glyph
 * centred into a transparent image, flipping it for right-to-left layouts when the table says so.
 */
#include "app/ui/widgets/icons.h"

#include <QFontDatabase>
#include <QImage>
#include <QPainter>

namespace zorv {

namespace {

constexpr const char* kIconFontFile =
    "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";

}  // namespace

IconGlyph iconGlyph(Icon icon) {
  switch (icon) {
#define ZORV_ICON_CASE(name, codePoint, mirrored) \
  case Icon::name:                                \
    return {codePoint, mirrored};
    ZORV_ICONS(ZORV_ICON_CASE)
#undef ZORV_ICON_CASE
  }
  // Reached only for a value outside the enumerators, which gets a fixed fallback glyph.
  return {0xe000, false};
}

QString iconFontFamily() {
  // A function-local static runs the registration once; a failed load caches the empty family and
  // is not retried.
  static const QString family = [] {
    const int id = QFontDatabase::addApplicationFont(QString::fromUtf8(kIconFontFile));
    const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
    return families.isEmpty() ? QString() : families.first();
  }();
  return family;
}

QFont iconFont(int pixelSize) {
  QFont font(iconFontFamily());
  font.setPixelSize(pixelSize);
  // Without merging, a glyph missing from the icon font is not drawn from another font.
  font.setStyleStrategy(QFont::NoFontMerging);
  return font;
}

QPixmap iconPixmap(Icon icon, int pixelSize, const QColor& color, Qt::LayoutDirection direction,
                   qreal devicePixelRatio) {
  const IconGlyph glyph = iconGlyph(icon);
  QImage image(QSize(pixelSize, pixelSize) * devicePixelRatio, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(devicePixelRatio);
  image.fill(Qt::transparent);
  {
    // The painter lives in its own scope so it has finished with the image before the image is
    // mirrored or converted.
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(iconFont(pixelSize));
    painter.setPen(color);
    const char32_t cp = glyph.codePoint;
    painter.drawText(QRect(0, 0, pixelSize, pixelSize), Qt::AlignCenter, QString::fromUcs4(&cp, 1));
  }
  // Flipping the finished image, not the painter, keeps the two directions pixel-exact mirrors.
  if (glyph.mirrored && direction == Qt::RightToLeft) image = image.mirrored(true, false);
  return QPixmap::fromImage(image);
}

QIcon makeIcon(Icon icon, int pixelSize, const QColor& color, Qt::LayoutDirection direction) {
  // The pixmap is built at a device pixel ratio of 1.
  return QIcon(iconPixmap(icon, pixelSize, color, direction));
}

}  // namespace zorv
