#pragma once

#include "platform/core/clock.h"

#include <QString>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include <qcoro/qcorotask.h>

namespace zorv {

// Marks the lifetime of an owner for coroutines and callbacks that may outlive it.
// The owner keeps a LifeGuard member; code that suspends takes a Weak first and checks
// alive() after every co_await before touching the owner again.
class LifeGuard {
 public:
  class Weak {
   public:
    bool alive() const { return _flag && *_flag; }

   private:
    friend class LifeGuard;
    explicit Weak(std::shared_ptr<bool> f) : _flag(std::move(f)) {}
    std::shared_ptr<bool> _flag;
  };
  LifeGuard() = default;
  LifeGuard(const LifeGuard&) = delete;
  LifeGuard& operator=(const LifeGuard&) = delete;
  ~LifeGuard() { *_flag = false; }
  Weak weak() const { return Weak(_flag); }

 private:
  std::shared_ptr<bool> _flag = std::make_shared<bool>(true);
};

namespace detail {
template <typename T>
struct DeferredState {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;
  std::vector<std::coroutine_handle<>> waiters;
  bool done() const { return value.has_value() || error; }
  void wake() {
    auto w = std::move(waiters);
    waiters.clear();
    for (auto h : w) h.resume();
  }
};
}  // namespace detail

// A value that arrives later, awaited by any number of coroutines. The first resolve or
// fail wins; later ones are ignored. Copies share one state.
template <typename T>
class Deferred {
  using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;

 public:
  Deferred() : _s(std::make_shared<detail::DeferredState<T>>()) {}

  template <typename U = T>
  requires(!std::is_void_v<U>) bool resolve(U v) {
    if (_s->done()) return false;
    _s->value.emplace(std::move(v));
    auto keep = _s;
    keep->wake();
    return true;
  }
  template <typename U = T>
  requires std::is_void_v<U>
  bool resolve() {
    if (_s->done()) return false;
    _s->value.emplace(true);
    auto keep = _s;
    keep->wake();
    return true;
  }
  bool fail(std::exception_ptr e) {
    if (_s->done()) return false;
    _s->error = std::move(e);
    auto keep = _s;
    keep->wake();
    return true;
  }
  bool isDone() const { return _s->done(); }

  auto operator co_await() const {
    struct Awaiter {
      std::shared_ptr<detail::DeferredState<T>> s;
      bool await_ready() const noexcept { return s->done(); }
      void await_suspend(std::coroutine_handle<> h) { s->waiters.push_back(h); }
      T await_resume() {
        if (s->error) std::rethrow_exception(s->error);
        if constexpr (!std::is_void_v<T>) return *s->value;
      }
    };
    return Awaiter{_s};
  }

 private:
  std::shared_ptr<detail::DeferredState<T>> _s;
};

// Where detach() reports an exception that nobody awaited. Tests may install their own.
using DetachErrorHandler = std::function<void(const QString& what, const QString& error)>;
void setDetachErrorHandler(DetachErrorHandler handler);
void reportDetachedError(const QString& what, std::exception_ptr error);
QString describeException(std::exception_ptr error);

// Fire and forget: runs `task` to its end; an exception is caught and reported, never lost.
template <typename T>
void detach(QCoro::Task<T> task, QString what = QStringLiteral("task")) {
  [](QCoro::Task<T> t, QString w) -> QCoro::Task<void> {
    try {
      co_await std::move(t);
    } catch (...) {
      reportDetachedError(w, std::current_exception());
    }
  }(std::move(task), std::move(what));
}

namespace detail {
template <typename T>
QCoro::Task<void> pipeInto(QCoro::Task<T> task, Deferred<T> out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out.resolve();
    } else {
      out.resolve(co_await std::move(task));
    }
  } catch (...) {
    out.fail(std::current_exception());
  }
}
}  // namespace detail

// Starts `task` and hands its outcome to a Deferred, so several parties can wait on it.
template <typename T>
Deferred<T> share(QCoro::Task<T> task) {
  Deferred<T> d;
  detail::pipeInto(std::move(task), d);
  return d;
}

// The outcome of the first of two tasks to finish: `index` 0 or 1, and its value. The other
// task keeps running; its outcome is dropped.
template <typename T>
struct First {
  int index;
  T value;
};

template <typename T>
QCoro::Task<First<T>> firstOf(QCoro::Task<T> a, QCoro::Task<T> b) {
  Deferred<First<T>> winner;
  auto relay = [](QCoro::Task<T> t, int index, Deferred<First<T>> w) -> QCoro::Task<void> {
    try {
      T v = co_await std::move(t);
      w.resolve(First<T>{index, std::move(v)});
    } catch (...) {
      w.fail(std::current_exception());
    }
  };
  relay(std::move(a), 0, winner);
  relay(std::move(b), 1, winner);
  co_return co_await winner;
}

// The task's value, or `fallback` once `ms` have passed on the clock. The inner task is not
// cancelled: it runs on and its late outcome is dropped.
template <typename T>
QCoro::Task<T> withTimeout(QCoro::Task<T> task, std::int64_t ms, T fallback, Clock* c = nullptr) {
  Deferred<T> result;
  auto timer = std::make_shared<Timer>(c);
  timer->start(ms, [result, fallback]() mutable { result.resolve(std::move(fallback)); });
  detail::pipeInto(std::move(task), result);
  T out = co_await result;
  timer->cancel();
  co_return out;
}

// For a task with no value: true when it finished in time, false at the deadline.
QCoro::Task<bool> withTimeout(QCoro::Task<void> task, std::int64_t ms, Clock* c = nullptr);

// Runs operations one at a time in the order they were queued. Each caller gets its own
// outcome (value or exception); a failed operation does not stop the queue.
class SerialQueue {
 public:
  SerialQueue() = default;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  template <typename Op>
  auto run(Op op) -> decltype(op()) {
    using Task = decltype(op());
    Deferred<void> previous = _tail;
    Deferred<void> mine;
    _tail = mine;
    ++_pending;
    auto counter = _counter;
    return [](Op op, Deferred<void> previous, Deferred<void> mine, std::shared_ptr<int> counter) -> Task {
      co_await previous;
      struct Release {
        Deferred<void> d;
        std::shared_ptr<int> c;
        ~Release() {
          --*c;
          d.resolve();
        }
      } release{mine, counter};
      co_return co_await op();
    }(std::move(op), previous, mine, counter);
  }

  // Operations queued or running.
  int pending() const { return *_counter; }

 private:
  Deferred<void> _tail = [] {
    Deferred<void> d;
    d.resolve();
    return d;
  }();
  std::shared_ptr<int> _counter = std::make_shared<int>(0);
  int& _pending = *_counter;
};

}  // namespace zorv
