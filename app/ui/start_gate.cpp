#include "app/ui/start_gate.h"

#include "app/ui/root_shell.h"
#include "app/ui/splash_screen.h"

#include <QGraphicsOpacityEffect>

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
  const std::int64_t elapsed = clock().monotonicMs() - _fadeStart;
  _progress = std::min(1.0, static_cast<double>(elapsed) / kFadeInMs);
  if (_progress < 1.0) {
    _fade->setOpacity(_progress);
    return;
  }
  _fadeTimer.cancel();
  _shell->setGraphicsEffect(nullptr);  // deletes the effect
  _fade = nullptr;
  if (_splash) _splash->deleteLater();
}

}  // namespace zorv
