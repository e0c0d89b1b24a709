#pragma once

#include "platform/core/async.h"
#include "platform/core/private_file.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <map>
#include <optional>
#include <variant>

namespace zorv {

using PrefValue = std::variant<bool, std::int64_t, double, QString, QStringList>;

// The key-value preference store. Reads answer from memory; the view changes at once on a
// write, and each write returns a task that completes when the value is durable (or throws
// StateError when it could not be written). A value stored under another type reads as absent.
class PreferenceStore {
 public:
  virtual ~PreferenceStore() = default;

  std::optional<bool> getBool(const QString& key) const { return getAs<bool>(key); }
  std::optional<std::int64_t> getInt(const QString& key) const { return getAs<std::int64_t>(key); }
  std::optional<double> getDouble(const QString& key) const { return getAs<double>(key); }
  std::optional<QString> getString(const QString& key) const { return getAs<QString>(key); }
  std::optional<QStringList> getStringList(const QString& key) const { return getAs<QStringList>(key); }
  bool contains(const QString& key) const { return _values.count(key) > 0; }
  QStringList keys() const;

  QCoro::Task<void> set(const QString& key, PrefValue value);
  QCoro::Task<void> setBool(const QString& key, bool v) { return set(key, v); }
  QCoro::Task<void> setInt(const QString& key, std::int64_t v) { return set(key, v); }
  QCoro::Task<void> setDouble(const QString& key, double v) { return set(key, v); }
  QCoro::Task<void> setString(const QString& key, const QString& v) { return set(key, v); }
  QCoro::Task<void> setStringList(const QString& key, const QStringList& v) { return set(key, v); }
  QCoro::Task<void> remove(const QString& key);

 protected:
  // Makes the current values durable. Called after every change.
  virtual QCoro::Task<void> persist() = 0;
  std::map<QString, PrefValue> _values;

 private:
  template <typename T>
  std::optional<T> getAs(const QString& key) const {
    auto it = _values.find(key);
    if (it == _values.end()) return std::nullopt;
    if (const T* v = std::get_if<T>(&it->second)) return *v;
    return std::nullopt;
  }
};

// The production store: one JSON file, mode 0600, replaced atomically on every write. A file
// that does not hold a JSON object is moved aside to "<file>.corrupt" and the store starts
// empty; one that is there but cannot be read stays, the store runs on its defaults in memory
// and every write throws (PrivateJsonFile), so nothing is silently overwritten.
class FilePreferenceStore : public PreferenceStore {
 public:
  explicit FilePreferenceStore(QString path);
  const QString& path() const { return _file.path(); }
  // The default location under the app's data folder.
  static QString defaultPath();

 protected:
  QCoro::Task<void> persist() override;

 private:
  void load();
  PrivateJsonFile _file;
};

// An in-memory store for tests: a write can be made to fail, and write completions can be held back.
class MemoryPreferenceStore : public PreferenceStore {
 public:
  // The next `count` writes fail with StateError (the in-memory view still changes).
  void failNextWrites(int count = 1) { _failWrites = count; }
  // While held, write tasks stay pending until releaseWrites().
  void holdWrites(bool hold) { _hold = hold; }
  void releaseWrites();
  int writeCount() const { return _writes; }
  int pendingWrites() const { return static_cast<int>(_held.size()); }

 protected:
  QCoro::Task<void> persist() override;

 private:
  int _failWrites = 0;
  bool _hold = false;
  int _writes = 0;
  std::vector<Deferred<void>> _held;
};

// The process-wide store: the file store at its default path unless a test installed another.
PreferenceStore& preferences();
void setPreferencesForTesting(PreferenceStore* store);

}  // namespace zorv
