#include "platform/core/async.h"

#include <QDebug>

namespace zorv {

namespace {
DetachErrorHandler& handlerSlot() {
  static DetachErrorHandler handler;
  return handler;
}
}  // namespace

void setDetachErrorHandler(DetachErrorHandler handler) {
  handlerSlot() = std::move(handler);
}

QString describeException(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown exception");
  }
}

void reportDetachedError(const QString& what, std::exception_ptr error) {
  const QString text = describeException(error);
  if (handlerSlot()) {
    handlerSlot()(what, text);
  } else {
    qWarning().noquote() << "detached" << what << "failed:" << text;
  }
}

QCoro::Task<bool> withTimeout(QCoro::Task<void> task, std::int64_t ms, Clock* c) {
  auto wrapped = [](QCoro::Task<void> t) -> QCoro::Task<bool> {
    co_await std::move(t);
    co_return true;
  }(std::move(task));
  co_return co_await withTimeout<bool>(std::move(wrapped), ms, false, c);
}

}  // namespace zorv
