/*
 * Hosts the app's stack of pages: the splash from construction, then a RootShell faded in over it,
 * then pages pushed above the shell. The splash's finished signal drives replaceSplash. It makes
 * the shell fully transparent and starts a 16 ms periodic fadeTick, which raises the opacity over
 * kFadeInMs. At the end, fadeTick removes the effect and deletes the splash. Every child is kept
 * at the gate's full rect, and QPointer fields let deleted pages drop out.
 */
#include "app/ui/start_gate.h"

#include "app/ui/root_shell.h"
#include "app/ui/screen_text.h"
#include "app/ui/splash_screen.h"

#include "app/ui/widgets/icons.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QToolButton>
#include <QVBoxLayout>

namespace zorv {

MacGuard::MacGuard(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("start_gate"));
  // Decided while the gate is made, so the very first frame already shows the splash.
  _splash = new SplashScreen(this);
  _splash->setGeometry(rect());
  connect(_splash, &SplashScreen::finished, this, &MacGuard::replaceSplash);
}

void MacGuard::resizeEvent(QResizeEvent*) {
  if (_splash) _splash->setGeometry(rect());
  if (_shell) _shell->setGeometry(rect());
  for (const QPointer<QWidget>& page : _pushed)
    if (page) page->setGeometry(rect());
}

// The walk starts at the widget itself, so passing a gate returns that gate.
MacGuard* MacGuard::of(QWidget* widget) {
  for (QWidget* w = widget; w; w = w->parentWidget())
    if (auto* gate = qobject_cast<MacGuard*>(w)) return gate;
  return nullptr;
}

QWidget* MacGuard::push(QWidget* screen) {
  auto* page = new QWidget(this);
  page->setObjectName(QStringLiteral("pushed_page"));
  page->setAutoFillBackground(true);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* back = new QToolButton(page);
  back->setObjectName(QStringLiteral("page_back"));
  back->setAutoRaise(true);
  back->setIconSize(QSize(24, 24));
  back->setIcon(makeIcon(Icon::arrowBack, 24, Qt::black, layoutDirection()));
  back->setCursor(Qt::PointingHandCursor);
  connect(back, &QToolButton::clicked, this, &MacGuard::pop);
  // The back arrow goes into the screen's own title bar; a screen without one gets a bar of its own.
  if (!putInTitleBar(screen, back)) {
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(8, 8, 8, 0);
    bar->addWidget(back);
    bar->addStretch();
    column->addLayout(bar);
  }
  // Stretch 1 gives the screen all the height the optional bar leaves.
  column->addWidget(screen, 1);
  page->setGeometry(rect());
  page->show();
  // Raised so the newest page covers the shell and any earlier pushed pages.
  page->raise();
  _pushed.append(page);
  return page;
}

void MacGuard::pop() {
  while (!_pushed.isEmpty() && !_pushed.last()) _pushed.removeLast();
  if (_pushed.isEmpty()) return;
  QPointer<QWidget> top = _pushed.takeLast();
  top->hide();
  // Deferred deletion, because pop runs from the clicked signal of a back button that lives inside
  // this page.
  top->deleteLater();
}

void MacGuard::replaceSplash() {
  if (!_splash || _shell) return;  // the splash is no longer the page on top
  _shell = new RootShell(this);
  _shell->setGeometry(rect());
  _fade = new QGraphicsOpacityEffect(_shell);
  _fade->setOpacity(0);
  _shell->setGraphicsEffect(_fade);
  _shell->show();
  _shell->raise();
  _fadeStart = clock().monotonicMs();
  _fadeTimer.startPeriodic(16, [this] { fadeTick(); });
}

void MacGuard::fadeTick() {
  if (!_shell) {
    _fadeTimer.cancel();
    return;
  }
  const std::int64_t elapsed = clock().monotonicMs() - _fadeStart;
  // Clamped so a late tick lands exactly on 1: at 225 ms the progress is 0.5; at 500 ms it is 1.
  _progress = std::min(1.0, static_cast<double>(elapsed) / kFadeInMs);
  if (_progress < 1.0) {
    _fade->setOpacity(_progress);
    return;
  }
  _fadeTimer.cancel();
  _shell->setGraphicsEffect(nullptr);  // deletes the effect
  _fade = nullptr;
  // The splash is deleted only once the shell is fully opaque, so it stays visible under the whole
  // fade.
  if (_splash) _splash->deleteLater();
}

}  // namespace zorv
