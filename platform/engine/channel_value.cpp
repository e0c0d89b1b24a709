#include "platform/engine/channel_value.h"

#include <QHash>
#include <QStringList>
#include <cmath>
#include <cstring>
#include <ostream>

namespace zorv {

namespace {

std::size_t mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

bool sameDouble(double a, double b) {
  return a == b || (std::isnan(a) && std::isnan(b));
}

std::size_t hashDouble(double d) {
  // Values that compare equal must hash equally: every NaN alike, and 0.0 with -0.0.
  if (std::isnan(d)) return 0x7ff8;
  if (d == 0) return 0;
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return std::hash<std::uint64_t>{}(bits);
}

QString quoted(const QString& s) {
  QString out = QStringLiteral("\"");
  for (QChar c : s) {
    if (c == u'"' || c == u'\\') out += u'\\';
    out += c;
  }
  return out + u'"';
}

}  // namespace

ChannelValue::ChannelValue(ChannelList list) : _v(std::make_shared<const ChannelList>(std::move(list))) {}
ChannelValue::ChannelValue(ChannelMap map) : _v(std::make_shared<const ChannelMap>(std::move(map))) {}

const ChannelList* ChannelValue::asList() const {
  auto p = std::get_if<std::shared_ptr<const ChannelList>>(&_v);
  return p ? p->get() : nullptr;
}

const ChannelMap* ChannelValue::asMap() const {
  auto p = std::get_if<std::shared_ptr<const ChannelMap>>(&_v);
  return p ? p->get() : nullptr;
}

const ChannelValue* ChannelValue::find(const QString& key) const {
  const ChannelMap* m = asMap();
  return m ? m->get(ChannelValue(key)) : nullptr;
}

bool ChannelValue::operator==(const ChannelValue& other) const {
  if (_v.index() != other._v.index()) return false;
  switch (type()) {
    case Type::Null:
      return true;
    case Type::Bool:
      return *asBool() == *other.asBool();
    case Type::Int:
      return *asInt() == *other.asInt();
    case Type::Double:
      return sameDouble(*asDouble(), *other.asDouble());
    case Type::String:
      return *asString() == *other.asString();
    case Type::Bytes:
      return *asBytes() == *other.asBytes();
    case Type::List:
      return asList() == other.asList() || *asList() == *other.asList();
    case Type::Map:
      return asMap() == other.asMap() || *asMap() == *other.asMap();
  }
  return false;
}

std::size_t ChannelValue::hash() const {
  std::size_t h = _v.index();
  switch (type()) {
    case Type::Null:
      break;
    case Type::Bool:
      h = mix(h, *asBool() ? 1 : 0);
      break;
    case Type::Int:
      h = mix(h, std::hash<std::int64_t>{}(*asInt()));
      break;
    case Type::Double:
      h = mix(h, hashDouble(*asDouble()));
      break;
    case Type::String:
      h = mix(h, qHash(*asString()));
      break;
    case Type::Bytes:
      h = mix(h, qHash(*asBytes()));
      break;
    case Type::List:
      for (const auto& item : *asList()) h = mix(h, item.hash());
      break;
    case Type::Map:
      for (const auto& [k, v] : *asMap()) h = mix(mix(h, k.hash()), v.hash());
      break;
  }
  return h;
}

QString ChannelValue::debugString() const {
  switch (type()) {
    case Type::Null:
      return QStringLiteral("null");
    case Type::Bool:
      return *asBool() ? QStringLiteral("true") : QStringLiteral("false");
    case Type::Int:
      return QString::number(*asInt());
    case Type::Double: {
      const double d = *asDouble();
      QString text = QString::number(d, 'g', 17);
      // Keep doubles recognisable next to ints: 1.0, not 1.
      if (std::isfinite(d) && !text.contains(u'.') && !text.contains(u'e')) text += QStringLiteral(".0");
      return text;
    }
    case Type::String:
      return quoted(*asString());
    case Type::Bytes:
      return QStringLiteral("bytes[%1]").arg(asBytes()->size());
    case Type::List: {
      QStringList parts;
      for (const auto& item : *asList()) parts << item.debugString();
      return u'[' + parts.join(QStringLiteral(", ")) + u']';
    }
    case Type::Map: {
      QStringList parts;
      for (const auto& [k, v] : *asMap()) parts << k.debugString() + QStringLiteral(": ") + v.debugString();
      return u'{' + parts.join(QStringLiteral(", ")) + u'}';
    }
  }
  return {};
}

ChannelMap::ChannelMap(std::initializer_list<Entry> entries) {
  _entries.reserve(entries.size());
  for (const auto& [k, v] : entries) set(k, v);
}

std::ptrdiff_t ChannelMap::indexOf(const ChannelValue& key, std::size_t hash) const {
  auto [first, last] = _index.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    if (_entries[it->second].first == key) return static_cast<std::ptrdiff_t>(it->second);
  }
  return -1;
}

void ChannelMap::set(ChannelValue key, ChannelValue value) {
  const std::size_t h = key.hash();
  if (auto i = indexOf(key, h); i >= 0) {
    _entries[static_cast<std::size_t>(i)].second = std::move(value);
    return;
  }
  _index.emplace(h, _entries.size());
  _entries.emplace_back(std::move(key), std::move(value));
}

bool ChannelMap::insert(ChannelValue key, ChannelValue value) {
  const std::size_t h = key.hash();
  if (indexOf(key, h) >= 0) return false;
  _index.emplace(h, _entries.size());
  _entries.emplace_back(std::move(key), std::move(value));
  return true;
}

const ChannelValue* ChannelMap::get(const ChannelValue& key) const {
  const auto i = indexOf(key, key.hash());
  return i >= 0 ? &_entries[static_cast<std::size_t>(i)].second : nullptr;
}

void PrintTo(const ChannelValue& value, std::ostream* out) {
  *out << value.debugString().toStdString();
}

}  // namespace zorv
