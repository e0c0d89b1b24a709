#pragma once

#include "platform/core/virtual_clock.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <functional>

namespace zorv::test {

// Waits for another process (real time, bounded by `realMs`) while the code under test keeps
// its timers on `clock`: virtual time moves along, never faster than real time, so a bound
// such as "give a launched process five seconds" still gives it five seconds.
inline bool waitWithClock(VirtualClock& clock, const std::function<bool()>& done, int realMs = 15000) {
  QDeadlineTimer limit(realMs);
  while (!done()) {
    if (limit.hasExpired()) return false;
    clock.advance(10);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(10);
  }
  return true;
}

}  // namespace zorv::test
