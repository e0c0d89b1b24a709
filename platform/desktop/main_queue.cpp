#include "platform/desktop/main_queue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace zorv::desktop {

void postToMain(std::function<void()> fn) {
  auto* app = QCoreApplication::instance();
  if (!app) return;  // no event loop left (process shutting down): nothing can run
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

bool isMainThread() {
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

}  // namespace zorv::desktop
