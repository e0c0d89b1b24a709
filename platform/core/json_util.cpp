#include "platform/core/json_util.h"

#include <cmath>
#include <limits>

namespace zorv {

std::optional<QString> textOf(const Json& v) {
  if (v.is_string()) return QString::fromStdString(v.get_ref<const std::string&>());
  if (v.is_boolean() || v.is_number()) return QString::fromStdString(v.dump());
  return std::nullopt;
}

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<QString> textOf(const Json& obj, const char* key) {
  const Json* m = member(obj, key);
  return m ? textOf(*m) : std::nullopt;
}

QString textOr(const Json& obj, const char* key, const QString& fallback) {
  return textOf(obj, key).value_or(fallback);
}

std::optional<std::int64_t> roundedNumber(const Json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    return v.get<std::int64_t>();
  }
  if (!v.is_number_float()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  const double r = std::round(d);  // halves away from zero
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (r >= 9223372036854775808.0 || r < -9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(r);
}

std::optional<std::int64_t> roundedNumber(const Json& obj, const char* key) {
  const Json* m = member(obj, key);
  return m ? roundedNumber(*m) : std::nullopt;
}

bool isTrue(const Json& v) {
  return v.is_boolean() && v.get<bool>();
}

bool isTrue(const Json& obj, const char* key) {
  const Json* m = member(obj, key);
  return m && isTrue(*m);
}

const Json* objectAt(const Json& obj, const char* key) {
  const Json* m = member(obj, key);
  return m && m->is_object() ? m : nullptr;
}

const Json* arrayAt(const Json& obj, const char* key) {
  const Json* m = member(obj, key);
  return m && m->is_array() ? m : nullptr;
}

std::optional<std::string> strictStringAt(const Json& obj, const char* key) {
  const Json* m = member(obj, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<std::int64_t> strictIntegerAt(const Json& obj, const char* key) {
  const Json* m = member(obj, key);
  if (!m) return std::nullopt;
  if (m->is_number_unsigned()) {
    const auto v = m->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (m->is_number_integer()) return m->get<std::int64_t>();
  return std::nullopt;
}

Json toJsonArray(const QStringList& list) {
  Json arr = Json::array();
  for (const auto& s : list) arr.push_back(s.toStdString());
  return arr;
}

}  // namespace zorv
