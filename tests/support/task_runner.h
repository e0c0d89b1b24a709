#pragma once

#include <QCoreApplication>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include <qcoro/qcorotask.h>

#include "platform/core/virtual_clock.h"

namespace zorv::test {

// Drives a task to its end in a test: delivers posted events and, when a virtual clock is
// given, advances it in steps until the task is done or `budgetMs` of virtual time passed.
template <typename T>
T runTask(QCoro::Task<T> task, VirtualClock* clock = nullptr, std::int64_t budgetMs = 600'000,
          std::int64_t stepMs = 10) {
  using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
  struct State {
    std::optional<Stored> result;
    std::exception_ptr error;
    bool done = false;
  };
  // Shared with the coroutine, which may outlive this call when the task never finishes.
  auto state = std::make_shared<State>();
  [](QCoro::Task<T> t, std::shared_ptr<State> s) -> QCoro::Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        s->result.emplace(true);
      } else {
        s->result.emplace(co_await std::move(t));
      }
    } catch (...) {
      s->error = std::current_exception();
    }
    s->done = true;
  }(std::move(task), state);
  std::int64_t spent = 0;
  while (!state->done) {
    if (clock) {
      if (spent >= budgetMs) break;
      clock->advance(stepMs);
      spent += stepMs;
    } else {
      VirtualClock::flush();
      if (++spent > 100000) break;
    }
  }
  if (!state->done) throw std::runtime_error("runTask: task did not finish");
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<T>) return std::move(*state->result);
}

}  // namespace zorv::test
