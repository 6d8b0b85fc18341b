// Strict decoding: the error texts and where they are reported.
#include <cmath>

#include "json/float_format.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace support::json {

namespace {

// Moves one column on within the same line, so 3:7 becomes 3:8.
Position after(Position p) { return {p.line, p.column + 1}; }

}  // namespace

// Scalars are shown with their value, while arrays and objects are named by shape alone, which
// keeps their content out of the message. Each dereference relies on the kind just switched on.
std::string describe_unexpected(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return *v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Int:
      return "integer `" + std::to_string(*v.as_i64()) + "`";
    case Kind::UInt:
      return "integer `" + std::to_string(*v.as_u64()) + "`";
    case Kind::Float:
      return "floating point `" + detail::plain_f64(*v.as_f64()) + "`";
    case Kind::String:
      return "string " + text::debug_quoted(*v.as_string());
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

// A container is reported where it begins, as its opening bracket already shows the mismatch; a
// scalar is reported where it ends, once it has been read whole. Values without positions yield
// none.
std::optional<Position> type_error_position(const Value& v) {
  if (v.is_array() || v.is_object()) return v.begin_pos();
  return v.end_pos();
}

Error missing_field(std::string_view key) {
  // An absent field has no place of its own; struct_missing fills in the position afterwards.
  return Error{"missing field `" + std::string(key) + "`", std::nullopt};
}

Error duplicate_field(std::string_view key, const std::optional<Position>& at) {
  return Error{"duplicate field `" + std::string(key) + "`", at};
}

// For "x" against a and b the text reads: unknown variant `x`, expected one of `a`, `b`. A single
// candidate is also introduced by "one of".
Error unknown_variant(std::string_view got, std::span<const std::string_view> expected,
                      const std::optional<Position>& at) {
  std::string m = "unknown variant `" + std::string(got) + "`, expected ";
  if (expected.empty()) {
    m += "nothing";
  } else {
    m += "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i > 0) m += ", ";
      m += "`";
      m += expected[i];
      m += "`";
    }
  }
  return Error{std::move(m), at};
}

// For a value of the wrong kind, as in "invalid type: null, expected a boolean". Use invalid_value
// when the kind fits but the content does not.
Error invalid_type(const Value& found, std::string_view expected) {
  return Error{
      "invalid type: " + describe_unexpected(found) + ", expected " + std::string(expected),
      type_error_position(found)};
}

Error invalid_value(const Value& found, std::string_view expected) {
  return Error{
      "invalid value: " + describe_unexpected(found) + ", expected " + std::string(expected),
      type_error_position(found)};
}

Error invalid_length(std::size_t count, std::string_view expected,
                     const std::optional<Position>& at) {
  return Error{"invalid length " + std::to_string(count) + ", expected " + std::string(expected),
               at};
}

Error custom_error(std::string message, const std::optional<Position>& at) {
  return Error{std::move(message), at};
}

// Yields the index into names of the variant that v spells, either as a plain string or as an
// object with one null member. Names match exactly, and the first match wins.
std::expected<std::size_t, Error> read_variant_index(const Value& v,
                                                     std::span<const std::string_view> names) {
  auto lookup = [&](const std::string& name,
                    const std::optional<Position>& at) -> std::expected<std::size_t, Error> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(unknown_variant(name, names, at));
  };
  // Values read from text carry positions; generic values do not, and their readers word the
  // errors for the shapes a variant cannot have differently.
  const bool from_text = v.begin_pos().has_value();
  if (const auto* s = v.as_string()) return lookup(*s, v.end_pos());
  if (const auto* obj = v.as_object()) {
    // {"name": null} is the other spelling of a unit variant.
    if (obj->empty()) {
      if (from_text) return std::unexpected(Error{"expected value", v.end_pos()});
      return std::unexpected(invalid_value(v, "map with a single key"));
    }
    // A generic value has its size checked before its key. For text the check waits until after
    // the key and value, so {"bad": null, "x": 1} reports the unknown variant there but the size
    // here.
    if (!from_text && obj->size() != 1) {
      return std::unexpected(invalid_value(v, "map with a single key"));
    }
    const Member& m = obj->front();
    auto idx = lookup(m.key, m.key_end);
    if (!idx) return idx;
    if (!m.value.is_null()) return std::unexpected(invalid_type(m.value, "unit"));
    // The first member was acceptable, so the error sits right after its null, where a closing
    // brace was due.
    if (obj->size() != 1) return std::unexpected(Error{"expected value", m.value.end_pos()});
    return idx;
  }
  if (from_text) {
    // A reader of text only looks at the first byte to see that no variant can start there.
    return std::unexpected(Error{"expected value", after(*v.begin_pos())});
  }
  return std::unexpected(invalid_type(v, "string or map"));
}

// Like the other readers here, writes out only on success, so a failed read leaves the caller's
// value as it was.
std::expected<void, Error> Decode<bool>::read(const Value& v, bool& out) {
  if (auto b = v.as_bool()) {
    out = *b;
    return {};
  }
  return std::unexpected(invalid_type(v, "a boolean"));
}

std::expected<void, Error> Decode<float>::read(const Value& v, float& out) {
  if (auto d = v.as_f64()) {
    // Narrowing drops digits a float cannot hold, so 0.1 arrives as the nearest float rather than
    // the same double.
    out = static_cast<float>(*d);
    return {};
  }
  return std::unexpected(invalid_type(v, "f32"));
}

std::expected<void, Error> Decode<double>::read(const Value& v, double& out) {
  if (auto d = v.as_f64()) {
    out = *d;
    return {};
  }
  return std::unexpected(invalid_type(v, "f64"));
}

std::expected<void, Error> Decode<std::string>::read(const Value& v, std::string& out) {
  if (const auto* s = v.as_string()) {
    out = *s;
    return {};
  }
  return std::unexpected(invalid_type(v, "a string"));
}

namespace detail {

// An integer that reaches this point has the right kind but an unacceptable value, so 300 gives
// "invalid value: integer `300`"; a string or null gives "invalid type" instead.
Error integer_error(const Value& v, std::string_view expected) {
  if (v.kind() == Kind::Int || v.kind() == Kind::UInt) return invalid_value(v, expected);
  return invalid_type(v, expected);
}

Error struct_type_error(const Value& v, std::string_view name) {
  return invalid_type(v, "struct " + std::string(name));
}

// That a field is missing is certain only once the object closes, so the error takes the object's
// end position.
Error struct_missing(std::string_view key, const Value& obj) {
  Error e = missing_field(key);
  e.at = obj.end_pos();
  return e;
}

// With 1 element for a struct P of 2 fields, the text reads "invalid length 1, expected struct P
// with 2 elements".
Error struct_length(std::size_t got, std::string_view name, std::size_t fields,
                    std::optional<Position> at) {
  return invalid_length(
      got, "struct " + std::string(name) + " with " + std::to_string(fields) + " elements", at);
}

Error struct_length(std::size_t got, std::string_view name, std::size_t fields, const Value& arr) {
  return struct_length(got, name, fields, arr.end_pos());
}

// The column is one past the extra element's first byte, the same convention read_variant_index
// uses for a value that cannot start a variant.
Error trailing_at(Position element_begin) {
  return Error{"trailing characters", after(element_begin)};
}

// The array must hold more than expected elements, since arr[expected] is read unchecked. With 2
// expected and 3 present, that is arr[2], the first surplus one. Text reports trailing characters
// at that element; a generic value has no position and reports the full count of 3.
Error struct_too_long(const Value::Array& arr, std::size_t expected) {
  const Value& extra = arr[expected];
  if (extra.begin_pos()) return trailing_at(*extra.begin_pos());
  return invalid_length(arr.size(), "fewer elements in array");
}

std::string array_expectation(std::size_t n) { return "an array of length " + std::to_string(n); }

// The count found comes first and the count wanted second: 2 and 3 give "invalid length 2,
// expected an array of length 3", placed at the array's end.
Error array_length(std::size_t got, std::size_t want, const Value& arr) {
  return invalid_length(got, array_expectation(want), arr.end_pos());
}

}  // namespace detail
}  // namespace support::json
