#include "platform/core/preference_store.h"

#include "platform/core/errors.h"
#include "platform/core/json_util.h"

#include <QDir>
#include <QStandardPaths>

namespace zorv {

QStringList PreferenceStore::keys() const {
  QStringList out;
  for (const auto& [k, v] : _values) out << k;
  return out;
}

QCoro::Task<void> PreferenceStore::set(const QString& key, PrefValue value) {
  _values[key] = std::move(value);
  return persist();
}

QCoro::Task<void> PreferenceStore::remove(const QString& key) {
  _values.erase(key);
  return persist();
}

FilePreferenceStore::FilePreferenceStore(QString path) : _file(std::move(path)) {
  load();
}

QString FilePreferenceStore::defaultPath() {
  QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (dir.isEmpty()) dir = QDir::homePath() + QStringLiteral("/.zorv-vpn");
  return dir + QStringLiteral("/preferences.json");
}

void FilePreferenceStore::load() {
  const std::optional<Json> doc = _file.load();
  if (!doc) return;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const QString key = QString::fromStdString(it.key());
    const Json& v = it.value();
    if (v.is_boolean()) {
      _values[key] = v.get<bool>();
    } else if (v.is_number_integer()) {
      _values[key] = v.get<std::int64_t>();
    } else if (v.is_number_float()) {
      _values[key] = v.get<double>();
    } else if (v.is_string()) {
      _values[key] = QString::fromStdString(v.get<std::string>());
    } else if (v.is_array()) {
      QStringList list;
      for (const auto& e : v)
        if (e.is_string()) list << QString::fromStdString(e.get<std::string>());
      _values[key] = list;
    }
  }
}

QCoro::Task<void> FilePreferenceStore::persist() {
  Json doc = Json::object();
  for (const auto& [key, value] : _values) {
    const std::string k = key.toStdString();
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, QString>) {
            doc[k] = v.toStdString();
          } else if constexpr (std::is_same_v<V, QStringList>) {
            Json arr = Json::array();
            for (const auto& s : v) arr.push_back(s.toStdString());
            doc[k] = std::move(arr);
          } else {
            doc[k] = v;
          }
        },
        value);
  }
  if (!_file.write(doc)) throw StateError(QStringLiteral("preferences: could not write ") + path());
  co_return;
}

void MemoryPreferenceStore::releaseWrites() {
  auto held = std::move(_held);
  _held.clear();
  for (auto& d : held) d.resolve();
}

QCoro::Task<void> MemoryPreferenceStore::persist() {
  ++_writes;
  const bool fail = _failWrites > 0;
  if (fail) --_failWrites;
  if (_hold) {
    Deferred<void> d;
    _held.push_back(d);
    co_await d;
  }
  if (fail) throw StateError(QStringLiteral("preferences: write failed"));
}

namespace {
PreferenceStore* gPrefOverride = nullptr;
}

PreferenceStore& preferences() {
  if (gPrefOverride) return *gPrefOverride;
  static FilePreferenceStore store(FilePreferenceStore::defaultPath());
  return store;
}

void setPreferencesForTesting(PreferenceStore* store) {
  gPrefOverride = store;
}

}  // namespace zorv
