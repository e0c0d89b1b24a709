// Where things land on screen in the whole app: right-to-left rows and texts, the title bar of a
// pushed page, and the dialogs.

#include "app_fixture.h"

#include "app/ui/home_screen.h"
#include "app/ui/ping_multi_node_screen.h"
#include "app/ui/settings_screen.h"
#include "app/ui/widgets/app_dialog.h"
#include "app/ui/widgets/list_tile.h"

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <functional>
#include <optional>

namespace zorv {
namespace {

using test::AppTest;

constexpr int kEdge = 4;  // how far ink may stand off an edge it is aligned to

std::string str(const QRect& r) {
  return QStringLiteral("(%1,%2 %3x%4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
}

// The ink of one text line: the box of the pixels that differ from the background.
struct Line {
  QRect ink;  // empty when the line holds no ink
};

// The lines of `label` as they came out in `picture` (a grab of `root`), cut by the label's line
// spacing, each with the box of its ink in `root`'s coordinates.
QList<Line> linesOf(const QImage& picture, const QWidget* root, const QLabel* label) {
  const QRect area(label->mapTo(root, label->contentsRect().topLeft()), label->contentsRect().size());
  // The background is the colour most of the area has.
  QHash<QRgb, int> counts;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) ++counts[picture.pixel(x, y)];
  QRgb background = 0;
  int most = -1;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it)
    if (it.value() > most) most = it.value(), background = it.key();
  const auto ink = [&](QRgb c) {
    return std::abs(qRed(c) - qRed(background)) > 48 || std::abs(qGreen(c) - qGreen(background)) > 48 ||
           std::abs(qBlue(c) - qBlue(background)) > 48 || std::abs(qAlpha(c) - qAlpha(background)) > 48;
  };
  const int spacing = label->fontMetrics().lineSpacing();
  const int count = std::max(1, static_cast<int>(std::lround(area.height() / static_cast<double>(spacing))));
  const int top = area.top() + (area.height() - count * spacing) / 2;
  QList<Line> lines;
  for (int i = 0; i < count; ++i) {
    QRect box;
    for (int y = std::max(area.top(), top + i * spacing);
         y < std::min(area.bottom() + 1, top + (i + 1) * spacing); ++y)
      for (int x = area.left(); x <= area.right(); ++x)
        if (ink(picture.pixel(x, y))) box |= QRect(x, y, 1, 1);
    lines.append({box});
  }
  return lines;
}

QRect inkOf(const QImage& picture, const QWidget* root, const QLabel* label) {
  QRect box;
  for (const Line& line : linesOf(picture, root, label)) box |= line.ink;
  return box;
}

// Every line of the label ends at its right edge and none that is shorter than the label starts
// at its left edge: the text is laid out from the right.
void expectRightAligned(const QImage& picture, const QWidget* root, const QLabel* label) {
  const QRect area(label->mapTo(root, label->contentsRect().topLeft()), label->contentsRect().size());
  const QList<Line> lines = linesOf(picture, root, label);
  int inked = 0;
  for (const Line& line : lines) {
    if (line.ink.isEmpty()) continue;
    ++inked;
    EXPECT_GE(line.ink.right(), area.right() - kEdge)
        << "line ends short of the right edge: " << str(line.ink) << " in " << str(area);
  }
  EXPECT_GT(inked, 0) << "no ink at all in " << str(area);
  // The last line is the one a left-aligned text would leave ragged at the right.
  const QRect last = lines.last().ink;
  if (!last.isEmpty() && last.width() < area.width() - 2 * kEdge) {
    EXPECT_GT(last.left(), area.left() + kEdge) << "last line starts at the left edge: " << str(last);
  }
}

QImage pictureOf(QWidget* root) {
  return root->grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

class ScreenLayoutTest : public AppTest {
 protected:
  void open(const QString& code, QSize size = {420, 2400}) {
    preferredLocales = {code};
    make(size);
    toShell();
  }
  void close() {
    app.reset();
    VirtualClock::flush();
    SettingsStore::resetForTesting();
    RootTab::resetForTesting();
  }
  SettingsScreen* settings() {
    rootTab().setValue(3);
    VirtualClock::flush();
    return shell()->pages()->findChild<SettingsScreen*>();
  }
  QWidget* push(const char* button) {
    rootTab().setValue(0);
    VirtualClock::flush();
    shell()->pages()->findChild<HomeScreen*>()->findChild<QPushButton*>(QString::fromLatin1(button))->click();
    VirtualClock::flush();
    return app->gate()->pushed().isEmpty() ? nullptr : app->gate()->pushed().last().data();
  }
  static QLabel* part(QWidget* tile, const char* name) {
    return tile ? tile->findChild<QLabel*>(QString::fromLatin1(name)) : nullptr;
  }
};

TEST_F(ScreenLayoutTest, RightToLeftRowsAndTextsStartAtTheRight) {
  struct Row {
    const char* screen;
    const char* widget;
    // Given a picture of the screen's page and the page, checks the widget.
    std::function<void(const QImage&, QWidget*)> check;
  };
  const auto rightAligned = [](const char* tile, const char* label) {
    return [tile, label](const QImage& picture, QWidget* page) {
      QWidget* holder = page->findChild<QWidget*>(QString::fromLatin1(tile));
      ASSERT_NE(holder, nullptr);
      QLabel* text = label ? part(holder, label) : qobject_cast<QLabel*>(holder);
      ASSERT_NE(text, nullptr);
      expectRightAligned(picture, page, text);
    };
  };
  const Row rows[] = {
      // A title whose first word is Latin ("DNS مخصّص", "DNS سفارشی").
      {"settings", "custom DNS title", rightAligned("custom_dns_tile", "title")},
      // A note that opens with "Auto/TCP (VLESS+Reality)" and wraps.
      {"settings", "protocol note", rightAligned("settings_protocol_note", nullptr)},
      // The share-logs tile reads in Russian in every language.
      {"settings", "share-logs title", rightAligned("settings_share_logs_tile", "title")},
      {"settings", "share-logs subtitle", rightAligned("settings_share_logs_tile", "subtitle")},
      {"ping", "row title and result",
       [](const QImage& picture, QWidget* page) {
         const QList<QWidget*> found = page->findChildren<QWidget*>(QStringLiteral("ping_row"));
         ASSERT_GE(found.size(), 3);
         for (QWidget* row : {found.first(), found.last()}) {
           QLabel* title = row->findChildren<QLabel*>().value(0);
           QLabel* host = row->findChildren<QLabel*>().value(1);
           QLabel* result = row->findChild<QLabel*>(QStringLiteral("ping_result"));
           ASSERT_TRUE(title && host && result);
           SCOPED_TRACE(title->text().toStdString());
           // The leading edge is on the right: the title stands right of its result.
           EXPECT_GT(inkOf(picture, page, title).left(), inkOf(picture, page, result).right());
           expectRightAligned(picture, page, title);
           expectRightAligned(picture, page, host);
         }
       }},
  };
  for (const QString& code : {QStringLiteral("ar"), QStringLiteral("fa")}) {
    SCOPED_TRACE(code.toStdString());
    open(code);
    QWidget* settingsPage = settings();
    ASSERT_NE(settingsPage, nullptr);
    ASSERT_EQ(settingsPage->layoutDirection(), Qt::RightToLeft);
    const QImage settingsPicture = pictureOf(settingsPage);
    QWidget* pingPage = push("home_ping_btn");
    ASSERT_NE(pingPage, nullptr);
    const QImage pingPicture = pictureOf(pingPage);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.screen) + ": " + row.widget);
      const bool ping = QLatin1String(row.screen) == QLatin1String("ping");
      row.check(ping ? pingPicture : settingsPicture, ping ? pingPage : settingsPage);
    }
    close();
  }
}

TEST_F(ScreenLayoutTest, PushedPagesHaveOneTitleBarWithTheBackArrow) {
  for (const QString& code : {QStringLiteral("en"), QStringLiteral("ar")}) {
    SCOPED_TRACE(code.toStdString());
    const bool rtl = code == QLatin1String("ar");
    open(code, {420, 820});
    for (const auto& [button, titleName] :
         {std::pair{"home_ping_btn", "ping_title"}, {"home_test_btn", "diag_title"}}) {
      SCOPED_TRACE(button);
      QWidget* page = push(button);
      ASSERT_NE(page, nullptr);
      auto* back = page->findChild<QToolButton*>(QStringLiteral("page_back"));
      auto* title = page->findChild<QLabel*>(QString::fromLatin1(titleName));
      ASSERT_TRUE(back && title);
      const QRect arrow(back->mapTo(page, QPoint()), back->size());
      const QRect bar(title->mapTo(page, QPoint()), title->size());
      // The title is the page's first row, and the arrow sits on it.
      EXPECT_EQ(bar.top(), 0);
      EXPECT_GE(arrow.center().y(), bar.top());
      EXPECT_LE(arrow.center().y(), bar.bottom());
      // The arrow leads, and the title's text follows right beside it.
      const QRect ink = inkOf(pictureOf(page), page, title);
      ASSERT_FALSE(ink.isEmpty());
      if (rtl) {
        EXPECT_LT(ink.right(), arrow.left());
        EXPECT_LE(arrow.left() - ink.right(), 24);
      } else {
        EXPECT_GT(ink.left(), arrow.right());
        EXPECT_LE(ink.left() - arrow.right(), 24);
      }
      app->gate()->pop();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    close();
  }
}

// The push button of `dialog` that reads `text`, or null.
QPushButton* buttonReading(QDialog* dialog, const QString& text) {
  for (QPushButton* b : dialog->findChildren<QPushButton*>())
    if (b->text() == text && b->isVisible()) return b;
  return nullptr;
}

QLabel* labelReading(QDialog* dialog, const QString& text) {
  for (QLabel* l : dialog->findChildren<QLabel*>())
    if (l->text() == text && l->isVisible()) return l;
  return nullptr;
}

TEST_F(ScreenLayoutTest, AddNodeAndCustomDnsDialogsShareOneStyle) {
  for (const QString& code : {QStringLiteral("en"), QStringLiteral("ar")}) {
    SCOPED_TRACE(code.toStdString());
    const bool rtl = code == QLatin1String("ar");
    open(code, {420, 820});
    // The toolkit's own label, in the app's language.
    const QString cancel = AppDialog::standardText(QDialogButtonBox::Cancel);
    if (rtl) {
      EXPECT_NE(cancel, QStringLiteral("Cancel"));
    }
    const AppLocalizations* l10n = AppLocalizations::of(shell());
    ASSERT_NE(l10n, nullptr);

    SettingsScreen* settingsPage = settings();
    emit settingsPage->findChild<ListTile*>(QStringLiteral("custom_dns_tile"))->clicked();
    auto* dns = settingsPage->findChild<QDialog*>(QStringLiteral("custom_dns_dialog"));
    QWidget* pingPage = push("home_ping_btn");
    ASSERT_NE(pingPage, nullptr);
    pingPage->findChild<QPushButton*>(QStringLiteral("ping_add_node"))->click();
    auto* add = pingPage->findChild<QDialog*>(QStringLiteral("ping_add_dialog"));
    ASSERT_TRUE(dns && add);
    VirtualClock::flush();

    struct Case {
      QDialog* dialog;
      QString title;
      QString confirm;
    };
    const Case cases[] = {
        {dns, l10n->settingsCustomDns(), AppDialog::standardText(QDialogButtonBox::Ok)},
        {add, l10n->pingAddNode(), l10n->btnAdd()},
    };
    QList<QFont> titleFonts;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.title.toStdString());
      ASSERT_TRUE(c.dialog->isVisible());
      EXPECT_EQ(c.dialog->layoutDirection(), rtl ? Qt::RightToLeft : Qt::LeftToRight);
      EXPECT_GE(c.dialog->width(), AppDialog::kMinWidth);
      QLabel* title = labelReading(c.dialog, c.title);
      QPushButton* no = buttonReading(c.dialog, cancel);
      QPushButton* yes = buttonReading(c.dialog, c.confirm);
      ASSERT_TRUE(title && no && yes);
      titleFonts.append(title->font());
      // Cancel, then the confirming action, in reading order; the confirming one ends the row.
      const QRect noBox(no->mapTo(c.dialog, QPoint()), no->size());
      const QRect yesBox(yes->mapTo(c.dialog, QPoint()), yes->size());
      EXPECT_EQ(noBox.center().y(), yesBox.center().y());
      if (rtl) {
        EXPECT_LT(yesBox.right(), noBox.left());
        EXPECT_LT(yesBox.left(), c.dialog->width() / 2);
      } else {
        EXPECT_GT(yesBox.left(), noBox.right());
        EXPECT_GT(yesBox.right(), c.dialog->width() / 2);
      }
    }
    ASSERT_EQ(titleFonts.size(), 2);
    EXPECT_EQ(QFontInfo(titleFonts[0]).pixelSize(), QFontInfo(titleFonts[1]).pixelSize());
    EXPECT_EQ(QFontInfo(titleFonts[0]).weight(), QFontInfo(titleFonts[1]).weight());
    for (const Case& c : cases) c.dialog->reject();
    VirtualClock::flush();
    close();
  }
}

// Sends `key`, typing `text`, to the widget that holds the keyboard, as the platform would.
void press(int key, const QString& text = {}) {
  QWidget* target = QApplication::focusWidget();
  ASSERT_NE(target, nullptr);
  QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, text);
  QCoreApplication::sendEvent(target, &down);
  if (QWidget* now = QApplication::focusWidget()) {
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(now, &up);
  }
}

void type(const QString& text) {
  for (const QChar c : text) press(Qt::Key_unknown, QString(c));
}

// Both dialogs take typing as they open: the first field holds the keyboard and the caret,
// Enter in a field confirms and Escape cancels, in either reading direction.
TEST_F(ScreenLayoutTest, AddNodeAndCustomDnsDialogsTakeTypingAtOnce) {
  for (const QString& code : {QStringLiteral("en"), QStringLiteral("ar")}) {
    SCOPED_TRACE(code.toStdString());
    open(code, {420, 820});
    SettingsScreen* settingsPage = settings();
    QWidget* pushed = push("home_ping_btn");
    ASSERT_NE(pushed, nullptr);
    auto* ping = pushed->findChild<PingMultiNodeScreen*>();
    ASSERT_NE(ping, nullptr);
    SettingsStore& store = SettingsStore::instance();
    store.setCustomDns(QString());  // the field opens empty

    struct Case {
      const char* what;
      bool addNode;
      bool confirm;
    };
    const Case cases[] = {
        {"Custom DNS, Escape", false, false},
        {"Custom DNS, Enter", false, true},
        {"Add Node, Escape", true, false},
        {"Add Node, Enter", true, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const qsizetype targets = ping->state().targets().size();
      if (c.addNode)
        ping->findChild<QPushButton*>(QStringLiteral("ping_add_node"))->click();
      else
        emit settingsPage->findChild<ListTile*>(QStringLiteral("custom_dns_tile"))->clicked();
      QWidget* page = c.addNode ? static_cast<QWidget*>(ping) : settingsPage;
      QPointer<QDialog> dialog = page->findChild<QDialog*>(c.addNode ? QStringLiteral("ping_add_dialog")
                                                                     : QStringLiteral("custom_dns_dialog"));
      ASSERT_TRUE(dialog);
      QApplication::setActiveWindow(dialog);
      VirtualClock::flush();
      std::optional<int> answer;
      QObject::connect(dialog, &QDialog::finished, [&answer](int a) { answer = a; });

      auto* first = dialog->findChild<QLineEdit*>(c.addNode ? QStringLiteral("ping_add_name")
                                                            : QStringLiteral("custom_dns_field"));
      ASSERT_NE(first, nullptr);
      EXPECT_EQ(QApplication::activeWindow(), dialog.data());
      EXPECT_EQ(dialog->focusWidget(), first);
      EXPECT_TRUE(first->hasFocus());  // the focused line edit draws the caret
      // Typing lands in the field with no click first.
      type(QStringLiteral("9.9.9.9"));
      EXPECT_EQ(first->text(), QStringLiteral("9.9.9.9"));
      if (c.addNode) {
        // Tab leads on to the host, where Enter is pressed.
        press(Qt::Key_Tab);
        auto* host = dialog->findChild<QLineEdit*>(QStringLiteral("ping_add_host"));
        EXPECT_TRUE(host->hasFocus());
        type(QStringLiteral("office.zorv.example"));
        EXPECT_EQ(host->text(), QStringLiteral("office.zorv.example"));
      }
      press(c.confirm ? Qt::Key_Return : Qt::Key_Escape);
      VirtualClock::flush();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      EXPECT_EQ(answer, c.confirm ? QDialog::Accepted : QDialog::Rejected);
      EXPECT_FALSE(dialog);
      if (c.addNode)
        EXPECT_EQ(ping->state().targets().size(), targets + (c.confirm ? 1 : 0));
      else
        EXPECT_EQ(store.customDns(), c.confirm ? QStringLiteral("9.9.9.9") : QString());
    }
    close();
  }
}

}  // namespace
}  // namespace zorv
