#pragma once

#include "platform/engine/channel_errors.h"

#include <QStringList>
#include <exception>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace zorv::test {

// Collects channel misuse reports for the life of the scope instead of stopping the program.
class ScopedMisuseRecorder {
 public:
  ScopedMisuseRecorder() {
    _previous = setChannelMisuseHandler([seen = _seen](const QString& what) { *seen << what; });
  }
  ~ScopedMisuseRecorder() { setChannelMisuseHandler(std::move(_previous)); }
  const QStringList& seen() const { return *_seen; }

 private:
  std::shared_ptr<QStringList> _seen = std::make_shared<QStringList>();
  ChannelMisuseHandler _previous;
};

// The outcome of a task started in a test and left to finish while the test drives the loop.
template <typename T>
struct Outcome {
  bool done = false;
  std::optional<T> value;
  std::exception_ptr error;
};

template <typename T>
std::shared_ptr<Outcome<T>> launch(QCoro::Task<T> task) {
  auto out = std::make_shared<Outcome<T>>();
  [](QCoro::Task<T> t, std::shared_ptr<Outcome<T>> o) -> QCoro::Task<void> {
    try {
      o->value.emplace(co_await std::move(t));
    } catch (...) {
      o->error = std::current_exception();
    }
    o->done = true;
  }(std::move(task), out);
  return out;
}

}  // namespace zorv::test
