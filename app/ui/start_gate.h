#pragma once

#include "app/ui/root_shell.h"
#include "app/ui/splash_screen.h"
#include "platform/core/clock.h"

#include <QPointer>
#include <QWidget>

class QGraphicsOpacityEffect;

namespace zorv {

// The application's home page: shows the splash from the first frame, then replaces it with the
// root shell behind a fade. Nothing ever goes back to the splash.
class MacGuard : public QWidget {
  Q_OBJECT
 public:
  static constexpr std::int64_t kFadeInMs = 450;
  static constexpr std::int64_t kFadeOutMs = 300;  // the reverse, which nothing ever runs

  explicit MacGuard(QWidget* parent = nullptr);

  SplashScreen* splash() const { return _splash; }
  RootShell* shell() const { return _shell; }
  // The fade's progress, 0 to 1; 1 once the shell stands alone.
  double fadeProgress() const { return _progress; }

  // The navigator of `widget`: the nearest gate above it, or null.
  static MacGuard* of(QWidget* widget);
  // Puts `screen` on top of the shell behind a bar with a back button; the gate owns it.
  QWidget* push(QWidget* screen);
  // Back to the page below; does nothing on the shell itself.
  void pop();
  // The pages above the shell, bottom first.
  const QList<QPointer<QWidget>>& pushed() const { return _pushed; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void replaceSplash();
  void fadeTick();

  QPointer<SplashScreen> _splash;
  QPointer<RootShell> _shell;
  QGraphicsOpacityEffect* _fade = nullptr;
  Timer _fadeTimer;
  std::int64_t _fadeStart = 0;
  double _progress = 0;
  QList<QPointer<QWidget>> _pushed;
};

}  // namespace zorv
