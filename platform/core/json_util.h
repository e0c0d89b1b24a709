#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/core/sip_hash.h"

namespace zorv {

// Ordered JSON everywhere: key order is part of several formats and of configuration digests.
using Json = nlohmann::ordered_json;

// Parses text; nullopt (never an exception) when it is not JSON. The result is the one
// Json::parse gives, key order and repeated keys included (a repeated key keeps its first place
// and takes its last value), but each object is built in time linear in its number of keys.
std::optional<Json> parseJson(const QString& text);
std::optional<Json> parseJson(const QByteArray& bytes);
std::optional<Json> parseJson(std::string_view text);

// Builds one JSON object key by key in linear time. A repeated key keeps its first place and
// takes the new value, as assigning through Json's operator[] would, but without its linear
// search: keys are found through a hash index once the object outgrows a short scan.
class JsonObjectBuilder {
 public:
  // The value of `key`, a new null at the end when the key is new. The reference stays valid
  // until the next call of slot() or take().
  Json& slot(std::string&& key);
  std::size_t size() const { return _members.size(); }
  // The finished object, in first-occurrence order. The builder is empty again afterwards.
  Json take();
  // Buckets visited so far by lookups and by filling the index: a few per key while the keys
  // spread over the buckets, as many as there are keys when they pile up in one place.
  std::uint64_t probes() const { return _probes; }

 private:
  static SipKey processKey();
  std::uint32_t hashOf(std::string_view key) const;
  void index(std::uint32_t position);
  void grow();

  std::vector<std::pair<std::string, Json>> _members;
  // The hash of each member's key, once the index is built: the index grows without hashing
  // any key again, and a probe compares keys only when their hashes agree.
  std::vector<std::uint32_t> _hashes;
  // Open addressing over members, at most half full: 0 is an empty bucket, else a member's
  // position + 1. Empty while the object is small enough to scan.
  std::vector<std::uint32_t> _buckets;
  // The keys come from whoever wrote the text. With a hash the same on every machine, keys
  // chosen to collide would turn each lookup into a walk over all of them; a key drawn per
  // process leaves no fixed set of keys that collides.
  SipKey _key = processKey();
  mutable std::uint64_t _probes = 0;
};

// The text of a value: a string as it is, any other non-null scalar in its printed form
// (3, 2.5, true); absent for null, and for arrays and objects.
std::optional<QString> textOf(const Json& v);
// The text of `obj[key]`; absent when `obj` is not an object or the key is missing.
std::optional<QString> textOf(const Json& obj, const char* key);
// textOf with a default.
QString textOr(const Json& obj, const char* key, const QString& fallback);

// A JSON number rounded to the nearest integer, halves away from zero. Absent for anything
// that is not a number (a string "8443" included), for NaN and for values outside int64.
std::optional<std::int64_t> roundedNumber(const Json& v);
std::optional<std::int64_t> roundedNumber(const Json& obj, const char* key);

// True only for the JSON literal true.
bool isTrue(const Json& v);
bool isTrue(const Json& obj, const char* key);

// Guards: the member when it exists and has the wanted type, else nullptr.
const Json* member(const Json& obj, const char* key);
const Json* objectAt(const Json& obj, const char* key);
const Json* arrayAt(const Json& obj, const char* key);
// Strict reads for formats of our own: the value when `obj` holds `key` with exactly that JSON
// type, else absent. No coercion: 5 is no text, "5" and 2.0 are no integers, and an unsigned
// value beyond int64 is absent too.
std::optional<std::string> strictStringAt(const Json& obj, const char* key);
std::optional<std::int64_t> strictIntegerAt(const Json& obj, const char* key);

// Conversions between Qt text and JSON strings (UTF-8).
inline std::string toStd(const QString& s) {
  return s.toStdString();
}
inline QString fromStd(const std::string& s) {
  return QString::fromStdString(s);
}
Json toJsonArray(const QStringList& list);

// A map that keeps keys in insertion order, for maps whose order callers can observe. Lookups
// go through a hash index of positions, so building a map of n keys costs O(n), not O(n²).
// Keys must not be changed through an iterator: the index would no longer find them.
//
// revision() changes with every call that can change the map (assignment, operator[], set,
// remove, clear, and the non-const find, begin and end), so whoever keeps something derived
// from the map can tell when to derive it again. A change made later through a reference or
// iterator kept from such a call is not seen again: take a fresh one for each change.
template <typename K, typename V>
class OrderedMap {
 public:
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(const OrderedMap& o) : _items(o._items), _index(o._index) {}
  OrderedMap(OrderedMap&& o) noexcept : _items(std::move(o._items)), _index(std::move(o._index)) {
    o.clear();
  }
  OrderedMap& operator=(const OrderedMap& o) {
    if (this != &o) {
      _items = o._items;
      _index = o._index;
    }
    ++_revision;
    return *this;
  }
  OrderedMap& operator=(OrderedMap&& o) noexcept {
    if (this != &o) {
      _items = std::move(o._items);
      _index = std::move(o._index);
      o.clear();
    }
    ++_revision;
    return *this;
  }

  std::uint64_t revision() const { return _revision; }

  V& operator[](const K& key) {
    ++_revision;
    if (auto at = _index.find(key); at != _index.end()) return _items[at->second].second;
    _index.emplace(key, _items.size());
    _items.emplace_back(key, V{});
    return _items.back().second;
  }
  // Inserts or replaces; a replaced key keeps its place.
  void set(const K& key, V value) { (*this)[key] = std::move(value); }
  const V* get(const K& key) const {
    auto at = _index.find(key);
    return at == _index.end() ? nullptr : &_items[at->second].second;
  }
  V value(const K& key, const V& fallback = V{}) const {
    const V* v = get(key);
    return v ? *v : fallback;
  }
  bool contains(const K& key) const { return _index.contains(key); }
  bool remove(const K& key) {
    auto at = _index.find(key);
    if (at == _index.end()) return false;
    ++_revision;
    const std::size_t position = at->second;
    _index.erase(at);
    _items.erase(_items.begin() + static_cast<std::ptrdiff_t>(position));
    for (std::size_t i = position; i < _items.size(); ++i) _index[_items[i].first] = i;
    return true;
  }
  iterator find(const K& key) {
    ++_revision;
    auto at = _index.find(key);
    return at == _index.end() ? _items.end() : _items.begin() + static_cast<std::ptrdiff_t>(at->second);
  }
  const_iterator find(const K& key) const {
    auto at = _index.find(key);
    return at == _index.end() ? _items.end() : _items.begin() + static_cast<std::ptrdiff_t>(at->second);
  }
  std::vector<K> keys() const {
    std::vector<K> out;
    out.reserve(_items.size());
    for (const auto& [k, v] : _items) out.push_back(k);
    return out;
  }
  std::size_t size() const { return _items.size(); }
  bool empty() const { return _items.empty(); }
  void clear() {
    ++_revision;
    _items.clear();
    _index.clear();
  }
  iterator begin() {
    ++_revision;
    return _items.begin();
  }
  iterator end() {
    ++_revision;
    return _items.end();
  }
  const_iterator begin() const { return _items.begin(); }
  const_iterator end() const { return _items.end(); }
  bool operator==(const OrderedMap& o) const { return _items == o._items; }

 private:
  std::vector<value_type> _items;
  std::unordered_map<K, std::size_t> _index;
  std::uint64_t _revision = 0;
};

}  // namespace zorv
