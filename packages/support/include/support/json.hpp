// JSON for the wire forms of the system: an exact writer (compact, shortest float text, fixed
// escapes), a generic value tree, a strict parser and strict record decoding whose error texts
// and positions are part of the interfaces other programs see.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace support::json {

// ---------------------------------------------------------------------------------------------
// Number and string texts
// ---------------------------------------------------------------------------------------------

// Shortest text that reads back as the same f32 / f64; whole values keep ".0"; plain notation for
// decimal exponents -6..12 (f32) and -5..15 (f64), else "1e-7" / "1.5e+13"; NaN and ±inf -> "null".
std::string format_f32(float v);
std::string format_f64(double v);
void append_f32(std::string& out, float v);
void append_f64(std::string& out, double v);
void append_i64(std::string& out, std::int64_t v);
void append_u64(std::string& out, std::uint64_t v);
// The same float texts written straight into a caller's buffer, which must have room for the
// longest text of the type; each returns the end of what it wrote.
inline constexpr std::size_t kMaxF32Text = 24;
inline constexpr std::size_t kMaxF64Text = 32;
char* write_f32(char* out, float v);
char* write_f64(char* out, double v);
// Integer digits into a buffer with room for 20 of them and a sign; the end is returned. Inline,
// since replies write them by the hundred thousand.
namespace detail {
inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
char* write_large_u64(char* out, std::uint64_t v);
}  // namespace detail

inline char* write_u32(char* out, std::uint32_t v) {
  const unsigned n = v < 100000u ? (v < 100u ? (v < 10u ? 1 : 2)
                                             : (v < 1000u    ? 3
                                                : v < 10000u ? 4
                                                             : 5))
                                 : (v < 10000000u ? (v < 1000000u ? 6 : 7)
                                                  : (v < 100000000u    ? 8
                                                     : v < 1000000000u ? 9
                                                                       : 10));
  char* p = out + n;
  while (v >= 100) {
    const unsigned r = (v % 100) * 2;
    v /= 100;
    p -= 2;
    p[0] = detail::kDigitPairs[r];
    p[1] = detail::kDigitPairs[r + 1];
  }
  if (v >= 10) {
    p[-2] = detail::kDigitPairs[v * 2];
    p[-1] = detail::kDigitPairs[v * 2 + 1];
  } else {
    p[-1] = static_cast<char>('0' + v);
  }
  return out + n;
}
inline char* write_u64(char* out, std::uint64_t v) {
  if (v <= 0xFFFFFFFFu) return write_u32(out, static_cast<std::uint32_t>(v));
  return detail::write_large_u64(out, v);
}
inline char* write_i64(char* out, std::int64_t v) {
  if (v >= 0) return write_u64(out, static_cast<std::uint64_t>(v));
  *out++ = '-';
  return write_u64(out, std::uint64_t{0} - static_cast<std::uint64_t>(v));
}
// Any integer (char-sized ones too) as its decimal digits.
template <std::integral I>
void append_integer(std::string& out, I v) {
  if constexpr (std::is_signed_v<I>) {
    append_i64(out, static_cast<std::int64_t>(v));
  } else {
    append_u64(out, static_cast<std::uint64_t>(v));
  }
}

// Appends the escaped contents of `s` WITHOUT the surrounding quotes. Invalid UTF-8 bytes are
// replaced by U+FFFD so that the result is always valid JSON.
void append_escaped(std::string& out, std::string_view s);
// Appends `s` as a complete JSON string, quotes included.
void append_string(std::string& out, std::string_view s);

// ---------------------------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------------------------

class Writer;
class Value;

// A record type T is written by an ADL-visible `void write_json(support::json::Writer&, const T&)`.
template <class T>
concept WritableRecord = (std::is_class_v<T> || std::is_enum_v<T>)&&!std::same_as<T, Value> &&
                         requires(Writer & w, const T& v) {
  write_json(w, v);
};

template <class T>
concept JsonInteger =
    std::integral<T> && !std::same_as<std::remove_cv_t<T>, bool> &&
    !std::same_as<std::remove_cv_t<T>, char> && !std::same_as<std::remove_cv_t<T>, char8_t> &&
    !std::same_as<std::remove_cv_t<T>, char16_t> && !std::same_as<std::remove_cv_t<T>, char32_t> &&
    !std::same_as<std::remove_cv_t<T>, wchar_t>;

// A key fixed in the program's text. It is checked while the program is built to need no escape
// (plain printable ASCII without quote or backslash), so the writer copies it as it stands.
class Key {
 public:
  template <std::size_t N>
  consteval Key(const char (&k)[N]) : text_(k, N - 1) {
    for (char c : text_) {
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') throw "a fixed key must need no escape";
    }
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// Any other key text: escaped as a string value would be.
template <class S>
concept KeyText = std::convertible_to<const S&, std::string_view> && !std::is_array_v<S>;

// Appends compact JSON to a caller-owned buffer. Commas between members and elements are
// inserted automatically; the caller is responsible for balancing begin/end and key/value.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object() {
    sep();
    out_.push_back('{');
    comma_ = false;
    return *this;
  }
  Writer& end_object() {
    out_.push_back('}');
    comma_ = true;
    return *this;
  }
  Writer& begin_array() {
    sep();
    out_.push_back('[');
    comma_ = false;
    return *this;
  }
  Writer& end_array() {
    out_.push_back(']');
    comma_ = true;
    return *this;
  }
  Writer& key(Key k) {
    const std::string_view t = k.text();
    put(t.size() + 4, [t](char* p) {
      *p++ = '"';
      std::char_traits<char>::copy(p, t.data(), t.size());
      p += t.size();
      *p++ = '"';
      *p++ = ':';
      return p;
    });
    comma_ = false;
    return *this;
  }
  template <KeyText S>
  Writer& key(const S& k) {
    sep();
    append_string(out_, std::string_view(k));
    out_.push_back(':');
    comma_ = false;
    return *this;
  }

  Writer& null_value() {
    sep();
    out_.append("null", 4);
    comma_ = true;
    return *this;
  }
  Writer& value(std::nullptr_t) { return null_value(); }
  Writer& value(bool b) {
    sep();
    if (b) {
      out_.append("true", 4);
    } else {
      out_.append("false", 5);
    }
    comma_ = true;
    return *this;
  }
  template <JsonInteger I>
  Writer& value(I v) {
    put(24, [v](char* p) {
      if constexpr (std::is_signed_v<I>) {
        return write_i64(p, static_cast<std::int64_t>(v));
      } else {
        return write_u64(p, static_cast<std::uint64_t>(v));
      }
    });
    comma_ = true;
    return *this;
  }
  Writer& value(float v) {
    put(kMaxF32Text, [v](char* p) { return write_f32(p, v); });
    comma_ = true;
    return *this;
  }
  Writer& value(double v) {
    put(kMaxF64Text, [v](char* p) { return write_f64(p, v); });
    comma_ = true;
    return *this;
  }
  Writer& value(std::string_view s) {
    sep();
    append_string(out_, s);
    comma_ = true;
    return *this;
  }
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const std::string& s) { return value(std::string_view(s)); }

  template <class T>
  Writer& value(const std::optional<T>& v) {
    if (v.has_value()) return value(*v);
    return null_value();
  }
  template <class T, class A>
  Writer& value(const std::vector<T, A>& v) {
    return value_range(v);
  }
  template <class T, std::size_t N>
  Writer& value(const std::array<T, N>& v) {
    return value_range(v);
  }
  template <class T>
  Writer& value(std::span<const T> v) {
    return value_range(v);
  }
  Writer& value(const Value& v);
  template <WritableRecord T>
  Writer& value(const T& v) {
    write_json(*this, v);
    return *this;
  }

  template <class T>
  Writer& field(Key k, const T& v) {
    key(k);
    return value(v);
  }
  template <KeyText S, class T>
  Writer& field(const S& k, const T& v) {
    key(k);
    return value(v);
  }

  // Pre-written JSON (one complete value) inserted as it stands.
  Writer& raw(std::string_view json) {
    sep();
    out_.append(json);
    comma_ = true;
    return *this;
  }

  std::string& buffer() { return out_; }

 private:
  void sep() {
    if (comma_) out_.push_back(',');
  }
  // Writes the separator and then, through `write` (which gets where to write and answers the end
  // of what it wrote), at most `most` bytes straight into the buffer's own storage.
  template <class F>
  void put(std::size_t most, F&& write) {
    const std::size_t used = out_.size();
    out_.resize_and_overwrite(used + most + 1, [&](char* buf, std::size_t) {
      char* p = buf + used;
      if (comma_) *p++ = ',';
      return static_cast<std::size_t>(write(p) - buf);
    });
  }
  template <class R>
  Writer& value_range(const R& r) {
    begin_array();
    for (const auto& e : r) value(e);
    return end_array();
  }
  std::string& out_;
  bool comma_ = false;
};

// The JSON text of any value the writer accepts.
template <class T>
std::string to_json(const T& v) {
  std::string out;
  Writer w(out);
  w.value(v);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Errors and positions
// ---------------------------------------------------------------------------------------------

// Line and column as the text reader counts them: line 1-based; column = bytes consumed on the
// current line (so the 1-based column of the last byte consumed; 0 right after a line feed).
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  auto operator<=>(const Position&) const = default;
};

struct Error {
  std::string message;
  std::optional<Position> at;
  // message, plus " at line L column C" when a position is known.
  std::string text() const;
};

// ---------------------------------------------------------------------------------------------
// Generic value tree
// ---------------------------------------------------------------------------------------------

enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

class Value;

struct Member;

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  // Defined below Member: building data_ needs every alternative's type complete.
  Value() = default;  // null
  Value(std::nullptr_t);
  Value(bool b);
  template <JsonInteger I>
  Value(I v);
  Value(double v);
  Value(float v);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);

  // An empty object built in code: members stay sorted by key bytes, set() replaces.
  static Value object();
  static Value array();
  // Exact token kinds, for parsers and tests.
  static Value from_i64(std::int64_t v);  // negative integer token (kept Int even when >= 0)
  static Value from_u64(std::uint64_t v);
  static Value from_f64(double v);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const {
    return kind() == Kind::Int || kind() == Kind::UInt || kind() == Kind::Float;
  }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  std::optional<bool> as_bool() const;
  // Int/UInt in range of the requested type; Float never converts.
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
  // Any number, converted to double.
  std::optional<double> as_f64() const;
  const std::string* as_string() const;
  const Array* as_array() const;
  Array* as_array();
  const Object* as_object() const;
  Object* as_object();

  // Object lookup: the last member with that key (parsed objects may repeat keys); nullptr when
  // absent or when this is not an object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  // Object building: keeps members sorted by key bytes, last write wins. A null value turns into
  // an object first. Returns the stored value.
  Value& set(std::string key, Value v);
  // Array building: a null value turns into an array first.
  Value& push(Value v);

  // Number of elements or members; 0 for scalars.
  std::size_t size() const;

  // Where the text of this node began and ended, for values produced by parse(); the end is the
  // last byte consumed (closing quote, bracket, brace, last digit).
  const std::optional<Position>& begin_pos() const { return begin_; }
  const std::optional<Position>& end_pos() const { return end_; }
  void set_span(Position begin, Position end) {
    begin_ = begin;
    end_ = end;
  }
  void clear_span() {
    begin_.reset();
    end_.reset();
  }

  // Structural equality: same kinds, same values, same members in the same order; positions
  // ignored.
  bool operator==(const Value& other) const;

 private:
  friend class Parser;
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array,
               Object>
      data_;
  std::optional<Position> begin_;
  std::optional<Position> end_;
};

struct Member {
  std::string key;
  Value value;
  std::optional<Position> key_end;  // closing quote of the key, for parsed objects
  bool operator==(const Member& o) const { return key == o.key && value == o.value; }
};

inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
template <JsonInteger I>
Value::Value(I v) {
  if constexpr (std::is_signed_v<I>) {
    if (v < 0) {
      data_ = static_cast<std::int64_t>(v);
      return;
    }
  }
  data_ = static_cast<std::uint64_t>(v);
}
inline Value::Value(double v) : data_(v) {}
inline Value::Value(float v) : data_(static_cast<double>(v)) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}

void write_json(Writer& w, const Value& v);

struct ParseOptions {
  std::uint32_t max_depth = 128;
};

// Strict RFC 8259 parse of one value with optional surrounding white space. Integer tokens that
// do not fit u64 (or i64 when negative) become Float; a number beyond f64 is an error.
std::expected<Value, Error> parse(std::string_view text, ParseOptions options = {});

// As parse(), but on a syntax error also keeps what was read before it: containers hold the
// children read so far and have no end position; a member whose value failed keeps its key with
// a null placeholder.
struct PartialParse {
  Value value;
  std::optional<Error> error;
};
PartialParse parse_partial(std::string_view text, ParseOptions options = {});

// ---------------------------------------------------------------------------------------------
// Pull reader
// ---------------------------------------------------------------------------------------------

// What the next value in the text is, as its first byte tells.
enum class Token : std::uint8_t { Null, Bool, Number, String, Array, Object };

namespace detail {
// Where a reader stands in its text; the syntax steps that move it are shared with parse().
struct Cursor {
  const unsigned char* p = nullptr;
  std::size_t n = 0;
  std::size_t i = 0;
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  std::uint32_t depth_left = 1;
  Error error;
};
}  // namespace detail

// Reads one JSON text a value at a time, without building a tree, with the syntax errors and
// positions of parse(). After an error every call returns that error again.
class Reader {
 public:
  explicit Reader(std::string_view text, ParseOptions options = {});

  // The kind of the next value (white space before it skipped); none of it is consumed.
  std::expected<Token, Error> peek();
  // The last byte consumed: the end of the value just read, the byte before a peeked value (where
  // a type error about a container stands), the closing bracket of a container just left.
  Position position() const;

  // A null, boolean, number or string with its text span. At an array or object nothing is
  // consumed: an empty one standing where it begins is returned, so that a decoder that wanted a
  // scalar fails on it just as on the parsed container.
  std::expected<Value, Error> read_scalar();
  // The next value as a tree, as parse() builds it.
  std::expected<Value, Error> read_value();
  // As read_value(), keeping what was read before a syntax error, as parse_partial() does.
  PartialParse read_partial_value();
  std::expected<void, Error> skip_value();

  // After peek() said Array: enters it. next_element() is called before each element and says
  // whether one follows; false once the closing bracket is read.
  std::expected<void, Error> begin_array();
  std::expected<bool, Error> next_element();
  // After peek() said Object: enters it. next_key() is called before each member and reads its
  // key; false once the closing brace is read. A value left unread is skipped by the next call.
  std::expected<void, Error> begin_object();
  std::expected<bool, Error> next_key();
  // The key just read, valid until the next call; the position of its closing quote.
  std::string_view key() const { return key_; }
  Position key_end() const { return key_end_; }

  // The end of the text: only white space may follow the value.
  std::expected<void, Error> finish();

 private:
  enum class Pending : std::uint8_t { None, Colon, Value };
  bool settle();  // reads a pending colon; false once failed
  std::expected<void, Error> enter(Token container);
  std::unexpected<Error> failure();

  detail::Cursor cur_;
  bool failed_ = false;
  bool first_ = false;  // just entered a container
  Pending pending_ = Pending::Value;
  std::string key_;
  Position key_end_;
};

// ---------------------------------------------------------------------------------------------
// Strict decoding
// ---------------------------------------------------------------------------------------------

// The error texts of strict decoding, built from the same fixed pieces everywhere.
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key, const std::optional<Position>& at = {});
Error unknown_variant(std::string_view got, std::span<const std::string_view> expected,
                      const std::optional<Position>& at = {});
// "invalid type: <what v is>, expected <expected>", positioned where v's text ends.
Error invalid_type(const Value& found, std::string_view expected);
// "invalid value: <what>, expected <expected>".
Error invalid_value(const Value& found, std::string_view expected);
Error invalid_length(std::size_t count, std::string_view expected,
                     const std::optional<Position>& at = {});
Error custom_error(std::string message, const std::optional<Position>& at = {});
// The "what was found" text: "integer `5`", "floating point `255.0`", "string \"x\"",
// "boolean `true`", "null", "sequence", "map".
std::string describe_unexpected(const Value& v);
// Where an error about v is reported: the end of its text for scalars, the byte before it for
// arrays and objects (they are only peeked at when their type is wrong).
std::optional<Position> type_error_position(const Value& v);

// Decode<T>::read(const Value&, T&) -> std::expected<void, Error>. Built in for bool, every
// integer width, float, double, std::string, std::optional, std::vector, std::array and Value.
// Any other type is read through an ADL-visible
// `std::expected<void, support::json::Error> read_json(const support::json::Value&, T&)`.
//
// Decode<T>::read(Reader&, T&) reads the same from a pull reader in one pass: a type gives it an
// ADL-visible `read_json(support::json::Reader&, T&)`; without one its value is read as a tree and
// handed to the tree reader.
template <class T>
concept StreamRecord = requires(Reader& r, T& out) {
  read_json(r, out);
};

namespace detail {
// A value read as a tree for a decoder of trees. A decoding error in the part before a syntax
// error is the one reported, as a reader going through the text once meets it first.
template <class F>
std::expected<void, Error> read_as_tree(Reader& r, F&& decode) {
  PartialParse p = r.read_partial_value();
  std::expected<void, Error> result = decode(p.value);
  if (!p.error) return result;
  if (!result && result.error().at && p.error->at && *result.error().at <= *p.error->at) {
    return result;
  }
  return std::unexpected(std::move(*p.error));
}

// Scalars are read whole and decoded by their tree rules, which also word the error for a
// container found in their place.
template <class T>
std::expected<void, Error> read_scalar_into(Reader& r, T& out);

// "trailing characters" where an element past the expected count begins.
Error trailing_at(Position element_begin);
}  // namespace detail

template <class T, class = void>
struct Decode {
  static std::expected<void, Error> read(const Value& v, T& out) { return read_json(v, out); }
  static std::expected<void, Error> read(Reader& r, T& out) {
    if constexpr (StreamRecord<T>) {
      return read_json(r, out);
    } else {
      return detail::read_as_tree(r, [&out](const Value& v) { return read_json(v, out); });
    }
  }
};

template <class T>
std::expected<void, Error> read_into(const Value& v, T& out) {
  return Decode<T>::read(v, out);
}

namespace detail {
Error integer_error(const Value& v, std::string_view expected);
template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "i8";
    if constexpr (sizeof(I) == 2) return "i16";
    if constexpr (sizeof(I) == 4) return "i32";
    if constexpr (sizeof(I) == 8) return "i64";
  } else {
    if constexpr (sizeof(I) == 1) return "u8";
    if constexpr (sizeof(I) == 2) return "u16";
    if constexpr (sizeof(I) == 4) return "u32";
    if constexpr (sizeof(I) == 8) return "u64";
  }
}
}  // namespace detail

template <>
struct Decode<bool> {
  static std::expected<void, Error> read(const Value& v, bool& out);
  static std::expected<void, Error> read(Reader& r, bool& out) {
    return detail::read_scalar_into(r, out);
  }
};

template <JsonInteger I>
struct Decode<I> {
  static std::expected<void, Error> read(const Value& v, I& out) {
    if (v.kind() == Kind::UInt) {
      auto u = *v.as_u64();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        out = static_cast<I>(u);
        return {};
      }
    } else if (v.kind() == Kind::Int) {
      if constexpr (std::is_signed_v<I>) {
        auto i = *v.as_i64();
        if (i >= static_cast<std::int64_t>(std::numeric_limits<I>::min()) &&
            i <= static_cast<std::int64_t>(std::numeric_limits<I>::max())) {
          out = static_cast<I>(i);
          return {};
        }
      }
    }
    return std::unexpected(detail::integer_error(v, detail::int_name<I>()));
  }
  static std::expected<void, Error> read(Reader& r, I& out) {
    return detail::read_scalar_into(r, out);
  }
};

template <>
struct Decode<float> {
  static std::expected<void, Error> read(const Value& v, float& out);
  static std::expected<void, Error> read(Reader& r, float& out) {
    return detail::read_scalar_into(r, out);
  }
};
template <>
struct Decode<double> {
  static std::expected<void, Error> read(const Value& v, double& out);
  static std::expected<void, Error> read(Reader& r, double& out) {
    return detail::read_scalar_into(r, out);
  }
};
template <>
struct Decode<std::string> {
  static std::expected<void, Error> read(const Value& v, std::string& out);
  static std::expected<void, Error> read(Reader& r, std::string& out) {
    return detail::read_scalar_into(r, out);
  }
};
template <>
struct Decode<Value> {
  static std::expected<void, Error> read(const Value& v, Value& out) {
    out = v;
    return {};
  }
  static std::expected<void, Error> read(Reader& r, Value& out) {
    auto v = r.read_value();
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
  }
};

template <class T>
struct Decode<std::optional<T>> {
  static std::expected<void, Error> read(const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T inner{};
    auto r = Decode<T>::read(v, inner);
    if (!r) return r;
    out = std::move(inner);
    return {};
  }
  static std::expected<void, Error> read(Reader& r, std::optional<T>& out) {
    auto next = r.peek();
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next == Token::Null) {
      out.reset();
      return r.skip_value();
    }
    T inner{};
    auto res = Decode<T>::read(r, inner);
    if (!res) return res;
    out = std::move(inner);
    return {};
  }
};

template <class T, class A>
struct Decode<std::vector<T, A>> {
  static std::expected<void, Error> read(const Value& v, std::vector<T, A>& out) {
    const auto* arr = v.as_array();
    if (arr == nullptr) return std::unexpected(invalid_type(v, "a sequence"));
    out.clear();
    out.reserve(arr->size());
    for (const auto& e : *arr) {
      T item{};
      auto r = Decode<T>::read(e, item);
      if (!r) return r;
      out.push_back(std::move(item));
    }
    return {};
  }
  static std::expected<void, Error> read(Reader& r, std::vector<T, A>& out) {
    auto next = r.peek();
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next != Token::Array) return detail::read_scalar_into(r, out);
    if (auto b = r.begin_array(); !b) return b;
    out.clear();
    for (;;) {
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      T item{};
      auto res = Decode<T>::read(r, item);
      if (!res) return res;
      out.push_back(std::move(item));
    }
  }
};

template <class T, std::size_t N>
struct Decode<std::array<T, N>> {
  static std::expected<void, Error> read(const Value& v, std::array<T, N>& out);
  static std::expected<void, Error> read(Reader& r, std::array<T, N>& out);
};

// A record read from an object (keys exact, unknown keys skipped, a repeated known key fails, the
// first missing required field in declaration order reported) or from an array holding every
// field in declaration order. Build one per type, once (e.g. a function-local static).
template <class T>
class StructReader {
 public:
  explicit StructReader(std::string name) : name_(std::move(name)) {}

  // A field that must be present (an optional<U> member may still be null).
  template <class F>
  StructReader& required(std::string key, F T::*member) {
    fields_.push_back(make_field(std::move(key), false, member));
    return *this;
  }
  // An optional<U> member that defaults to absent when its key is missing.
  template <class F>
  StructReader& optional(std::string key, std::optional<F> T::*member) {
    fields_.push_back(make_field(std::move(key), true, member));
    return *this;
  }
  // A member that keeps its default-constructed value when its key is missing.
  template <class F>
  StructReader& with_default(std::string key, F T::*member) {
    fields_.push_back(make_field(std::move(key), true, member));
    return *this;
  }

  const std::string& name() const { return name_; }
  std::size_t field_count() const { return fields_.size(); }

  std::expected<void, Error> read(const Value& v, T& out) const;
  // The same rules in one pass over the text.
  std::expected<void, Error> read(Reader& r, T& out) const;
  std::expected<T, Error> decode(const Value& v) const {
    T out{};
    auto r = read(v, out);
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
  }

 private:
  using FieldFn = std::function<std::expected<void, Error>(const Value&, T&)>;
  using StreamFn = std::function<std::expected<void, Error>(Reader&, T&)>;
  struct Field {
    std::string key;
    bool may_be_missing;
    FieldFn read;
    StreamFn stream;
  };
  template <class F>
  static Field make_field(std::string key, bool may_be_missing, F T::*member) {
    return {std::move(key), may_be_missing,
            [member](const Value& v, T& out) { return Decode<F>::read(v, out.*member); },
            [member](Reader& r, T& out) { return Decode<F>::read(r, out.*member); }};
  }
  // The field named `key`, looked for from `hint` on (members usually come in field order).
  std::size_t find_field(std::string_view key, std::size_t hint) const;

  std::string name_;
  std::vector<Field> fields_;
};

// Unit-variant enumerations written as their wire-name strings.
template <class E>
struct VariantName {
  std::string_view name;
  E value;
};

std::expected<std::size_t, Error> read_variant_index(const Value& v,
                                                     std::span<const std::string_view> names);

template <class E, std::size_t N>
std::expected<void, Error> read_unit_variant(const Value& v, E& out,
                                             const std::array<VariantName<E>, N>& table) {
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = table[i].name;
  auto idx = read_variant_index(v, names);
  if (!idx) return std::unexpected(std::move(idx.error()));
  out = table[*idx].value;
  return {};
}

// The value as a reader of generic values sees it: in every object the members sorted by key bytes
// with one member per key (the one given last), and no text positions.
Value normalized(const Value& v);

// Decoding a generic value (e.g. command arguments). The value is read as normalized() gives it:
// members in key order, a repeated key keeps its last value, errors carry no position, and an
// array longer than a record is "invalid length N, expected fewer elements in array".
template <class T>
std::expected<T, Error> decode(const Value& v) {
  const Value plain = normalized(v);
  T out{};
  auto r = Decode<T>::read(plain, out);
  if (!r) {
    Error e = std::move(r.error());
    e.at.reset();
    return std::unexpected(std::move(e));
  }
  return out;
}

// Decoding JSON text in one pass: members in text order, a repeated known key is "duplicate
// field", an array longer than a record is "trailing characters", every error carries its
// position, and the first problem in the text is the one reported.
template <class T>
std::expected<T, Error> decode_text(std::string_view text) {
  Reader r(text);
  T out{};
  auto res = Decode<T>::read(r, out);
  if (!res) return std::unexpected(std::move(res.error()));
  auto end = r.finish();
  if (!end) return std::unexpected(std::move(end.error()));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Template definitions
// ---------------------------------------------------------------------------------------------

namespace detail {
// Error-producing helpers shared by all StructReader instantiations.
Error struct_type_error(const Value& v, std::string_view name);
Error struct_missing(std::string_view key, const Value& obj);
Error struct_length(std::size_t got, std::string_view name, std::size_t fields, const Value& arr);
Error struct_length(std::size_t got, std::string_view name, std::size_t fields,
                    std::optional<Position> at);
// An array with more elements than expected: "trailing characters" where the first extra element
// begins when read from text, else "invalid length N, expected fewer elements in array".
Error struct_too_long(const Value::Array& arr, std::size_t expected);
Error array_length(std::size_t got, std::size_t want, const Value& arr);
std::string array_expectation(std::size_t n);  // "an array of length N"

template <class T>
std::expected<void, Error> read_scalar_into(Reader& r, T& out) {
  auto v = r.read_scalar();
  if (!v) return std::unexpected(std::move(v.error()));
  return Decode<T>::read(*v, out);
}

// Which fields of a record have been read; no allocation for records of up to 128 fields.
class FieldSet {
 public:
  explicit FieldSet(std::size_t n) {
    if (n > 64 * kInline) spill_.resize((n + 63) / 64);
  }
  bool test(std::size_t i) const { return (words()[i / 64] >> (i % 64)) & 1U; }
  // Whether it was already set.
  bool test_and_set(std::size_t i) {
    const bool was = test(i);
    words()[i / 64] |= std::uint64_t{1} << (i % 64);
    return was;
  }

 private:
  static constexpr std::size_t kInline = 2;
  std::uint64_t* words() { return spill_.empty() ? inline_.data() : spill_.data(); }
  const std::uint64_t* words() const { return spill_.empty() ? inline_.data() : spill_.data(); }
  std::array<std::uint64_t, kInline> inline_{};
  std::vector<std::uint64_t> spill_;
};
}  // namespace detail

template <class T>
std::size_t StructReader<T>::find_field(std::string_view key, std::size_t hint) const {
  const std::size_t n = fields_.size();
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t i = hint + k;
    if (i >= n) i -= n;
    if (fields_[i].key == key) return i;
  }
  return n;
}

template <class T>
std::expected<void, Error> StructReader<T>::read(Reader& r, T& out) const {
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next == Token::Object) {
    if (auto b = r.begin_object(); !b) return b;
    detail::FieldSet seen(fields_.size());
    std::size_t hint = 0;
    for (;;) {
      auto more = r.next_key();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      const std::size_t i = find_field(r.key(), hint);
      if (i == fields_.size()) continue;  // an unknown key: its value is skipped
      if (seen.test_and_set(i)) return std::unexpected(duplicate_field(r.key(), r.key_end()));
      hint = i + 1;
      auto res = fields_[i].stream(r, out);
      if (!res) return res;
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!seen.test(i) && !fields_[i].may_be_missing) {
        Error e = missing_field(fields_[i].key);
        e.at = r.position();
        return std::unexpected(std::move(e));
      }
    }
    return {};
  }
  if (*next == Token::Array) {
    if (auto b = r.begin_array(); !b) return b;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        return std::unexpected(detail::struct_length(i, name_, fields_.size(), r.position()));
      }
      auto res = fields_[i].stream(r, out);
      if (!res) return res;
    }
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (*more) return std::unexpected(detail::trailing_at(r.position()));
    return {};
  }
  auto v = r.read_scalar();
  if (!v) return std::unexpected(std::move(v.error()));
  return std::unexpected(detail::struct_type_error(*v, name_));
}

template <class T, std::size_t N>
std::expected<void, Error> Decode<std::array<T, N>>::read(Reader& r, std::array<T, N>& out) {
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next != Token::Array) return detail::read_scalar_into(r, out);
  if (auto b = r.begin_array(); !b) return b;
  for (std::size_t i = 0; i < N; ++i) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) {
      return std::unexpected(invalid_length(i, detail::array_expectation(N), r.position()));
    }
    auto res = Decode<T>::read(r, out[i]);
    if (!res) return res;
  }
  auto more = r.next_element();
  if (!more) return std::unexpected(std::move(more.error()));
  if (*more) return std::unexpected(detail::trailing_at(r.position()));
  return {};
}

template <class T>
std::expected<void, Error> StructReader<T>::read(const Value& v, T& out) const {
  if (const auto* obj = v.as_object()) {
    // Members are visited in text order so that the first error in the text is the one reported.
    std::vector<bool> seen(fields_.size(), false);
    for (const auto& m : *obj) {
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].key != m.key) continue;
        if (seen[i]) return std::unexpected(duplicate_field(m.key, m.key_end));
        seen[i] = true;
        auto r = fields_[i].read(m.value, out);
        if (!r) return r;
        break;
      }
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!seen[i] && !fields_[i].may_be_missing) {
        return std::unexpected(detail::struct_missing(fields_[i].key, v));
      }
    }
    return {};
  }
  if (const auto* arr = v.as_array()) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i >= arr->size()) {
        return std::unexpected(detail::struct_length(i, name_, fields_.size(), v));
      }
      auto r = fields_[i].read((*arr)[i], out);
      if (!r) return r;
    }
    if (arr->size() > fields_.size()) {
      return std::unexpected(detail::struct_too_long(*arr, fields_.size()));
    }
    return {};
  }
  return std::unexpected(detail::struct_type_error(v, name_));
}

template <class T, std::size_t N>
std::expected<void, Error> Decode<std::array<T, N>>::read(const Value& v, std::array<T, N>& out) {
  const auto* arr = v.as_array();
  if (arr == nullptr) return std::unexpected(invalid_type(v, detail::array_expectation(N)));
  for (std::size_t i = 0; i < N; ++i) {
    if (i >= arr->size()) return std::unexpected(detail::array_length(i, N, v));
    auto r = Decode<T>::read((*arr)[i], out[i]);
    if (!r) return r;
  }
  if (arr->size() > N) return std::unexpected(detail::struct_too_long(*arr, N));
  return {};
}

}  // namespace support::json
