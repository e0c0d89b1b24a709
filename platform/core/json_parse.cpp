// Parsing into ordered JSON in linear time. Json's own parser inserts each key of an object after
// a linear search for it, so an object of n keys costs O(n²); the configuration carries objects
// keyed by node id with thousands of keys. This parser takes the same events from the library's
// lexer and builds each object through a JsonObjectBuilder, which gives the same tree: the same
// key order, the same answer for a repeated key and the same failures.

#include <QRandomGenerator>
#include <deque>

#include "platform/core/json_util.h"

namespace zorv {

namespace {

// Objects up to this size are searched by a plain scan, cheaper than hashing their keys.
constexpr std::size_t kScannedKeys = 8;

}  // namespace

SipKey JsonObjectBuilder::processKey() {
  // Drawn once per process from the system's generator: no key is built into the program, and
  // Qt's hash seed (which QT_HASH_SEED sets to 0) plays no part.
  static const SipKey key = [] {
    QRandomGenerator* random = QRandomGenerator::system();
    return SipKey{random->generate64(), random->generate64()};
  }();
  return key;
}

std::uint32_t JsonObjectBuilder::hashOf(std::string_view key) const {
  return static_cast<std::uint32_t>(sipHash13(key, _key));
}

void JsonObjectBuilder::index(std::uint32_t position) {
  const std::size_t mask = _buckets.size() - 1;
  std::size_t b = _hashes[position - 1] & mask;
  for (++_probes; _buckets[b] != 0; ++_probes) b = (b + 1) & mask;
  _buckets[b] = position;
}

void JsonObjectBuilder::grow() {
  // A quarter full afterwards, so a probe ends soon at an empty bucket.
  std::size_t size = 64;
  while (size < 4 * _members.size()) size *= 2;
  for (std::size_t i = _hashes.size(); i < _members.size(); ++i) _hashes.push_back(hashOf(_members[i].first));
  _buckets.assign(size, 0);
  for (std::size_t i = 0; i < _members.size(); ++i) index(static_cast<std::uint32_t>(i + 1));
}

Json& JsonObjectBuilder::slot(std::string&& key) {
  if (_buckets.empty()) {
    for (auto& [name, value] : _members)
      if (name == key) return value;
    _members.emplace_back(std::move(key), Json());
    if (_members.size() > kScannedKeys) grow();
    return _members.back().second;
  }
  const std::uint32_t hash = hashOf(key);
  const std::size_t mask = _buckets.size() - 1;
  std::size_t b = hash & mask;
  for (;; b = (b + 1) & mask) {
    ++_probes;
    const std::uint32_t at = _buckets[b];
    if (at == 0) break;
    if (_hashes[at - 1] == hash && _members[at - 1].first == key) return _members[at - 1].second;
  }
  // A new key takes the empty bucket its search ended at.
  _members.emplace_back(std::move(key), Json());
  _hashes.push_back(hash);
  _buckets[b] = static_cast<std::uint32_t>(_members.size());
  if (2 * _members.size() > _buckets.size()) grow();
  return _members.back().second;
}

Json JsonObjectBuilder::take() {
  Json out(Json::value_t::object);
  // Appended to the object's own vector: every key is already known to be new there, and the
  // space is reserved up front, so no member is searched for or copied.
  auto& items = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
  items.reserve(_members.size());
  for (auto& [key, value] : _members) items.emplace_back(std::move(key), std::move(value));
  _members.clear();
  _hashes.clear();
  _buckets.clear();
  return out;
}

namespace {

// The library's SAX events, built into a tree the way its own DOM parser builds one, except that
// each object collects its members in a builder and becomes a Json only when it closes.
class OrderedDomParser {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool v) { return place(Json(v)); }
  bool number_integer(number_integer_t v) { return place(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return place(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return place(Json(v)); }
  bool string(string_t& v) { return place(Json(std::move(v))); }
  bool binary(binary_t& v) { return place(Json(std::move(v))); }

  bool start_object(std::size_t) {
    // The finished object goes where a value would; until then the place holds a null.
    Json* target = at(Json());
    if (_openObjects == _builders.size()) _builders.emplace_back();
    ++_openObjects;
    _frames.push_back({target, true});
    return true;
  }
  bool key(string_t& k) {
    _member = &_builders[_openObjects - 1].slot(std::move(k));
    return true;
  }
  bool end_object() {
    *_frames.back().target = _builders[--_openObjects].take();
    _frames.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    _frames.push_back({at(Json(Json::value_t::array)), false});
    return true;
  }
  bool end_array() {
    _frames.pop_back();
    return true;
  }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

  Json& root() { return _root; }

 private:
  struct Frame {
    Json* target;
    bool object;
  };

  bool place(Json&& v) {
    at(std::move(v));
    return true;
  }

  // Stores a value where the innermost open container takes its next one. The address stays
  // valid while the value is open: an array's elements live in its own heap vector, which grows
  // only once this value is done, and an object member lives in its builder's vector, which
  // grows only at the object's next key.
  Json* at(Json&& v) {
    if (_frames.empty()) {
      _root = std::move(v);
      return &_root;
    }
    const Frame& top = _frames.back();
    if (top.object) {
      *_member = std::move(v);
      return _member;
    }
    auto& items = top.target->get_ref<Json::array_t&>();
    items.push_back(std::move(v));
    return &items.back();
  }

  Json _root;
  std::vector<Frame> _frames;
  // One builder per depth of open objects, kept for the next object at that depth. A deque never
  // moves its elements, though moving a builder would keep its members in place too.
  std::deque<JsonObjectBuilder> _builders;
  std::size_t _openObjects = 0;
  Json* _member = nullptr;
};

}  // namespace

std::optional<Json> parseJson(std::string_view text) {
  OrderedDomParser parser;
  if (!Json::sax_parse(text.data(), text.data() + text.size(), &parser)) return std::nullopt;
  return std::move(parser.root());
}

std::optional<Json> parseJson(const QByteArray& bytes) {
  return parseJson(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

std::optional<Json> parseJson(const QString& text) {
  return parseJson(text.toUtf8());
}

}  // namespace zorv
