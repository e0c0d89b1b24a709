#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "platform/core/network_policy.h"

namespace zorv::test {

// Lets real socket I/O happen (other threads, the kernel) until `done` holds. Only for
// waiting on loopback traffic; time-outs under test run on the virtual clock.
inline bool pumpUntil(const std::function<bool()>& done, int realLimitMs = 5000) {
  QDeadlineTimer limit(realLimitMs);
  while (!done()) {
    if (limit.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::yieldCurrentThread();
  }
  return true;
}

// Lets the loop run for a moment (real time) so a wrong early completion would show.
inline void pumpFor(int realMs) {
  pumpUntil([] { return false; }, realMs);
}

// A task started now whose outcome the test can look at while it drives time itself.
template <typename T>
struct Started {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;

  // The error kind, or nullopt when the task is not done or did not fail with a NetError.
  std::optional<NetErrorKind> errorKind() const {
    if (!error) return std::nullopt;
    try {
      std::rethrow_exception(error);
    } catch (const NetError& e) {
      return e.kind();
    } catch (...) {
      return std::nullopt;
    }
  }
};

template <typename T>
std::shared_ptr<Started<T>> start(QCoro::Task<T> task) {
  auto state = std::make_shared<Started<T>>();
  [](QCoro::Task<T> t, std::shared_ptr<Started<T>> s) -> QCoro::Task<void> {
    try {
      s->value.emplace(co_await std::move(t));
    } catch (...) {
      s->error = std::current_exception();
    }
    s->done = true;
  }(std::move(task), state);
  return state;
}

}  // namespace zorv::test
