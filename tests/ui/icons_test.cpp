/*
 * Checks the icon table against the icon font. Each icon's code point must be in the font and must
 * ink more than 20 pixels at 24 px. Icons flagged mirrored must render as a horizontal flip in
 * right-to-left, while all others render the same in both directions.
 */
#include "app/ui/widgets/icons.h"

#include <QFontMetrics>
#include <QImage>
#include <gtest/gtest.h>

namespace zorv {
namespace {

// The ZORV_ICONS list expands each entry to its enumerator, so every icon in the table is tested.
const Icon kAllIcons[] = {
#define ZORV_ICON_LIST(name, codePoint, mirrored) Icon::name,
    ZORV_ICONS(ZORV_ICON_LIST)
#undef ZORV_ICON_LIST
};

TEST(IconTable, EveryIconIsAGlyphOfTheFont) {
  ASSERT_FALSE(iconFontFamily().isEmpty());
  const QFontMetrics metrics(iconFont(24));
  for (Icon icon : kAllIcons) {
    const char32_t cp = iconGlyph(icon).codePoint;
    SCOPED_TRACE(QString::number(cp, 16).toStdString());
    EXPECT_TRUE(metrics.inFontUcs4(cp));
    // Something is drawn: a missing glyph would leave the pixmap empty or show a box.
    const QImage image = iconPixmap(icon, 24, Qt::black, Qt::LeftToRight).toImage();
    int inked = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) inked += qAlpha(image.pixel(x, y)) > 0;
    }
    EXPECT_GT(inked, 20);
  }
}

TEST(IconTable, MirroredIconsFlipInRightToLeftOnly) {
  for (Icon icon : kAllIcons) {
    SCOPED_TRACE(int(icon));
    const QImage ltr = iconPixmap(icon, 24, Qt::black, Qt::LeftToRight).toImage();
    const QImage rtl = iconPixmap(icon, 24, Qt::black, Qt::RightToLeft).toImage();
    if (iconGlyph(icon).mirrored) {
      EXPECT_EQ(rtl, ltr.mirrored(true, false));
      EXPECT_NE(rtl, ltr) << "a mirrored icon should not be symmetric";
    } else {
      EXPECT_EQ(rtl, ltr);
    }
  }
}

}  // namespace
}  // namespace zorv
