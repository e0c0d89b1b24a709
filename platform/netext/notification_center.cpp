#include "platform/netext/notification_center.h"

#include <algorithm>

namespace zorv::netext {

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter c;
  return c;
}

void NotificationCenter::addObserver(const void* observer, const QString& name, Callback callback) {
  std::lock_guard lock(_mutex);
  _entries.push_back(Entry{observer, name, std::make_shared<Callback>(std::move(callback))});
}

void NotificationCenter::removeObserver(const void* observer, const QString& name) {
  std::lock_guard lock(_mutex);
  std::erase_if(_entries, [&](const Entry& e) { return e.observer == observer && e.name == name; });
}

void NotificationCenter::post(const Notification& n) {
  std::vector<std::shared_ptr<Callback>> targets;
  {
    std::lock_guard lock(_mutex);
    for (const auto& e : _entries)
      if (e.name == n.name) targets.push_back(e.callback);
  }
  // Called outside the lock so an observer may add or remove observers.
  for (const auto& cb : targets) (*cb)(n);
}

int NotificationCenter::observerCount(const QString& name) const {
  std::lock_guard lock(_mutex);
  return static_cast<int>(
      std::count_if(_entries.begin(), _entries.end(), [&](const Entry& e) { return e.name == name; }));
}

void NotificationCenter::resetForTesting() {
  std::lock_guard lock(_mutex);
  _entries.clear();
}

}  // namespace zorv::netext
