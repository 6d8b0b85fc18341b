// The syntax steps of the strict reader, shared by the tree parser and the pull reader so that both
// report the same errors at the same positions. A position is the line and the number of bytes
// consumed on it, taken either after the offending byte was consumed or, for bytes only looked
// at, as if it had been. Every step returns false with the cursor's error set.
#pragma once

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "support/json.hpp"
#include "support/text.hpp"
#include "text/utf8_scan.hpp"

namespace support::json::detail {

class Lexer {
 public:
  explicit Lexer(Cursor& c) : c_(c) {}

  Position consumed() const { return pos_at(c_.i); }
  Position peeked() const { return pos_at(c_.i < c_.n ? c_.i + 1 : c_.n); }
  bool at_end() { return c_.i >= c_.n; }

  bool fail(const char* message, Position at) {
    c_.error.message = message;
    c_.error.at = at;
    return false;
  }

  void skip_ws() {
    while (c_.i < c_.n) {
      const unsigned char ch = c_.p[c_.i];
      if (ch == ' ' || ch == '\t' || ch == '\r') {
        ++c_.i;
      } else if (ch == '\n') {
        ++c_.i;
        ++c_.line;
        c_.line_start = c_.i;
      } else {
        break;
      }
    }
  }

  // White space, then the first byte of a value, which is not consumed.
  bool value_start(Token& t) {
    skip_ws();
    if (c_.i >= c_.n) return fail("EOF while parsing a value", peeked());
    const unsigned char ch = c_.p[c_.i];
    switch (ch) {
      case 'n':
        t = Token::Null;
        return true;
      case 't':
      case 'f':
        t = Token::Bool;
        return true;
      case '"':
        t = Token::String;
        return true;
      case '[':
        t = Token::Array;
        return true;
      case '{':
        t = Token::Object;
        return true;
      default:
        if (ch == '-' || is_digit(ch)) {
          t = Token::Number;
          return true;
        }
        return fail("expected value", peeked());
    }
  }

  // A scalar whose first byte value_start() classified; `out` (when given) gets it with its span.
  bool scalar(Token t, Value* out) {
    const Position begin = consumed();
    switch (t) {
      case Token::Null:
        ++c_.i;
        if (!ident("ull")) return false;
        if (out != nullptr) *out = Value();
        break;
      case Token::Bool: {
        const bool b = c_.p[c_.i++] == 't';
        if (!ident(b ? "rue" : "alse")) return false;
        if (out != nullptr) *out = Value(b);
        break;
      }
      case Token::String: {
        ++c_.i;
        if (out == nullptr) return string_body(nullptr);
        std::string s;
        if (!string_body(&s)) return false;
        *out = Value(std::move(s));
        break;
      }
      default:
        if (!number(out)) return false;
        break;
    }
    if (out != nullptr) out->set_span(begin, consumed());
    return true;
  }

  // At '[' or '{', which is consumed.
  bool open_container() {
    if (--c_.depth_left == 0) return fail("recursion limit exceeded", peeked());
    ++c_.i;
    return true;
  }
  void close_container() { ++c_.depth_left; }

  // Between the elements of a list or the members of an object, whose closing character is
  // `close`; `eof` and `separator` are the container's own texts for a cut and a wrong character.
  bool container_step(bool first, bool& more, char close, const char* eof, const char* separator) {
    skip_ws();
    if (c_.i >= c_.n) return fail(eof, peeked());
    if (c_.p[c_.i] == close) {
      ++c_.i;
      more = false;
      return true;
    }
    if (!first) {
      if (c_.p[c_.i] != ',') return fail(separator, peeked());
      ++c_.i;
      skip_ws();
      if (c_.i >= c_.n) return fail("EOF while parsing a value", peeked());
      if (c_.p[c_.i] == close) return fail("trailing comma", peeked());
    }
    more = true;
    return true;
  }

  // Before an element: `first` right after '['. `more` is false once ']' is consumed.
  bool array_step(bool first, bool& more) {
    return container_step(first, more, ']', "EOF while parsing a list", "expected `,` or `]`");
  }

  // Before a member: `first` right after '{'. `more` is false once '}' is consumed.
  bool object_step(bool first, bool& more) {
    return container_step(first, more, '}', "EOF while parsing an object", "expected `,` or `}`");
  }

  // A member's key, right after object_step() said one follows; `key` (when given) gets its text.
  bool key(std::string* key) {
    if (c_.p[c_.i] != '"') return fail("key must be a string", peeked());
    ++c_.i;
    return string_body(key);
  }

  bool colon() {
    skip_ws();
    if (c_.i >= c_.n) return fail("EOF while parsing an object", peeked());
    if (c_.p[c_.i] != ':') return fail("expected `:`", peeked());
    ++c_.i;
    return true;
  }

  // A whole value, checked as strictly as a parsed one but not kept.
  bool skip_value() {
    Token t;
    if (!value_start(t)) return false;
    bool more = false;
    if (t == Token::Array) {
      if (!open_container() || !array_step(true, more)) return false;
      while (more) {
        if (!skip_value() || !array_step(false, more)) return false;
      }
      close_container();
      return true;
    }
    if (t == Token::Object) {
      if (!open_container() || !object_step(true, more)) return false;
      while (more) {
        if (!key(nullptr) || !colon() || !skip_value() || !object_step(false, more)) return false;
      }
      close_container();
      return true;
    }
    return scalar(t, nullptr);
  }

 private:
  Position pos_at(std::size_t idx) const {
    return {c_.line, static_cast<std::uint32_t>(idx - c_.line_start)};
  }

  static bool is_digit(unsigned char ch) { return ch >= '0' && ch <= '9'; }

  bool ident(const char* rest) {
    for (; *rest != '\0'; ++rest) {
      if (c_.i >= c_.n) return fail("EOF while parsing a value", consumed());
      const unsigned char ch = c_.p[c_.i++];
      if (ch != static_cast<unsigned char>(*rest)) return fail("expected ident", consumed());
    }
    return true;
  }

  static int hex_digit(unsigned char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  }

  bool hex4(std::uint32_t& out) {
    if (c_.n - c_.i < 4) {
      c_.i = c_.n;
      return fail("EOF while parsing a string", consumed());
    }
    std::uint32_t v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      const int d = hex_digit(c_.p[c_.i + k]);
      if (d < 0) ok = false;
      v = (v << 4) | static_cast<std::uint32_t>(d < 0 ? 0 : d);
    }
    c_.i += 4;
    if (!ok) return fail("invalid escape", consumed());
    out = v;
    return true;
  }

  bool unicode_escape(std::string* s) {
    std::uint32_t u = 0;
    if (!hex4(u)) return false;
    if (u >= 0xDC00 && u <= 0xDFFF) return fail("lone leading surrogate in hex escape", consumed());
    if (u >= 0xD800 && u <= 0xDBFF) {
      for (const char want : {'\\', 'u'}) {
        if (c_.i >= c_.n) return fail("EOF while parsing a string", peeked());
        const bool match = c_.p[c_.i] == static_cast<unsigned char>(want);
        ++c_.i;
        if (!match) return fail("unexpected end of hex escape", consumed());
      }
      std::uint32_t lo = 0;
      if (!hex4(lo)) return false;
      if (lo < 0xDC00 || lo > 0xDFFF) {
        return fail("lone leading surrogate in hex escape", consumed());
      }
      u = (((u - 0xD800) << 10) | (lo - 0xDC00)) + 0x10000;
    }
    // Every surrogate was refused or paired above: `u` is a scalar value.
    if (s != nullptr) support::text::append_utf8(*s, static_cast<char32_t>(u));
    return true;
  }

  void keep(std::string* s, std::size_t from) const {
    if (s != nullptr) s->append(reinterpret_cast<const char*>(c_.p + from), c_.i - from);
  }
  static void put(std::string* s, char ch) {
    if (s != nullptr) s->push_back(ch);
  }

  // After the opening quote; `s` (when given) gets the decoded text.
  bool string_body(std::string* s) {
    std::size_t run = c_.i;
    for (;;) {
      if (c_.i >= c_.n) return fail("EOF while parsing a string", consumed());
      const unsigned char ch = c_.p[c_.i];
      if (ch == '"') {
        keep(s, run);
        ++c_.i;
        return true;
      }
      if (ch == '\\') {
        keep(s, run);
        ++c_.i;
        if (c_.i >= c_.n) return fail("EOF while parsing a string", consumed());
        const unsigned char e = c_.p[c_.i++];
        switch (e) {
          case '"':
          case '\\':
          case '/':
            put(s, static_cast<char>(e));
            break;
          case 'b':
            put(s, '\b');
            break;
          case 'f':
            put(s, '\f');
            break;
          case 'n':
            put(s, '\n');
            break;
          case 'r':
            put(s, '\r');
            break;
          case 't':
            put(s, '\t');
            break;
          case 'u':
            if (!unicode_escape(s)) return false;
            break;
          default:
            return fail("invalid escape", consumed());
        }
        run = c_.i;
        continue;
      }
      if (ch < 0x20) {
        ++c_.i;
        // A raw line feed counts like any other: the error stands at the start of a new line.
        const Position at = ch == '\n' ? Position{c_.line + 1, 0} : consumed();
        return fail("control character (\\u0000-\\u001F) found while parsing a string", at);
      }
      if (ch < 0x80) {
        ++c_.i;
        continue;
      }
      const int len = text::detail::utf8_sequence(c_.p + c_.i, c_.n - c_.i);
      if (len < 0) {
        c_.i += static_cast<std::size_t>(-len);
        return fail("invalid unicode code point", consumed());
      }
      c_.i += static_cast<std::size_t>(len);
    }
  }

  // Integer tokens that fit u64 (i64 when negative) stay integers; the rest become doubles, and a
  // number beyond double is an error. `out` (when given) gets the value.
  bool number(Value* out) {
    const std::size_t start = c_.i;
    const bool neg = c_.p[c_.i] == '-';
    if (neg) ++c_.i;
    if (c_.i >= c_.n) return fail("EOF while parsing a value", peeked());
    const unsigned char first = c_.p[c_.i++];
    std::uint64_t mag = 0;
    bool overflow = false;
    if (first == '0') {
      if (c_.i < c_.n && is_digit(c_.p[c_.i])) return fail("invalid number", peeked());
    } else if (is_digit(first)) {
      mag = first - '0';
      while (c_.i < c_.n && is_digit(c_.p[c_.i])) {
        const std::uint64_t d = c_.p[c_.i] - '0';
        if (!overflow) {
          if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
            overflow = true;
          } else {
            mag = mag * 10 + d;
          }
        }
        ++c_.i;
      }
    } else {
      return fail("invalid number", consumed());
    }
    bool is_float = false;
    if (c_.i < c_.n && c_.p[c_.i] == '.') {
      is_float = true;
      ++c_.i;
      if (c_.i >= c_.n) return fail("EOF while parsing a value", peeked());
      if (!is_digit(c_.p[c_.i])) return fail("invalid number", peeked());
      while (c_.i < c_.n && is_digit(c_.p[c_.i])) ++c_.i;
    }
    if (c_.i < c_.n && (c_.p[c_.i] == 'e' || c_.p[c_.i] == 'E')) {
      is_float = true;
      ++c_.i;
      if (c_.i < c_.n && (c_.p[c_.i] == '+' || c_.p[c_.i] == '-')) ++c_.i;
      if (c_.i >= c_.n) return fail("EOF while parsing a value", peeked());
      if (!is_digit(c_.p[c_.i++])) return fail("invalid number", consumed());
      while (c_.i < c_.n && is_digit(c_.p[c_.i])) ++c_.i;
    }
    if (!is_float && !overflow) {
      if (!neg) {
        if (out != nullptr) *out = Value::from_u64(mag);
        return true;
      }
      if (mag == 0) {
        if (out != nullptr) *out = Value::from_f64(-0.0);
        return true;
      }
      if (mag <= (std::uint64_t{1} << 63)) {
        if (out != nullptr) *out = Value::from_i64(static_cast<std::int64_t>(0 - mag));
        return true;
      }
    }
    const char* b = reinterpret_cast<const char*>(c_.p + start);
    const char* e = reinterpret_cast<const char*>(c_.p + c_.i);
    double d = 0;
    auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc::result_out_of_range) {
      if (magnitude_positive(b, e)) return fail("number out of range", consumed());
      d = neg ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != e || !std::isfinite(d)) {
      return fail("number out of range", consumed());
    }
    if (out != nullptr) *out = Value::from_f64(d);
    return true;
  }

  // Whether a number token that did not fit a double was too large (rather than too small).
  static bool magnitude_positive(const char* b, const char* e) {
    const char* p = b;
    if (*p == '-') ++p;
    std::int64_t mag = 0;
    bool seen_nonzero = false;
    for (; p < e && is_digit(static_cast<unsigned char>(*p)); ++p) {
      if (*p != '0') seen_nonzero = true;
      if (seen_nonzero) ++mag;
    }
    if (p < e && *p == '.') {
      for (++p; p < e && is_digit(static_cast<unsigned char>(*p)); ++p) {
        if (seen_nonzero) break;
        if (*p != '0') {
          seen_nonzero = true;
        } else {
          --mag;
        }
      }
      while (p < e && is_digit(static_cast<unsigned char>(*p))) ++p;
    }
    if (!seen_nonzero) return false;
    std::int64_t exp = 0;
    if (p < e && (*p == 'e' || *p == 'E')) {
      ++p;
      bool eneg = false;
      if (*p == '+' || *p == '-') eneg = *p++ == '-';
      for (; p < e; ++p) {
        if (exp < 1'000'000'000) exp = exp * 10 + (*p - '0');
      }
      if (eneg) exp = -exp;
    }
    return mag + exp > 0;
  }

  Cursor& c_;
};

}  // namespace support::json::detail
