#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace zorv {

class ChannelValue;
class ChannelMap;
using ChannelList = std::vector<ChannelValue>;

// One value that crosses a channel: null, bool, int64, double, string, bytes, list, or a map
// with keys of any of these types. Types never coerce into each other: the string "true" is
// not true, 1 is not true and 1 is not 1.0. Lists and maps are immutable once wrapped, so a
// copy is cheap.
class ChannelValue {
 public:
  enum class Type { Null, Bool, Int, Double, String, Bytes, List, Map };

  ChannelValue() = default;
  ChannelValue(std::nullptr_t) {}
  ChannelValue(bool v) : _v(v) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) ChannelValue(T v)
      : _v(static_cast<std::int64_t>(v)) {}
  template <typename T>
  requires std::is_floating_point_v<T> ChannelValue(T v) : _v(static_cast<double>(v)) {}
  ChannelValue(const QString& v) : _v(v) {}
  ChannelValue(QString&& v) : _v(std::move(v)) {}
  // UTF-8 text; without this overload a literal would silently become a bool.
  ChannelValue(const char* utf8) : _v(QString::fromUtf8(utf8)) {}
  ChannelValue(const QByteArray& bytes) : _v(bytes) {}
  ChannelValue(ChannelList list);
  ChannelValue(ChannelMap map);

  Type type() const { return static_cast<Type>(_v.index()); }
  bool isNull() const { return type() == Type::Null; }
  bool isBool() const { return type() == Type::Bool; }
  bool isInt() const { return type() == Type::Int; }
  bool isDouble() const { return type() == Type::Double; }
  bool isString() const { return type() == Type::String; }
  bool isBytes() const { return type() == Type::Bytes; }
  bool isList() const { return type() == Type::List; }
  bool isMap() const { return type() == Type::Map; }

  // The content when the value has exactly that type, else nullptr. Nothing converts.
  const bool* asBool() const { return std::get_if<bool>(&_v); }
  const std::int64_t* asInt() const { return std::get_if<std::int64_t>(&_v); }
  const double* asDouble() const { return std::get_if<double>(&_v); }
  const QString* asString() const { return std::get_if<QString>(&_v); }
  const QByteArray* asBytes() const { return std::get_if<QByteArray>(&_v); }
  const ChannelList* asList() const;
  const ChannelMap* asMap() const;

  // For a map: the value under the string key `key`; nullptr when this is not a map or the
  // key is absent.
  const ChannelValue* find(const QString& key) const;

  // Same type and same content. Doubles compare by value, except that NaN equals NaN so a
  // value always equals its own copy; maps compare entry by entry in order.
  bool operator==(const ChannelValue& other) const;
  std::size_t hash() const;

  // A readable form for logs and test failures: 1, 1.0, "text", bytes[3], [..], {k: v}.
  QString debugString() const;

 private:
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, QString, QByteArray,
                               std::shared_ptr<const ChannelList>, std::shared_ptr<const ChannelMap>>;
  Storage _v;
};

// A map that keeps insertion order, with keys of any value type.
class ChannelMap {
 public:
  using Entry = std::pair<ChannelValue, ChannelValue>;
  using const_iterator = std::vector<Entry>::const_iterator;

  ChannelMap() = default;
  // Later duplicates of a key replace the earlier value in its place.
  ChannelMap(std::initializer_list<Entry> entries);

  // Inserts at the end, or replaces the value of an existing key where it stands.
  void set(ChannelValue key, ChannelValue value);
  // Inserts only when the key is absent; false when it was already there.
  bool insert(ChannelValue key, ChannelValue value);

  const ChannelValue* get(const ChannelValue& key) const;
  bool contains(const ChannelValue& key) const { return get(key) != nullptr; }
  std::size_t size() const { return _entries.size(); }
  bool empty() const { return _entries.empty(); }
  void reserve(std::size_t n) { _entries.reserve(n); }
  const_iterator begin() const { return _entries.begin(); }
  const_iterator end() const { return _entries.end(); }

  bool operator==(const ChannelMap& other) const { return _entries == other._entries; }

 private:
  std::ptrdiff_t indexOf(const ChannelValue& key, std::size_t hash) const;
  std::vector<Entry> _entries;
  std::unordered_multimap<std::size_t, std::size_t> _index;  // key hash -> position
};

// Lets GoogleTest and streams print values readably.
void PrintTo(const ChannelValue& value, std::ostream* out);

}  // namespace zorv

template <>
struct std::hash<zorv::ChannelValue> {
  std::size_t operator()(const zorv::ChannelValue& v) const { return v.hash(); }
};

Q_DECLARE_METATYPE(zorv::ChannelValue)
