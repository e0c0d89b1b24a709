#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zorv::netext {

// Anything that can be the object of a notification.
class NotificationObject {
 public:
  virtual ~NotificationObject() = default;
};

struct Notification {
  QString name;
  std::shared_ptr<NotificationObject> object;
};

// Posted with the connection as object whenever a VPN connection changes status.
inline const QString kVpnStatusDidChangeNotification = QStringLiteral("VpnStatusDidChangeNotification");

// Delivers notifications to observers synchronously on the posting thread, which may be any
// thread: observers that touch state must move to their own thread first.
class NotificationCenter {
 public:
  using Callback = std::function<void(const Notification&)>;

  static NotificationCenter& defaultCenter();

  // `observer` is only a key for removal. Adding twice registers twice.
  void addObserver(const void* observer, const QString& name, Callback callback);
  // Removes every registration of `observer` for `name`.
  void removeObserver(const void* observer, const QString& name);
  void post(const Notification& n);

  int observerCount(const QString& name) const;
  void resetForTesting();

 private:
  struct Entry {
    const void* observer;
    QString name;
    std::shared_ptr<Callback> callback;
  };
  mutable std::mutex _mutex;
  std::vector<Entry> _entries;
};

}  // namespace zorv::netext
