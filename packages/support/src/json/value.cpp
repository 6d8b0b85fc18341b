/*
 * Holds a JSON value in one variant, data_, with ways to build, read, search, change, compare and
 * write it. The typed readers give an empty optional or a null pointer when the kind does not fit,
 * while set and push turn a null into a container and throw std::bad_variant_access on other wrong
 * kinds. normalized makes a copy with sorted, unique keys, and write_json walks a tree into a
 * Writer. Keys must already be sorted for set to work, but not for find.
 */
#include <algorithm>

#include "support/json.hpp"

namespace support::json {

Value Value::object() {
  Value v;
  v.data_ = Object{};
  return v;
}
Value Value::array() {
  Value v;
  v.data_ = Array{};
  return v;
}
Value Value::from_i64(std::int64_t i) {
  Value v;
  v.data_ = i;
  return v;
}
Value Value::from_u64(std::uint64_t u) {
  Value v;
  v.data_ = u;
  return v;
}
Value Value::from_f64(double d) {
  Value v;
  v.data_ = d;
  return v;
}

std::optional<bool> Value::as_bool() const {
  if (const auto* b = std::get_if<bool>(&data_)) return *b;
  return std::nullopt;
}

// The stored number may be signed or unsigned as long as it fits: unsigned 9223372036854775807 is
// returned, 9223372036854775808 gives nullopt. A double is not converted, not even 1.0.
std::optional<std::int64_t> Value::as_i64() const {
  if (const auto* i = std::get_if<std::int64_t>(&data_)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*u);
    }
  }
  return std::nullopt;
}

// A signed value passes only from zero up, so from_i64(0) reads as 0 here and from_i64(-1) gives
// nullopt.
std::optional<std::uint64_t> Value::as_u64() const {
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) return *u;
  if (const auto* i = std::get_if<std::int64_t>(&data_)) {
    if (*i >= 0) return static_cast<std::uint64_t>(*i);
  }
  return std::nullopt;
}

// All three number kinds are accepted, but integers beyond 2^53 may be rounded: 9007199254740993
// reads as 9007199254740992.
std::optional<double> Value::as_f64() const {
  switch (kind()) {
    case Kind::Int:
      return static_cast<double>(std::get<std::int64_t>(data_));
    case Kind::UInt:
      return static_cast<double>(std::get<std::uint64_t>(data_));
    case Kind::Float:
      return std::get<double>(data_);
    default:
      return std::nullopt;
  }
}

// These pointers lead into data_ itself, so they dangle once the value is destroyed or takes
// another kind.
const std::string* Value::as_string() const { return std::get_if<std::string>(&data_); }
const Value::Array* Value::as_array() const { return std::get_if<Array>(&data_); }
Value::Array* Value::as_array() { return std::get_if<Array>(&data_); }
const Value::Object* Value::as_object() const { return std::get_if<Object>(&data_); }
Value::Object* Value::as_object() { return std::get_if<Object>(&data_); }

const Value* Value::find(std::string_view key) const {
  const auto* obj = as_object();
  if (obj == nullptr) return nullptr;
  // Searching from the back makes the last of several equal keys win, the same choice normalized
  // makes.
  for (auto it = obj->rbegin(); it != obj->rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  // The const overload does the search. Casting const away is allowed because this call began on a
  // non-const Value.
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

Value& Value::set(std::string key, Value v) {
  if (is_null()) data_ = Object{};
  auto& obj = std::get<Object>(data_);
  // The binary search needs members in ascending key order. On an object filled in another order
  // it can miss an existing key and insert a second one.
  auto it = std::lower_bound(obj.begin(), obj.end(), key,
                             [](const Member& m, const std::string& k) { return m.key < k; });
  if (it != obj.end() && it->key == key) {
    it->value = std::move(v);
    return it->value;
  }
  // Inserting at the lower bound keeps the keys sorted. A later insert may move the members, so
  // the returned reference should not be kept across calls.
  it = obj.insert(it, Member{std::move(key), std::move(v), std::nullopt});
  return it->value;
}

Value& Value::push(Value v) {
  if (is_null()) data_ = Array{};
  auto& arr = std::get<Array>(data_);
  arr.push_back(std::move(v));
  return arr.back();
}

std::size_t Value::size() const {
  if (const auto* a = as_array()) return a->size();
  if (const auto* o = as_object()) return o->size();
  return 0;
}

bool Value::operator==(const Value& other) const {
  // The kinds must match before contents are compared, so a signed 1 and an unsigned 1 are
  // unequal. Floats follow the usual rule that NaN differs from itself.
  if (data_.index() != other.data_.index()) return false;
  switch (kind()) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return std::get<bool>(data_) == std::get<bool>(other.data_);
    case Kind::Int:
      return std::get<std::int64_t>(data_) == std::get<std::int64_t>(other.data_);
    case Kind::UInt:
      return std::get<std::uint64_t>(data_) == std::get<std::uint64_t>(other.data_);
    case Kind::Float:
      return std::get<double>(data_) == std::get<double>(other.data_);
    case Kind::String:
      return std::get<std::string>(data_) == std::get<std::string>(other.data_);
    case Kind::Array:
      return std::get<Array>(data_) == std::get<Array>(other.data_);
    case Kind::Object:
      return std::get<Object>(data_) == std::get<Object>(other.data_);
  }
  return false;
}

Value normalized(const Value& v) {
  Value out;
  switch (v.kind()) {
    case Kind::Array: {
      Value::Array arr;
      arr.reserve(v.size());
      for (const auto& e : *v.as_array()) arr.push_back(normalized(e));
      return Value(std::move(arr));
    }
    case Kind::Object: {
      out = Value::object();
      auto& obj = *out.as_object();
      obj.reserve(v.size());
      // The empty third member drops what the source member held there, so the copy carries only
      // key and value.
      for (const auto& m : *v.as_object()) obj.push_back(Member{m.key, normalized(m.value), {}});
      // Stable, so that of several members with one key the last given stays last.
      std::stable_sort(obj.begin(), obj.end(),
                       [](const Member& a, const Member& b) { return a.key < b.key; });
      Value::Object unique;
      unique.reserve(obj.size());
      for (auto& m : obj) {
        // Equal keys are neighbours after the sort, and each later value overwrites the one kept.
        // Members b:1, a:2, b:3 sort to a:2, b:1, b:3 and end as a:2, b:3.
        if (!unique.empty() && unique.back().key == m.key) {
          unique.back().value = std::move(m.value);
        } else {
          unique.push_back(std::move(m));
        }
      }
      obj = std::move(unique);
      return out;
    }
    default:
      out = v;
      out.clear_span();
      return out;
  }
}

// Recurses once per nesting level and writes members in stored order, duplicates included.
// Dereferencing the readers is sound because each case has already fixed the kind.
void write_json(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      w.null_value();
      return;
    case Kind::Bool:
      w.value(*v.as_bool());
      return;
    case Kind::Int:
      w.value(*v.as_i64());
      return;
    case Kind::UInt:
      w.value(*v.as_u64());
      return;
    case Kind::Float:
      w.value(*v.as_f64());
      return;
    case Kind::String:
      w.value(*v.as_string());
      return;
    case Kind::Array:
      w.begin_array();
      for (const auto& e : *v.as_array()) write_json(w, e);
      w.end_array();
      return;
    case Kind::Object:
      w.begin_object();
      for (const auto& m : *v.as_object()) {
        w.key(m.key);
        write_json(w, m.value);
      }
      w.end_object();
      return;
  }
}

Writer& Writer::value(const Value& v) {
  write_json(*this, v);
  return *this;
}

std::string Error::text() const {
  if (!at) return message;
  return message + " at line " + std::to_string(at->line) + " column " + std::to_string(at->column);
}

}  // namespace support::json
